#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Byte-text routines of the KT layer. They work on byte strings (UTF-8) and
// report bad input by throwing KT::invalid_input or KT::overflow.
namespace KT {

// Copies ASCII letters, digits and the bytes listed in keep (may be null);
// every other byte becomes '%' and two upper-case hexadecimal digits.
std::string percentEncode(const char* text, const char* keep);

// A copy without the leading and trailing bytes of value 32 or less.
std::string trim(const char* text);

// Smallest offset >= from at which the pattern lies wholly inside the block;
// -1 when there is none.
int64_t findBytes(const uint8_t* block, size_t blockLen, const uint8_t* pattern, size_t patternLen,
                  size_t from);

// -1, 0 or 1 with ASCII A-Z folded to a-z. Bytes compare as signed 8-bit
// values on every platform, so 0x80-0xFF order before 0x00-0x7F. A null text
// counts as empty.
int compareNoCase(const char* a, const char* b);
// The same over texts with lengths: a position beyond a length reads as 0,
// and a zero in both texts at one position ends the comparison with 0.
int compareNoCase(const char* a, size_t aLen, const char* b, size_t bLen);
// Equality with ASCII A-Z folded; false when b is null.
bool equalsNoCase(const std::string& a, const char* b);

// True for the ASCII digits '0' to '9', whatever the character type.
constexpr bool isDigit(char32_t c)
{
    return c >= U'0' && c <= U'9';
}
// True for the space and the control characters below it (values 0 to 32),
// the blanks that trim() drops, whatever the character type. A byte of 0x80
// or above is never one, whether char is signed or not.
constexpr bool isSpaceOrControl(char32_t c)
{
    return c <= U' ';
}
// The lower-case letter for ASCII 'A' to 'Z'; any other character as it is.
constexpr char32_t lowerAscii(char32_t c)
{
    return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
}
// The value of a hexadecimal digit (either case), -1 for any other character.
constexpr int hexValue(char32_t c)
{
    if (isDigit(c))
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A' + 10);
    return -1;
}

// Value of '0'-'9'; anything else throws KT::invalid_input.
int decimalDigit(char c);
// Value of '0'-'9', 'a'-'f', 'A'-'F'; anything else throws KT::invalid_input.
int hexDigit(char c);

// Exactly len decimal digits (0 for len 0). A non-digit throws
// KT::invalid_input, a value beyond 64 bits KT::overflow.
uint64_t parseUInt64(const char* data, size_t len);

// A decimal number: an optional sign, integer digits, an optional '.' with
// fraction digits (any number of them), an optional exponent marker ('e', or
// 'E' when there is no 'e') with an optional sign and digits. A stray
// character throws KT::invalid_input; an integer part beyond 64 bits or an
// exponent beyond 32 bits throws KT::overflow. "" gives 0; "1e" and "1e+"
// give 1.
double parseDouble(const char* data, size_t len);

// Hexadecimal digits of value, most significant first, zero-padded to at
// least minDigits; 0 with minDigits 0 gives "".
std::string toHex(uint64_t value, int minDigits, bool upper);
std::string toDecimal(uint64_t value);
std::string toDecimal(int64_t value);
// Appends the decimal text of value and then suffix (may be null).
void appendNumber(std::string& s, int value, const char* suffix);
// text + " (" + value + ")", for error texts that carry a code.
std::string withNumber(const char* text, int value);

} // namespace KT
