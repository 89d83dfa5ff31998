#pragma once

#include "foundation/core/KTText.h"

#include <cstdint>
#include <string_view>

// Small text helpers shared by the URL and HTTP code.
namespace nettext {

inline char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

inline bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(prefix[i]))
            return false;
    }
    return true;
}

// The lenient number reading of texts: leading blanks, one sign, then decimal
// digits up to the first other character (none: 0). A magnitude above limit
// gives limit + 1 (with the sign), so a long run of digits cannot overflow.
inline int64_t ReadLenientDecimal(std::u16string_view text, int64_t limit)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    int64_t value = 0;
    for (; i < text.size() && KT::isDigit(text[i]); ++i) {
        int digit = text[i] - u'0';
        if (value > (limit - digit) / 10) {
            value = limit + 1;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

} // namespace nettext
