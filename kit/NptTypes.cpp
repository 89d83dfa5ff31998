#include "kit/NptTypes.h"

char NPT_ToLowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool NPT_EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (NPT_ToLowerAscii(a[i]) != NPT_ToLowerAscii(b[i]))
            return false;
    }
    return true;
}

bool NPT_StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && NPT_EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool NPT_ContainsNoCase(std::string_view text, std::string_view needle)
{
    if (needle.empty())
        return true;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (NPT_EqualsNoCase(text.substr(i, needle.size()), needle))
            return true;
    }
    return false;
}

std::string_view NPT_TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}
