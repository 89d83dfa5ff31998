/*
 * Converts, compares and searches byte text, signalling malformed or oversized numbers with
 * exceptions. The number readers share one digit check that throws, so parseDouble validates its
 * input piece by piece, through parseUInt64 and RequireDigits, before the C library reads a
 * rebuilt string. The formatters collect digits from the least significant end and then reverse
 * them. Apart from the locale object, created on first use and kept, no state survives a call.
 */
#include "foundation/core/KTText.h"

#include "foundation/core/KTException.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

char LowerAscii(char c) { return static_cast<char>(KT::lowerAscii(static_cast<unsigned char>(c))); }

// Two folded bytes in the signed order, whatever the signedness of char.
int CompareFoldedBytes(char a, char b)
{
    const auto x = static_cast<signed char>(LowerAscii(a));
    const auto y = static_cast<signed char>(LowerAscii(b));
    if (x == y)
        return 0;
    return x < y ? -1 : 1;
}

// strtod reads the decimal point of the current locale; numbers here always
// use '.', so they are read in the "C" locale.
locale_t CLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

void RequireDigits(std::string_view digits)
{
    // Called for the exception alone: decimalDigit throws on a bad character and its value is
    // dropped.
    for (char c : digits)
        KT::decimalDigit(c);
}

} // namespace

namespace KT {

std::string percentEncode(const char* text, const char* keep)
{
    std::string out;
    if (!text)
        return out;
    for (const char* p = text; *p; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        // *p is never zero here, so strchr cannot match the terminator of keep. A '%' in the text
        // is itself encoded, to %25, unless keep lists it.
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                           (keep && std::strchr(keep, *p));
        if (plain) {
            out += *p;
        } else {
            out += '%';
            out += toHex(b, 2, true);
        }
    }
    return out;
}

std::string trim(const char* text)
{
    if (!text)
        return {};
    std::string_view view(text);
    while (!view.empty() && isSpaceOrControl(static_cast<unsigned char>(view.front())))
        view.remove_prefix(1);
    while (!view.empty() && isSpaceOrControl(static_cast<unsigned char>(view.back())))
        view.remove_suffix(1);
    return std::string(view);
}

int64_t findBytes(const uint8_t* block, size_t blockLen, const uint8_t* pattern, size_t patternLen, size_t from)
{
    // The length test comes first so that the subtraction cannot wrap. Past this line, from can
    // equal blockLen only with an empty pattern.
    if (patternLen > blockLen || from > blockLen - patternLen)
        return -1;
    if (patternLen == 0)
        return static_cast<int64_t>(from);
    const uint8_t* end = block + blockLen;
    const uint8_t* found = std::search(block + from, end, pattern, pattern + patternLen);
    return found == end ? -1 : found - block;
}

int compareNoCase(const char* a, const char* b)
{
    if (!a)
        a = "";
    if (!b)
        b = "";
    for (;; ++a, ++b) {
        if (int result = CompareFoldedBytes(*a, *b))
            return result;
        if (*a == 0)
            return 0;
    }
}

int compareNoCase(const char* a, size_t aLen, const char* b, size_t bLen)
{
    const size_t n = std::max(aLen, bLen);
    for (size_t i = 0; i < n; ++i) {
        // The shorter text is padded with zeros, so it sorts before one that goes on in ASCII but
        // after one that goes on with a high byte: "a" against "a" plus 0xC3 compares 0 with -61
        // and gives 1.
        const char x = i < aLen ? a[i] : 0;
        const char y = i < bLen ? b[i] : 0;
        if (int result = CompareFoldedBytes(x, y))
            return result;
        if (x == 0)
            return 0;
    }
    return 0;
}

bool equalsNoCase(const std::string& a, const char* b)
{
    // Equal lengths are required before std::equal, which reads as many bytes from b as a holds.
    if (!b || a.size() != std::strlen(b))
        return false;
    return std::equal(a.begin(), a.end(), b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

int decimalDigit(char c)
{
    if (isDigit(static_cast<unsigned char>(c)))
        return c - '0';
    throw invalid_input();
}

int hexDigit(char c)
{
    const int value = hexValue(static_cast<unsigned char>(c));
    if (value < 0)
        throw invalid_input();
    return value;
}

uint64_t parseUInt64(const char* data, size_t len)
{
    uint64_t value = 0;
    for (size_t i = 0; i < len; ++i) {
        const int digit = decimalDigit(data[i]);
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With value at
        // 1844674407370955161, digit 5 gives that same number as the limit and passes; digit 6
        // gives one less and throws.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / 10)
            throw overflow();
        value = value * 10 + static_cast<uint64_t>(digit);
    }
    return value;
}

// Sign, mantissa and exponent are split off in turn. "-12.5e3" leaves integer 12, fraction "5" and
// exponent 3, is rebuilt as "12.5e3" and returns -12500.
double parseDouble(const char* data, size_t len)
{
    std::string_view text(data, len);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    size_t marker = text.find('e');
    if (marker == std::string_view::npos)
        marker = text.find('E');
    const std::string_view mantissa = text.substr(0, marker);

    std::string_view integer = mantissa;
    std::string_view fraction;
    const size_t dot = mantissa.find('.');
    if (dot != std::string_view::npos) {
        integer = mantissa.substr(0, dot);
        fraction = mantissa.substr(dot + 1);
    }
    // The integer part must fit 64 bits; fraction digits only need to be
    // digits, however many there are.
    const uint64_t integerValue = parseUInt64(integer.data(), integer.size());
    RequireDigits(fraction);

    int64_t exponent = 0;
    // With nothing after the marker the exponent stays 0; the size test also keeps digits.front()
    // off an empty view.
    if (marker != std::string_view::npos && marker + 1 < text.size()) {
        std::string_view digits = text.substr(marker + 1);
        bool negativeExponent = false;
        if (digits.front() == '-' || digits.front() == '+') {
            negativeExponent = digits.front() == '-';
            digits.remove_prefix(1);
        }
        const int64_t limit = negativeExponent ? 2147483648LL : 2147483647LL;
        for (char c : digits) {
            exponent = exponent * 10 + decimalDigit(c);
            // Checked after each digit, so the 64-bit accumulator cannot overflow however many
            // digits follow.
            if (exponent > limit)
                throw overflow();
        }
        if (negativeExponent)
            exponent = -exponent;
    }

    // The validated parts are read back as one canonical number, which rounds
    // correctly however long the fraction is.
    std::string canonical = toDecimal(integerValue);
    if (!fraction.empty()) {
        canonical += '.';
        canonical += fraction;
    }
    canonical += 'e';
    canonical += toDecimal(exponent);
    const double magnitude = strtod_l(canonical.c_str(), nullptr, CLocale());
    return negative ? -magnitude : magnitude;
}

std::string toHex(uint64_t value, int minDigits, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (; value != 0; value >>= 4)
        out += digits[value & 0xF];
    // Padding goes on the end because the digits are still reversed: 0xA with two digits goes "A",
    // "A0", "0A". The cast to int makes a negative minDigits mean no padding.
    if (static_cast<int>(out.size()) < minDigits)
        out.append(static_cast<size_t>(minDigits) - out.size(), '0');
    std::reverse(out.begin(), out.end());
    return out;
}

std::string toDecimal(uint64_t value)
{
    std::string out;
    // The body runs before the test so that 0 yields "0" rather than an empty text.
    do {
        out += static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

std::string toDecimal(int64_t value)
{
    if (value >= 0)
        return toDecimal(static_cast<uint64_t>(value));
    // The magnitude is taken in unsigned arithmetic, so the minimum value works.
    return "-" + toDecimal(0 - static_cast<uint64_t>(value));
}

void appendNumber(std::string& s, int value, const char* suffix)
{
    // The cast picks an overload: a plain int converts equally well to int64_t and uint64_t, so
    // the call would be ambiguous.
    s += toDecimal(static_cast<int64_t>(value));
    if (suffix)
        s += suffix;
}

std::string withNumber(const char* text, int value)
{
    std::string out = text ? text : "";
    out += " (";
    appendNumber(out, value, ")");
    return out;
}

} // namespace KT
