/*
 * Checks the JSON parser, its string unescaping and its value type. jsonParse reads one value from
 * a given position and moves that position forward, also when it throws, so tests compare both the
 * result and where reading stopped. Describe turns a value into a short text, and Check runs one
 * table entry and sorts its outcome into value, invalid input or overflow. Further tests cover the
 * nesting limit, member lookup with a fallback, copies and moves, and the memory and correctness
 * of large documents.
 */
#include "foundation/formats/KTJson.h"

#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>

namespace {

// A compact text of a value, to compare whole parse results in one line:
// numbers as %g, strings quoted raw, objects and arrays in their order.
std::string Describe(const KT::jsonValue& v)
{
    std::string out;
    // Counts how many kinds the value claims to be. A value should have one at most; with more,
    // the result is put in angle brackets and matches no expected text.
    int parts = 0;
    if (v.number()) {
        char buffer[64];
        // 17 significant digits are enough to tell any two doubles apart, so a number that is
        // slightly off does not pass as equal.
        snprintf(buffer, sizeof buffer, "%.17g", *v.number());
        out += buffer;
        ++parts;
    }
    if (v.string()) {
        out += "\"" + std::string(*v.string()) + "\"";
        ++parts;
    }
    if (v.boolean()) {
        out += *v.boolean() ? "true" : "false";
        ++parts;
    }
    if (const auto object = v.object()) {
        out += "{";
        bool first = true;
        for (const KT::jsonMember& member : *object) {
            out += (first ? "" : ",") + std::string(member.nameText()) + ":" + Describe(member.value);
            first = false;
        }
        out += "}";
        ++parts;
    }
    if (const auto array = v.array()) {
        out += "[";
        for (size_t i = 0; i < array->size(); ++i)
            out += (i ? "," : "") + Describe((*array)[i]);
        out += "]";
        ++parts;
    }
    if (parts == 0)
        out = "null";
    return parts > 1 ? "<" + out + ">" : out;
}

enum class Outcome { Value, InvalidInput, Overflow };

struct Case {
    const char* name = "";
    std::string input = {};
    Outcome outcome = Outcome::Value;
    std::string expected = {}; // Describe() of the value
    size_t endPosition = 0; // where the position stands afterwards
};

// An ASSERT that fails here returns from this function only, so the remaining cases of the calling
// loop still run. Its position check is then skipped.
void Check(const Case& c)
{
    SCOPED_TRACE(c.name);
    size_t position = 0;
    try {
        KT::jsonValue value = KT::jsonParse(c.input.c_str(), position);
        ASSERT_EQ(c.outcome, Outcome::Value) << "read " << Describe(value);
        EXPECT_EQ(Describe(value), c.expected);
    } catch (const KT::invalid_input& e) {
        ASSERT_EQ(c.outcome, Outcome::InvalidInput) << e.what();
        EXPECT_STREQ(e.what(), "invalid input");
    } catch (const KT::overflow& e) {
        ASSERT_EQ(c.outcome, Outcome::Overflow) << e.what();
    }
    // Reached after a value and after a caught exception alike, because the parser reports its
    // position through the reference in both cases.
    EXPECT_EQ(position, c.endPosition);
}

TEST(KTJson, ParsesValuesAndStopsBehindThem)
{
    // The position stops right behind the value and does not skip what follows: " 12 , x" ends at
    // 3, before the blank. Keywords match in any case and need no boundary after them. Members are
    // ordered by byte value, so B (0x42) comes before a (0x61) and b, and the later of two equal
    // names wins.
    const Case cases[] = {
        {.name = "number", .input = " 12 , x", .expected = "12", .endPosition = 3},
        {.name = "negative fraction", .input = "-0.25", .expected = "-0.25", .endPosition = 5},
        {.name = "plus and leading zeros", .input = "+007", .expected = "7", .endPosition = 4},
        {.name = "capital exponent", .input = "1.5E2", .expected = "150", .endPosition = 5},
        {.name = "small exponent", .input = "2e3]", .expected = "2000", .endPosition = 3},
        {.name = "string", .input = "\"abc\" tail", .expected = "\"abc\"", .endPosition = 5},
        {.name = "true in mixed case", .input = "True", .expected = "true", .endPosition = 4},
        {.name = "false in capitals", .input = "FALSE", .expected = "false", .endPosition = 5},
        {.name = "null in mixed case", .input = "nUlL", .expected = "null", .endPosition = 4},
        {.name = "keyword glued to letters", .input = "truest", .expected = "true", .endPosition = 4},
        {.name = "empty array", .input = "[]", .expected = "[]", .endPosition = 2},
        {.name = "empty array with blanks", .input = "[ \n\t ]", .expected = "[]", .endPosition = 6},
        {.name = "empty object with blanks", .input = "{ \r\n }", .expected = "{}", .endPosition = 6},
        {.name = "array of kinds",
            .input = "[1, \"two\", true, null, [], {}]",
            .expected = "[1,\"two\",true,null,[],{}]",
            .endPosition = 30},
        {.name = "members in byte order",
            .input = "{\"b\":1,\"B\":2,\"a\":{\"z\":[3]}}",
            .expected = "{B:2,a:{z:[3]},b:1}",
            .endPosition = 27},
        {.name = "duplicate name keeps the second", .input = "{\"k\":1,\"k\":\"x\"}", .expected = "{k:\"x\"}", .endPosition = 15},
        {.name = "unterminated string runs to the end", .input = "\"abc", .expected = "\"abc\"", .endPosition = 4},
        {.name = "escaped quote does not end the string",
            .input = "\"a\\\"b\"",
            .expected = "\"a\"b\"",
            .endPosition = 6},
        {.name = "backslash before the end", .input = "\"ab\\", .expected = "\"ab\"", .endPosition = 4},
        {.name = "control bytes are whitespace", .input = "\x01\x1F 5", .expected = "5", .endPosition = 4},
    };
    for (const Case& c : cases)
        Check(c);
}

TEST(KTJson, MalformedTextIsRefused)
{
    // The end position shows how far the parser got. For "[1 2]" it is 3, the unexpected 2 after
    // the skipped blank. A number is taken in whole before it is judged, so "1.2.3" ends at 5. A
    // member name is read before it is refused, hence 2 for "{1:2}". An unknown word does not move
    // the position at all.
    const Case cases[] = {
        {.name = "empty text", .input = "", .outcome = Outcome::InvalidInput, .endPosition = 0},
        {.name = "whitespace only", .input = " \t\r\n", .outcome = Outcome::InvalidInput, .endPosition = 4},
        {.name = "trailing comma in an array", .input = "[1,2,]", .outcome = Outcome::InvalidInput, .endPosition = 5},
        {.name = "trailing comma in an object", .input = "{\"a\":1,}", .outcome = Outcome::InvalidInput, .endPosition = 7},
        {.name = "number as member name", .input = "{1:2}", .outcome = Outcome::InvalidInput, .endPosition = 2},
        {.name = "keyword as member name", .input = "{true:2}", .outcome = Outcome::InvalidInput, .endPosition = 5},
        {.name = "missing colon", .input = "{\"a\" 1}", .outcome = Outcome::InvalidInput, .endPosition = 5},
        {.name = "missing comma", .input = "[1 2]", .outcome = Outcome::InvalidInput, .endPosition = 3},
        {.name = "missing closing bracket", .input = "[1", .outcome = Outcome::InvalidInput, .endPosition = 2},
        {.name = "missing closing brace", .input = "{\"a\":1", .outcome = Outcome::InvalidInput, .endPosition = 6},
        {.name = "stray word", .input = "nope", .outcome = Outcome::InvalidInput, .endPosition = 0},
        {.name = "truncated keyword", .input = "tru", .outcome = Outcome::InvalidInput, .endPosition = 0},
        {.name = "two dots", .input = "1.2.3", .outcome = Outcome::InvalidInput, .endPosition = 5},
        {.name = "sign inside", .input = "1-2", .outcome = Outcome::InvalidInput, .endPosition = 3},
        {.name = "25-digit integer", .input = "1234567890123456789012345", .outcome = Outcome::Overflow, .endPosition = 25},
        {.name = "20-digit integer above 64 bits", .input = "[18446744073709551616]", .outcome = Outcome::Overflow,
            .endPosition = 21},
    };
    for (const Case& c : cases)
        Check(c);
}

TEST(KTJson, LargestIntegerIsRead)
{
    size_t position = 0;

    // The largest 64-bit unsigned integer is still accepted, while one more is an overflow in the
    // table above. As doubles both round to the same number, so the limit has to be checked on the
    // integer.
    KT::jsonValue value = KT::jsonParse("18446744073709551615", position);

    ASSERT_TRUE(value.number().has_value());
    EXPECT_DOUBLE_EQ(*value.number(), 18446744073709551615.0);
}

TEST(KTJson, ExponentsScaleTheMantissa)
{
    struct ExponentCase {
        const char* input;
        double expected;
    } const cases[] = {
        {"1.5E2", 150.0}, {"1.5E-2", 0.015}, {"1.5e+2", 150.0}, {"-2.5e1", -25.0}, {"3e0", 3.0}, {"7E", 7.0},
        {"0.123456789012345678901234", 0.123456789012345678901234},
    };
    for (const ExponentCase& c : cases) {
        SCOPED_TRACE(c.input);
        size_t position = 0;

        KT::jsonValue value = KT::jsonParse(c.input, position);

        ASSERT_TRUE(value.number().has_value());
        EXPECT_DOUBLE_EQ(*value.number(), c.expected);
    }
}

TEST(KTJson, UnescapeResolvesTheTable)
{
    struct UnescapeCase {
        const char* name;
        std::string raw;
        std::string expected;
    } const cases[] = {
        {"plain", "abc", "abc"},
        {"table", "\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
        {"unknown letter dropped with its backslash", "a\\qb", "ab"},
        {"backslash at the end dropped", "ab\\", "ab"},
        {"BMP escape", "caf\\u00e9", "caf\xC3\xA9"},
        {"capital U and hex digits", "\\U20AC", "\xE2\x82\xAC"},
        {"surrogate pair", "\\ud83c\\udfb5", "\xF0\x9F\x8E\xB5"},
        {"surrogate pair with capital U", "\\uD83C\\UDFB5", "\xF0\x9F\x8E\xB5"},
        {"lone high surrogate", "\\uD83Cx", "\xED\xA0\xBC" "x"},
        {"high surrogate before a BMP escape", "\\uD83C\\u0041", "\xED\xA0\xBC" "A"},
        {"lone low surrogate", "\\uDFB5", "\xED\xBE\xB5"},
        {"escaped NUL gives nothing", "a\\u0000b", "ab"},
        {"short hex escape", "\\u41x", "Ax"},
        {"no hex digits", "\\uxyz", "xyz"},
        {"five hex digits take four", "\\u00411", "A1"},
        {"stops at NUL", std::string("ab\0cd", 5), "ab"},
    };
    for (const UnescapeCase& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(KT::jsonUnescape(c.raw), c.expected);
    }
}

TEST(KTJson, StringsGoThroughUnescape)
{
    // The parser must find the closing quote past the escaped ones and hand back text that is
    // already resolved, so callers do not call jsonUnescape again.
    size_t position = 0;

    KT::jsonValue value = KT::jsonParse("\"\\ud83c\\udfb5 \\\"x\\\"\"", position);

    ASSERT_TRUE(value.string().has_value());
    EXPECT_EQ(*value.string(), "\xF0\x9F\x8E\xB5 \"x\"");
}

TEST(KTJson, NestingIsCapped)
{
    auto nested = [](size_t levels, char open, char close) {
        return std::string(levels, open) + std::string(levels, close);
    };
    // Every parse starts at the position passed in and changes it, so it is set back to 0 before
    // each new text.
    size_t position = 0;

    EXPECT_NO_THROW(KT::jsonParse(nested(KT::kJsonMaxDepth, '[', ']').c_str(), position));
    position = 0;
    EXPECT_THROW(KT::jsonParse(nested(KT::kJsonMaxDepth + 1, '[', ']').c_str(), position), KT::invalid_input);
    position = 0;
    // Far deeper than the stack could take if the reader kept descending.
    EXPECT_THROW(KT::jsonParse(nested(1000000, '[', ']').c_str(), position), KT::invalid_input);

    std::string objects;
    // The <= makes one object more than the limit, with as many closing braces. Apart from its
    // depth the text is well formed, so the exception can only come from the limit.
    for (size_t i = 0; i <= KT::kJsonMaxDepth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(KT::kJsonMaxDepth + 1, '}');
    position = 0;
    EXPECT_THROW(KT::jsonParse(objects.c_str(), position), KT::invalid_input);
}

TEST(KTJson, MemberFallsBackWhenAbsent)
{
    size_t position = 0;
    KT::jsonValue root = KT::jsonParse("{\"name\":\"Radio\",\"tags\":[1]}", position);
    const KT::jsonValue none;

    const KT::jsonValue* name = root.member("name", &none);
    const KT::jsonValue* missing = root.member("url", &none);
    // Lookup in a value that is not an object, here an array, gives the fallback too. That lets
    // calls be chained without a check at every step.
    const KT::jsonValue* chained = root.member("tags", &none)->member("x", &none);

    // Comparing addresses shows whether the fallback itself came back. An ASSERT is needed because
    // the next line dereferences the string.
    ASSERT_NE(name, &none);
    EXPECT_EQ(*name->string(), "Radio");
    EXPECT_EQ(missing, &none);
    EXPECT_EQ(chained, &none);
    EXPECT_TRUE(chained->isNull());
}

TEST(KTJson, CopiesAreDeepAndMovesEmptyTheSource)
{
    size_t position = 0;
    KT::jsonValue original = KT::jsonParse("[1,{\"b\":\"c\",\"long\":\"more than eight bytes\"}]", position);

    KT::jsonValue copy = original;
    // The changes go to an element and to a whole nested object. If the copy shared any storage
    // with the original, they would show in moved, which takes over the original's contents.
    copy.arrayItems()[0].setNumber(9);
    copy.arrayItems()[1].setArray({});
    KT::jsonValue moved = std::move(original);

    EXPECT_EQ(Describe(copy), "[9,[]]");
    EXPECT_EQ(Describe(moved), "[1,{b:\"c\",long:\"more than eight bytes\"}]");
    EXPECT_TRUE(original.isNull()); // NOLINT(bugprone-use-after-move): a moved-from value is null

    KT::jsonValue text;
    text.setString("s");
    KT::jsonValue assigned;
    assigned.setNumber(1);
    // Move assignment onto a value that already holds something: the number is replaced by the
    // string, and the source becomes null here as well.
    assigned = std::move(text);
    EXPECT_EQ(Describe(assigned), "\"s\"");
    EXPECT_TRUE(text.isNull()); // NOLINT(bugprone-use-after-move)
}

} // namespace

namespace {

// A document of about size bytes: one array of the unit again and again.
std::string ArrayOf(const std::string& unit, size_t size)
{
    std::string text = "[";
    // The last comma is turned into the closing bracket, so the loop must run at least once and
    // size must be above 1. For unit "1" and size 6 the text grows to "[1,1,1," and ends as
    // "[1,1,1]", one byte over size.
    while (text.size() < size) {
        text += unit;
        text += ',';
    }
    text.back() = ']';
    return text;
}

} // namespace

TEST(KTJson, ManySmallValuesCostMemoryInProportionToTheText)
{
    // 10 MB documents of the smallest values of every kind: the heap held at
    // the peak of the parse stays within a fixed multiple of the text. A value
    // is 16 bytes and a number takes two bytes of text; while an array closes
    // its values are held twice (pending, and in the array's own block).
    constexpr size_t kSize = 10u << 20;
    const char* const units[] = {"1", "[]", "{}", "\"\"", "[1]", "[[]]", "{\"a\":1}", "\"abcdefghijklm\"", "true", "null"};
    for (const char* unit : units) {
        SCOPED_TRACE(unit);
        // Built outside the measured function, so the text itself does not count towards the peak.
        const std::string text = ArrayOf(unit, kSize);
        size_t count = 0;
        const int64_t peak = PeakHeapBytesDuring([&] {
            size_t position = 0;
            KT::jsonValue value = KT::jsonParse(text.c_str(), position);
            count = value.array()->size();
        });
        // Without the opening bracket each element takes its own length plus one byte, for a comma
        // or the closing bracket. "[1,1,1]" gives (7 - 1) / 2 = 3.
        EXPECT_EQ(count, (text.size() - 1) / (std::strlen(unit) + 1));
        // Number elements are the tightest case: 16 bytes held twice for every 2 bytes of text is
        // 16 times the text. The factor 20 and the extra megabyte leave room above that.
        EXPECT_LT(peak, int64_t(20 * text.size()) + (1 << 20));
    }
}

TEST(KTJson, LargeDocumentsReadTheirValues)
{
    // The stack of pending values spans many blocks and nesting levels; every
    // value still lands in its place.
    std::string text = "{\"z\":[";
    for (int i = 0; i < 100000; ++i)
        text += (i ? "," : "") + std::string("[") + std::to_string(i) + ",\"" + std::to_string(i) + " station name\"]";
    // A second member after the large array, with a duplicate name, checks that the pending values
    // are still in order once the array has closed.
    text += "],\"a\":{\"k\":true,\"k\":false}}";
    size_t position = 0;
    KT::jsonValue value = KT::jsonParse(text.c_str(), position);
    EXPECT_EQ(position, text.size());
    const KT::jsonValue none;
    // This only asks whether a boolean is present, since the optional is tested and not its
    // content. The next line checks the value, which is false because the second "k" wins.
    ASSERT_TRUE(value.member("a", &none)->member("k", &none)->boolean());
    EXPECT_FALSE(*value.member("a", &none)->member("k", &none)->boolean());
    const auto items = value.member("z", &none)->array();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 100000u);
    // Samples eleven elements from 0 to 99990, so both ends of the array are covered without
    // checking all of them.
    for (size_t i = 0; i < items->size(); i += 9999) {
        const auto pair = (*items)[i].array();
        ASSERT_TRUE(pair);
        ASSERT_EQ(pair->size(), 2u);
        EXPECT_EQ(*(*pair)[0].number(), double(i));
        EXPECT_EQ(*(*pair)[1].string(), std::to_string(i) + " station name");
    }
}
