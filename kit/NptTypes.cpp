/*
 * Searches and trims protocol text without copying it; the trimmed result is a view into the
 * caller's bytes.
 */
#include "kit/NptTypes.h"

bool NPT_ContainsNoCase(std::string_view text, std::string_view needle)
{
    if (needle.empty())
        return true;
    const char first = NPT_ToLowerAscii(needle.front());
    // Adding on the left avoids an unsigned subtraction that would wrap when needle is longer than
    // text.
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (NPT_ToLowerAscii(text[i]) == first && NPT_EqualsNoCase(text.substr(i, needle.size()), needle))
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
