/*
 * Checks printf-style formatting of UTF-16 text along two paths: the variadic Formatted and Format
 * calls, and FormatWithOwnEngine, which takes a ready array of XFormatArg values. Results are
 * turned into UTF-8 before they are compared. The table for the engine pins where its rules differ
 * from C printf, so replacing it with a library call would break these cases.
 */
#include "foundation/core/XStr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string Utf8(const XStr& s) { return s.ToUtf8(); }

TEST(XStrFormat, ConversionsOfThePrograms)
{
    EXPECT_EQ(Utf8(XStr::Formatted(u"%s-%i", u"ab", 7)), "ab-7");
    EXPECT_EQ(Utf8(XStr::Formatted(u"%03i", 7)), "007");
    // The sign counts towards the width: "-07" is three characters, not four.
    EXPECT_EQ(Utf8(XStr::Formatted(u"%03i", -7)), "-07");
    EXPECT_EQ(Utf8(XStr::Formatted(u"%04x", 255u)), "00ff");
    EXPECT_EQ(Utf8(XStr::Formatted(u"%02X", 10u)), "0A");
    EXPECT_EQ(Utf8(XStr::Formatted(u"%08x", 0u)), "00000000");
    EXPECT_EQ(Utf8(XStr::Formatted(u"%c", 65)), "A");
    EXPECT_EQ(Utf8(XStr::Formatted(u"%%")), "%");
    EXPECT_EQ(Utf8(XStr::Formatted(u"%d", std::numeric_limits<int32_t>::min())), "-2147483648");
    EXPECT_EQ(Utf8(XStr::Formatted(u"plain text")), "plain text");
    EXPECT_EQ(Utf8(XStr::Formatted(u"%u", -1)), "4294967295") << "a signed 32-bit value keeps its width";
    // The argument's own type sets the width, so a 64-bit value prints whole under plain %d.
    EXPECT_EQ(Utf8(XStr::Formatted(u"%d", int64_t{-5000000000})), "-5000000000");
}

TEST(XStrFormat, TextArgumentsOfEveryStringType)
{
    XStr x(u"xs");
    std::u16string s(u"std");
    const char16_t* none = nullptr;

    EXPECT_EQ(Utf8(XStr::Formatted(u"[%s|%s|%s|%s]", x, s, std::u16string_view(u"view"), none)), "[xs|std|view|]");
}

// The own engine's rules, fed through the runtime entry with explicit
// argument lists so each case names its arguments.
TEST(XStrFormat, OwnEngineRules)
{
    struct Case {
        const char16_t* format;
        std::vector<XFormatArg> args;
        const char* expected;
    };
    // Departures from C printf: '-' does not left-align, %5s ignores its width, and %+f puts no
    // plus before zero. A broken specifier empties the whole result, so "100%" loses even its
    // "100", while a missing argument costs only its own place.
    const Case cases[] = {
        {u"%5d", {XFormatArg(-42)}, "  -42"},
        {u"%05d", {XFormatArg(-42)}, "-0042"},
        {u"%+d", {XFormatArg(5)}, "+5"},
        {u"%x", {XFormatArg(0u)}, "0"},
        {u"%ld", {XFormatArg(5)}, "5"},
        {u"%-5d", {XFormatArg(5)}, "    5"},
        {u"%5s", {XFormatArg(u"ab")}, "ab"},
        {u"%.2f", {XFormatArg(3.14159)}, "3.14"},
        {u"%f", {XFormatArg(0.5)}, "0.500000"},
        {u"%+f", {XFormatArg(0.0)}, "0.000000"},
        {u"%+f", {XFormatArg(1.5)}, "+1.500000"},
        {u"%s", {XFormatArg(static_cast<const char16_t*>(nullptr))}, ""},
        {u"100%", {}, ""},
        {u"%.1.2f", {XFormatArg(1.0)}, ""},
        {u"%c", {XFormatArg(0)}, ""},
        {u"%d", {XFormatArg(std::numeric_limits<int32_t>::min())}, "-2147483648"},
        {u"a%%b", {}, "a%b"},
        {u"%10X", {XFormatArg(0xBEEFu)}, "      BEEF"},
        {u"%d and %d", {XFormatArg(1)}, "1 and "}, // a missing argument formats as nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(XStr(c.format).ToUtf8());
        // Old text and a tag are set first to show that the engine replaces the text and leaves
        // the tag alone.
        XStr out(u"previous text");
        out.SetTag(5);

        FormatWithOwnEngine(out, c.format, c.args.data(), c.args.size());

        EXPECT_EQ(Utf8(out), c.expected);
        EXPECT_EQ(out.GetTag(), 5u);
    }
}

TEST(XStrFormat, FormatReplacesTheTextAndKeepsTheTag)
{
    XStr s(u"old");
    s.SetTag(11);

    s.Format(u"%i/%i", 1, 2);

    EXPECT_EQ(Utf8(s), "1/2");
    EXPECT_EQ(s.GetTag(), 11u);
    EXPECT_EQ(XStr::Formatted(u"%i", 3).GetTag(), 0u);
}

TEST(XStrFormat, LongOutputsAreComplete)
{
    std::u16string big(300000, u'q');

    XStr s = XStr::Formatted(u"<%s>", big);

    // 300000 letters plus the two angle brackets; the checks then sample the first, an inner and
    // the last position.
    ASSERT_EQ(s.GetLength(), 300002);
    EXPECT_EQ(s.CharAt(1), u'<');
    EXPECT_EQ(s.CharAt(150000), u'q');
    EXPECT_EQ(s.CharAt(XStr::kLastPosition), u'>');
}

} // namespace
