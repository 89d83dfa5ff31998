#include "foundation/core/XCommandLine.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool IsGap(char16_t c) { return c == u' ' || c == u'='; }

std::u16string_view SkipGaps(std::u16string_view text)
{
    while (!text.empty() && IsGap(text.front()))
        text.remove_prefix(1);
    return text;
}

// A value that the caller still wrapped in double quotes loses them; like an
// unclosed quote, which gives no value, it cannot itself hold a quote.
std::u16string_view Unquote(std::u16string_view value)
{
    if (value.empty() || value.front() != u'"')
        return value;
    const size_t close = value.find(u'"', 1);
    return close == std::u16string_view::npos ? std::u16string_view() : value.substr(1, close - 1);
}

} // namespace

XCommandLine::XCommandLine()
{
    // The kernel keeps the argv of the process NUL-separated in this file.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<const char*> argv;
    size_t at = 0;
    while (at < all.size()) {
        argv.push_back(all.c_str() + at);
        const size_t end = all.find('\0', at);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    Parse(static_cast<int>(argv.size()), argv.data());
}

XCommandLine::XCommandLine(int argc, const char* const* argv) { Parse(argc, argv); }

void XCommandLine::Parse(int argc, const char* const* argv, int first)
{
    names_.Clear();
    values_.Clear();
    std::vector<XStr> args;
    for (int i = first < 0 ? 0 : first; i < argc; ++i)
        args.emplace_back(argv[i], true);

    size_t k = 0;
    while (k < args.size()) {
        std::u16string_view body = args[k++].View();
        if (body.empty() || body.front() != u'-')
            continue;
        body.remove_prefix(body.size() > 1 && body[1] == u'-' ? 2 : 1);
        const size_t nameEnd = std::min(body.find_first_of(u"\"= "), body.size());
        const std::u16string_view name = body.substr(0, nameEnd);
        if (name.empty())
            continue;

        std::u16string_view value = SkipGaps(body.substr(nameEnd));
        if (value.empty()) {
            // The value is the next argument; arguments of only blanks and '='
            // stand between a name and its value as the gaps do in one argument.
            while (k < args.size() && !args[k].IsEmpty() && SkipGaps(args[k].View()).empty())
                ++k;
            if (k < args.size()) {
                const std::u16string_view next = SkipGaps(args[k].View());
                if (next.empty() || next.front() != u'-') {
                    value = next;
                    ++k;
                }
            }
        }
        names_.Add(nullptr);
        names_.At(names_.GetCount() - 1).Append(name);
        values_.Add(nullptr);
        values_.At(values_.GetCount() - 1).Append(Unquote(value));
    }
}

int64_t XCommandLine::Find(const char16_t* name) const
{
    if (!name)
        return -1;
    for (int64_t i = 0; i < names_.GetCount(); ++i) {
        if (EqualsNoCase(names_.At(i).GetText(), name))
            return i;
    }
    return -1;
}

const XStr* XCommandLine::GetValue(const char16_t* name) const
{
    const int64_t index = Find(name);
    return index < 0 ? nullptr : &values_.At(index);
}
