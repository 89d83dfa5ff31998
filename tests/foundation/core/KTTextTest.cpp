/*
 * Holds tables of edge cases for the UTF-8 codec and for the KT helpers that encode, trim, search,
 * compare and convert text. The codec covers values up to 0x7FFFFFFF in as many as six bytes and
 * lets surrogates through, so several expectations differ from strict UTF-8. The text helpers work
 * on bytes and give no special meaning to characters beyond ASCII. Digit and number readers report
 * malformed input with KT::invalid_input, and the number parsers report range errors with
 * KT::overflow; ExpectOutcome checks table rows against these.
 */
#include "foundation/core/KTException.h"
#include "foundation/core/KTText.h"
#include "foundation/core/KTUtf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Labels a failing row with its bytes, such as "C3 A9 ". The minimum width of 2 keeps a zero byte
// visible as "00".
std::string Hex(const Bytes& bytes)
{
    std::string out;
    for (uint8_t b : bytes)
        out += KT::toHex(b, 2, true) + " ";
    return out;
}

TEST(KTUtf8, DecodeOneSequence)
{
    // Length 0 with code point 0 means that nothing was decoded, and a zero byte gives the same
    // answer, so a loop can use it as the end of the text. The limit counts available bytes: E2 82
    // AC needs three and fails with two. The largest value, FD followed by five BF bytes, carries
    // 1 + 5 * 6 = 31 bits.
    struct Case {
        Bytes bytes;
        size_t limit;
        uint32_t cp;
        size_t length;
    } const cases[] = {
        {{0x41}, 6, 0x41, 1},
        {{0x00}, 6, 0, 0},
        {{0xC3, 0xA9}, 6, 0xE9, 2},
        {{0xC0, 0x80}, 6, 0, 0},
        {{0xC1, 0xBF}, 6, 0, 0},
        {{0xE0, 0x80, 0x80}, 6, 0, 0},
        {{0x80}, 6, 0, 0},
        {{0xFE}, 6, 0, 0},
        {{0xFF}, 6, 0, 0},
        {{0xE0, 0x80, 0x90}, 6, 0x10, 3},
        {{0xED, 0xA0, 0x80}, 6, 0xD800, 3},
        {{0xED, 0xBF, 0xBF}, 6, 0xDFFF, 3},
        {{0xF4, 0x90, 0x80, 0x80}, 6, 0x110000, 4},
        {{0xF0, 0x9F, 0x8E, 0xB5}, 6, 0x1F3B5, 4},
        {{0xC3}, 1, 0, 0},
        {{0xC3, 0xA9}, 2, 0xE9, 2},
        {{0xE2, 0x82, 0xAC}, 2, 0, 0},
        {{0xC3, 0x41}, 6, 0, 0},
        {{0xE2, 0x82, 0x00}, 6, 0, 0},
        {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 6, 0x7FFFFFFF, 6},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 6, 0x200000, 5},
        {{0xF0, 0x80, 0x80, 0x80}, 6, 0, 0},
        {{0x41}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.bytes) + "limit " + std::to_string(c.limit));
        Bytes padded = c.bytes;
        // The six zero bytes keep a decoder that is allowed six bytes inside the vector. They
        // cannot complete a cut-off sequence, because continuation bytes lie between 0x80 and
        // 0xBF.
        padded.resize(padded.size() + 6, 0);
        // Starting from a value that no row expects shows that a failed decode sets the code point
        // to 0 as well.
        uint32_t cp = 12345;

        const size_t length = KT::utf8Decode(padded.data(), cp, c.limit);

        EXPECT_EQ(length, c.length);
        EXPECT_EQ(cp, c.cp);
    }
}

TEST(KTUtf8, DecodeWithoutLimitStopsAtTheTerminator)
{
    const uint8_t truncated[] = {0xE2, 0x82, 0x00};
    uint32_t cp = 1;

    // No limit is passed, so the terminator has to stop the read: 0x00 is not a continuation byte,
    // and the sequence fails at its third byte.
    EXPECT_EQ(DecodeUtf8Char(truncated, cp), 0u);
    EXPECT_EQ(cp, 0u);
}

TEST(KTUtf8, EncodeLengthsAndBytes)
{
    // The rows sit around the points where the length grows. 0x7FF is the last value that fits the
    // 11 bits of two bytes, 0x800 the first that needs three, and 0x200000, or 1 << 21, the first
    // that needs five. Values from 0x80000000 need 32 bits, one more than six bytes can carry, and
    // give length 0.
    struct Case {
        uint32_t cp;
        Bytes expected;
    } const cases[] = {
        {0x41, {0x41}},
        {0x00, {0x00}},
        {0xE9, {0xC3, 0xA9}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0xD800, {0xED, 0xA0, 0x80}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x1F3B5, {0xF0, 0x9F, 0x8E, 0xB5}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x80000000u, {}},
        {0xFFFFFFFFu, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cp);
        // The filler reveals a write past the reported length; for a value that cannot be encoded,
        // even the first byte has to stay 0xAA.
        uint8_t out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

        const size_t length = KT::utf8Encode(c.cp, out);

        EXPECT_EQ(length, c.expected.size());
        EXPECT_EQ(Bytes(out, out + length), c.expected);
        EXPECT_EQ(out[length], 0xAA); // nothing written behind
        // With a null output the length alone is returned, so a caller can size a buffer first.
        EXPECT_EQ(KT::utf8Encode(c.cp, nullptr), c.expected.size());
    }
}

TEST(KTUtf8, EveryCodePointRoundTripsIncludingSurrogatesAndNonBmp)
{
    // The samples lie on both sides of the length changes and of the surrogate range. Zero is left
    // out because it does not round-trip: it encodes to one byte, but that byte decodes with
    // length 0.
    const uint32_t samples[] = {1, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDC80, 0xDFFF,
                                0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F3B5, 0x10FFFF, 0x110000, 0x3FFFFFF, 0x7FFFFFFF};
    for (uint32_t cp : samples) {
        SCOPED_TRACE(cp);
        uint8_t bytes[7] = {};
        const size_t written = KT::utf8Encode(cp, bytes);
        uint32_t decoded = 0;

        const size_t read = KT::utf8Decode(bytes, decoded, sizeof bytes);

        EXPECT_EQ(read, written);
        EXPECT_EQ(decoded, cp);
    }
}

TEST(KTUtf8, LengthAndWideningStopAtAnInvalidSequence)
{
    // Lengths count UTF-16 units, not bytes or characters: U+1F3B5 becomes the pair D83C DFB5 and
    // counts as two. A value above U+10FFFF has no pair and becomes a single U+FFFD.
    struct Case {
        const char* name;
        Bytes text;
        std::u16string expected;
    } const cases[] = {
        {"plain and accented", {'a', 0xC3, 0xA9, 'b'}, u"a\u00e9b"},
        {"invalid byte ends it", {'a', 0x80, 'b'}, u"a"},
        {"non-BMP becomes a pair", {0xF0, 0x9F, 0x8E, 0xB5, 'x'}, u"\U0001F3B5x"},
        {"lone surrogate stays", {0xED, 0xA0, 0x80, 'y'}, u"\xD800y"},
        {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, u"\uFFFD"},
        {"empty", {}, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes text = c.text;
        // Both functions get a pointer without a length, so the text needs its terminating zero.
        text.push_back(0);
        std::u16string out(16, u'#');

        const size_t length = KT::utf8Length(text.data());
        const size_t written = KT::utf8ToUtf16(out.data(), text.data());

        // The two results have to agree, because utf8Length is what tells a caller how much room
        // the widened text needs. The terminator is not part of that count and is left to the
        // caller.
        EXPECT_EQ(length, c.expected.size());
        EXPECT_EQ(written, c.expected.size());
        EXPECT_EQ(out.substr(0, written), c.expected);
        EXPECT_EQ(out[written], u'#'); // no terminator written
    }
}

// Reverses percentEncode, for the round trips below.
std::string PercentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two characters behind it is copied as it stands. Otherwise "%C3"
        // gives 12 * 16 + 3 = 195, and hexDigit throws if a character is not a hexadecimal digit.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(KT::hexDigit(text[i + 1]) * 16 + KT::hexDigit(text[i + 2]));
            // Skips the two digits; the loop's own step moves past the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(KTText, PercentEncodeKeepsLettersDigitsAndTheKeepSet)
{
    // Punctuation is encoded unless the keep set names it, and a null keep set adds nothing. The
    // percent sign itself becomes %25, without which the result could not be decoded
    // unambiguously. Bytes are encoded one at a time with no look at UTF-8, so the surrogate bytes
    // ED A0 80 pass through like others.
    struct Case {
        const char* text;
        const char* keep;
        std::string expected;
    } const cases[] = {
        {"a b/c", "/", "a%20b/c"},
        {"\xC3\xBC", "", "%C3%BC"},
        {"a-b_c.d~e", "-_.~", "a-b_c.d~e"},
        {"a-b", nullptr, "a%2Db"},
        {"100%", "", "100%25"},
        {"", "", ""},
        {"\x7F\x01", "", "%7F%01"},
        {"\xF0\x9F\x8E\xB5", "", "%F0%9F%8E%B5"},
        {"\xED\xA0\x80", "", "%ED%A0%80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);

        const std::string encoded = KT::percentEncode(c.text, c.keep);

        EXPECT_EQ(encoded, c.expected);
        EXPECT_EQ(PercentDecode(encoded), c.text);
    }
}

TEST(KTText, PercentRoundTripOfEveryByte)
{
    std::string all;
    // Zero is left out because percentEncode takes a terminated string and would stop there.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);

    const std::string encoded = KT::percentEncode(all.c_str(), "/");

    EXPECT_EQ(PercentDecode(encoded), all);
    EXPECT_EQ(encoded.find_first_not_of("%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz/"),
              std::string::npos);
}

TEST(KTText, TrimDropsControlBytesAndBlanksOnly)
{
    // Byte 0xA0 has to stay although it is a no-break space in Latin-1: in UTF-8 it can be the
    // second half of a letter, as in C3 A0, and removing it would break that letter.
    struct Case {
        const char* text;
        std::string expected;
    } const cases[] = {
        {" \tx \r\n", "x"}, {"   ", ""}, {"", ""}, {"a b", "a b"}, {"\xC3\xA9 ", "\xC3\xA9"}, {"\xA0x\xA0", "\xA0x\xA0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);

        EXPECT_EQ(KT::trim(c.text), c.expected);
    }
}

TEST(KTText, FindBytes)
{
    const uint8_t block[] = {'a', 'b', 'c', 'a', 'b', 'c'};
    const uint8_t bc[] = {'b', 'c'};
    const uint8_t longer[] = {'a', 'b', 'c', 'a', 'b', 'c', 'a'};
    // A pattern of 2 bytes in a block of 6 can start at 6 - 2 = 4 at the latest, so from 5 on the
    // answer is -1. A start of 100 must be refused before any subtraction, as 6 - 100 wraps to a
    // huge number in size_t. An empty pattern matches right where the search begins.
    struct Case {
        const char* name;
        const uint8_t* pattern;
        size_t patternLen;
        size_t from;
        int64_t expected;
    } const cases[] = {
        {"first", bc, 2, 0, 1},
        {"from the match", bc, 2, 1, 1},
        {"second", bc, 2, 2, 4},
        {"last possible start", bc, 2, 4, 4},
        {"past the last start", bc, 2, 5, -1},
        {"far past the end", bc, 2, 100, -1},
        {"pattern longer than block", longer, 7, 0, -1},
        {"whole block", longer, 6, 0, 0},
        {"empty pattern", bc, 0, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(KT::findBytes(block, sizeof block, c.pattern, c.patternLen, c.from), c.expected);
    }
}

TEST(KTText, CompareNoCaseOrdersSignedBytes)
{
    // Bytes are ordered as signed values: 0xE9 is -23 and sorts before 'a', and 0x80 is -128, the
    // lowest of all. The row with "[" fixes the direction of case folding: 0x5B lies below 'a'
    // (0x61) but above 'A' (0x41), so -1 is right only when letters are folded to lower case.
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } const cases[] = {
        {"ABC", "abd", -1}, {"abc", "ABC", 0}, {"\xE9", "a", -1}, {"a", "\xE9", 1}, {"\x80", "\x7F", -1},
        {"\xFF", "\x80", 1}, {"ab", "abc", -1}, {"", "", 0}, {"Z", "a", 1}, {"[", "a", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);

        EXPECT_EQ(KT::compareNoCase(c.a, c.b), c.expected);
        EXPECT_EQ(KT::compareNoCase(c.a, std::strlen(c.a), c.b, std::strlen(c.b)), c.expected);
    }
}

TEST(KTText, CompareNoCaseWithLengths)
{
    // Each text ends at its length or at a zero byte, whichever comes first. With lengths 2 and 3,
    // "abc" is compared with itself as 0 against 'c' at the third place, which gives -1. The
    // differing bytes behind the zeros in the third row are not looked at.
    struct Case {
        const char* name;
        const char* a;
        size_t aLen;
        const char* b;
        size_t bLen;
        int expected;
    } const cases[] = {
        {"prefix by length", "abcdef", 3, "ABC", 3, 0},
        {"beyond a length reads as zero", "abc", 2, "abc", 3, -1},
        {"zero in both ends it", "ab\0x", 4, "AB\0y", 4, 0},
        {"zero against a byte", "ab\0", 3, "abc", 3, -1},
        {"empty", "", 0, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(KT::compareNoCase(c.a, c.aLen, c.b, c.bLen), c.expected);
    }
}

TEST(KTText, EqualsNoCase)
{
    EXPECT_TRUE(KT::equalsNoCase("Content-Length", "content-length"));
    EXPECT_FALSE(KT::equalsNoCase("abc", "abcd"));
    // These are the UTF-8 forms of a small and a capital accented e. Folding covers ASCII letters
    // alone, so they count as different.
    EXPECT_FALSE(KT::equalsNoCase("\xC3\xA9", "\xC3\x89"));
    // A null second text is an ordinary unequal case and not an error.
    EXPECT_FALSE(KT::equalsNoCase("abc", nullptr));
    EXPECT_TRUE(KT::equalsNoCase("", ""));
}

TEST(KTText, Digits)
{
    EXPECT_EQ(KT::decimalDigit('7'), 7);
    EXPECT_EQ(KT::hexDigit('f'), 15);
    EXPECT_EQ(KT::hexDigit('A'), 10);
    // decimalDigit and hexDigit throw for anything that is not a digit, unlike hexValue below,
    // which returns -1.
    EXPECT_THROW(KT::decimalDigit('a'), KT::invalid_input);
    EXPECT_THROW(KT::hexDigit('g'), KT::invalid_input);
    EXPECT_THROW(KT::hexDigit('\xE9'), KT::invalid_input);
}

// The one digit and hexadecimal-digit test of every text reader: bytes, UTF-16
// units and code points alike, with nothing beyond ASCII counted.
TEST(KTText, DigitValuesOfEveryCharacterType)
{
    // The characters '/' and ':' are the direct neighbours of '0' and '9', so they catch a range
    // that is off by one. The fullwidth and Arabic-Indic digits are digits in Unicode but must not
    // count here.
    struct Case {
        const char* name;
        char32_t c;
        bool digit;
        int hex;
    } const cases[] = {
        {.name = "0", .c = U'0', .digit = true, .hex = 0},
        {.name = "9", .c = U'9', .digit = true, .hex = 9},
        {.name = "a", .c = U'a', .digit = false, .hex = 10},
        {.name = "F", .c = U'F', .digit = false, .hex = 15},
        {.name = "g", .c = U'g', .digit = false, .hex = -1},
        {.name = "/", .c = U'/', .digit = false, .hex = -1},
        {.name = ":", .c = U':', .digit = false, .hex = -1},
        {.name = "fullwidth 1", .c = U'\uFF11', .digit = false, .hex = -1},
        {.name = "Arabic-Indic 1", .c = U'\u0661', .digit = false, .hex = -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(KT::isDigit(c.c), c.digit);
        EXPECT_EQ(KT::hexValue(c.c), c.hex);
    }
    EXPECT_EQ(KT::hexValue(u'b'), 11) << "a UTF-16 unit";
    // Without its top bit 0xB9 would be 0x39, the digit '9', and 0xE1 below would be 0x61, the
    // letter 'a'. Both rows therefore catch a test that masks the byte, besides one that
    // mishandles a negative char.
    EXPECT_FALSE(KT::isDigit('\xB9')) << "a byte above 127 (signed char)";
    EXPECT_EQ(KT::hexValue('\xE1'), -1);
}

enum class Outcome { Value, Invalid, Overflow };

// Checks that parse returns expected, or throws the exception the outcome names.
template <typename T, typename Parse>
void ExpectOutcome(Outcome outcome, T expected, Parse parse)
{
    // The parser arrives as a callable so that it runs inside the macro that expects the
    // exception. The expected value is not used for the two failing outcomes, which is why their
    // rows hold 0. A new Outcome needs a case of its own, or it would pass without checking
    // anything.
    switch (outcome) {
    case Outcome::Value:
        EXPECT_EQ(parse(), expected);
        break;
    case Outcome::Invalid:
        EXPECT_THROW(parse(), KT::invalid_input);
        break;
    case Outcome::Overflow:
        EXPECT_THROW(parse(), KT::overflow);
        break;
    }
}

TEST(KTText, ParseUInt64Table)
{
    // An empty text reads as 0, so a caller that needs a number has to check for emptiness itself.
    // Signs and blanks are refused. The value ending in 616 overflows when its last digit is
    // added: 18446744073709551610 still fits, and adding 6 does not. The row with 21 digits
    // overflows already in the multiplication by ten.
    struct Case {
        const char* text;
        Outcome outcome;
        uint64_t value;
    } const cases[] = {
        {"0", Outcome::Value, 0},
        {"", Outcome::Value, 0},
        {"42", Outcome::Value, 42},
        {"007", Outcome::Value, 7},
        {"18446744073709551615", Outcome::Value, UINT64_MAX},
        {"18446744073709551616", Outcome::Overflow, 0},
        {"99999999999999999999", Outcome::Overflow, 0},
        {"184467440737095516150", Outcome::Overflow, 0},
        {"12a", Outcome::Invalid, 0},
        {"-1", Outcome::Invalid, 0},
        {"+1", Outcome::Invalid, 0},
        {" 1", Outcome::Invalid, 0},
        {"1 ", Outcome::Invalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t len = std::strlen(c.text);

        ExpectOutcome(c.outcome, c.value, [&] { return KT::parseUInt64(c.text, len); });
    }
}

TEST(KTText, ParseUInt64ReadsOnlyTheGivenLength)
{
    // The text does not end after the third digit; reading on to the x would throw.
    EXPECT_EQ(KT::parseUInt64("123xyz", 3), 123u);
}

TEST(KTText, ParseDoubleTable)
{
    // An exponent mark without digits counts as no exponent, so "1e+" is 1. Two limits raise
    // overflow: an integer part above UINT64_MAX, though a double could hold it approximately, and
    // an exponent outside the signed 32-bit range.
    struct Case {
        const char* text;
        Outcome outcome;
        double value;
    } const cases[] = {
        {"1.25", Outcome::Value, 1.25},
        {"-3e2", Outcome::Value, -300},
        {"2.5E-1", Outcome::Value, 0.25},
        {".5", Outcome::Value, 0.5},
        {"5.", Outcome::Value, 5},
        {"", Outcome::Value, 0},
        {"1e", Outcome::Value, 1},
        {"1e+", Outcome::Value, 1},
        {"1e-", Outcome::Value, 1},
        {"+7", Outcome::Value, 7},
        {"0.1", Outcome::Value, 0.1},
        {"123456789", Outcome::Value, 123456789},
        {"1E3", Outcome::Value, 1000},
        {"1e300", Outcome::Value, 1e300},
        {"2.5e-320", Outcome::Value, 2.5e-320},
        {"18446744073709551615", Outcome::Value, 18446744073709551615.0},
        // Twenty and more fraction digits are read, and correctly rounded.
        {"0.12345678901234567890", Outcome::Value, 0.12345678901234567890},
        {"3.14159265358979323846264338327950288", Outcome::Value, 3.14159265358979323846264338327950288},
        {"1.00000000000000000000000000000000000000001", Outcome::Value, 1.0},
        {"-0.000000000000000000001", Outcome::Value, -1e-21},
        {"1.2.3", Outcome::Invalid, 0},
        {"1 ", Outcome::Invalid, 0},
        {" 1", Outcome::Invalid, 0},
        {"1.5x", Outcome::Invalid, 0},
        {"0x10", Outcome::Invalid, 0},
        {"--1", Outcome::Invalid, 0},
        {"1e5x", Outcome::Invalid, 0},
        {"1E5e3", Outcome::Invalid, 0},
        {"1e2.5", Outcome::Invalid, 0},
        {"inf", Outcome::Invalid, 0},
        {"nan", Outcome::Invalid, 0},
        {"1.12345678901234567890a", Outcome::Invalid, 0},
        {"18446744073709551616.5", Outcome::Overflow, 0},
        {"1e2147483648", Outcome::Overflow, 0},
        {"1e-2147483649", Outcome::Overflow, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t len = std::strlen(c.text);

        // The comparison is exact, with no tolerance, so a parsed value has to be the very double
        // that the compiler makes of the same literal.
        ExpectOutcome(c.outcome, c.value, [&] { return KT::parseDouble(c.text, len); });
    }
}

TEST(KTText, ParseDoubleExtremeExponents)
{
    // These exponents are the last ones inside the 32-bit range, so they are accepted and the
    // value goes to infinity or to 0. Overflow is thrown for an unreadable exponent, not for a
    // result too large for a double.
    EXPECT_EQ(KT::parseDouble("1e2147483647", 12), std::numeric_limits<double>::infinity());
    EXPECT_EQ(KT::parseDouble("-1e400", 6), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(KT::parseDouble("1e-2147483648", 13), 0.0);
    // The sign bit is tested because -0.0 compares equal to 0.0. A lone minus reads as an empty
    // number with a sign, hence negative zero as well.
    EXPECT_TRUE(std::signbit(KT::parseDouble("-0", 2)));
    EXPECT_TRUE(std::signbit(KT::parseDouble("-", 1)));
}

TEST(KTText, ToHexAndToDecimal)
{
    // The second argument is a minimum width that pads with zeros and does not cut: 0xABC with
    // width 1 stays "ABC". With width 0 the value 0 has no digits to show and gives an empty text.
    EXPECT_EQ(KT::toHex(0, 0, true), "");
    EXPECT_EQ(KT::toHex(0, 2, true), "00");
    EXPECT_EQ(KT::toHex(255, 4, false), "00ff");
    EXPECT_EQ(KT::toHex(0xABC, 1, true), "ABC");
    EXPECT_EQ(KT::toHex(UINT64_MAX, 0, false), "ffffffffffffffff");
    EXPECT_EQ(KT::toDecimal(uint64_t{0}), "0");
    EXPECT_EQ(KT::toDecimal(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(KT::toDecimal(int64_t{-42}), "-42");
    // The magnitude of the lowest value, 9223372036854775808, does not fit in int64_t, so negating
    // it as a signed number would overflow.
    EXPECT_EQ(KT::toDecimal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(KT::toDecimal(std::numeric_limits<int64_t>::max()), "9223372036854775807");
}

TEST(KTText, NumbersInTexts)
{
    std::string s = "size ";
    // The number is added directly behind the text, so any space has to come from the text or the
    // suffix. A null suffix adds nothing.
    KT::appendNumber(s, -12, " bytes");
    KT::appendNumber(s, 3, nullptr);

    EXPECT_EQ(s, "size -12 bytes3");
    EXPECT_EQ(KT::withNumber("connect failed", 10061), "connect failed (10061)");
}

} // namespace
