/*
 * Exercises the UTF-16 string XStr with its buffer growth, one-based editing, tags, searching,
 * number parsing and 8-bit conversions, then XByteBlock and the free function Utf16ToUtf8. Tables
 * of cases pin edge results, many of them on purpose unlike the standard library's. Positions
 * count from 1, so 0 can mean "not found" or an invalid place, and kLastPosition stands for the
 * end. Expected and actual texts usually meet as UTF-8 through the Utf8 helpers, which lean on the
 * same conversion that the last test checks byte by byte.
 */
#include "foundation/core/XStr.h"
#include "foundation/core/XUtf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace {

std::string Utf8(const XStr& s) { return s.ToUtf8(); }
std::string Utf8(std::u16string_view s) { return Utf16ToUtf8(s); }
std::string Utf8(const char16_t* s) { return Utf16ToUtf8(s); }

TEST(XStr, EmptyStringSharesOneReadOnlyText)
{
    XStr a;
    XStr b(u"");
    XStr c(static_cast<const char16_t*>(nullptr));

    EXPECT_EQ(a.GetLength(), 0);
    EXPECT_EQ(a.GetText(), b.GetText());
    EXPECT_EQ(a.GetText(), c.GetText());
    // Capacity 0 goes with the shared text: no buffer has been allocated, yet GetText still
    // returns a terminated string.
    EXPECT_EQ(a.GetCapacity(), 0);
    EXPECT_EQ(a.CharAt(1), 0);
    EXPECT_EQ(a.CharAt(XStr::kLastPosition), 0);
    EXPECT_EQ(a.GetText()[0], 0);
}

TEST(XStr, EmptiedStringKeepsItsBuffer)
{
    XStr s(u"hello");
    // The address is kept to show that neither emptying the string nor assigning a shorter text
    // allocates again.
    const char16_t* buffer = s.GetText();

    s.Set(u"", 0);

    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.GetText(), buffer);
    s = u"abc";
    EXPECT_EQ(s.GetText(), buffer) << "a shorter text must reuse the buffer";
}

// Each case edits "abcdef"-like text in place and names the expected result.
struct EditCase {
    const char* name;
    const char16_t* start;
    // Runs on a fresh string built from start; it may also check a return value, as the removal
    // cases do.
    std::function<void(XStr&)> edit;
    const char16_t* expected;
};

TEST(XStr, InPlaceEditsFollowOneBasedPositions)
{
    // Inserting accepts positions 1 to length + 1, and other places leave the text alone. Removal
    // needs a valid start but cuts an overlong end: RemoveAt(5, 9) on "abcdef" drops just "ef",
    // while position 7 does nothing. Replace carries on behind the text it has put in, so "XxX"
    // with x to xx ends at six letters instead of looping. Trimming takes blanks only, not tabs or
    // line breaks. AppendPathComponent leaves exactly one slash at the joint.
    const EditCase cases[] = {
        {"insert char at last position appends", u"abc", [](XStr& s) { s.InsertChar(u'x', XStr::kLastPosition); }, u"abcx"},
        {"insert char at 1", u"abc", [](XStr& s) { s.InsertChar(u'x', 1); }, u"xabc"},
        {"insert char at length+1 appends", u"abc", [](XStr& s) { s.InsertChar(u'x', 4); }, u"abcx"},
        {"insert char at 0 changes nothing", u"abc", [](XStr& s) { s.InsertChar(u'x', 0); }, u"abc"},
        {"insert char at length+2 changes nothing", u"abc", [](XStr& s) { s.InsertChar(u'x', 5); }, u"abc"},
        {"insert at length+1 appends", u"abc", [](XStr& s) { s.Insert(u"xy", 4); }, u"abcxy"},
        {"insert at length+2 changes nothing", u"abc", [](XStr& s) { s.Insert(u"xy", 5); }, u"abc"},
        {"insert at 0 changes nothing", u"abc", [](XStr& s) { s.Insert(u"xy", 0); }, u"abc"},
        {"insert in the middle", u"abc", [](XStr& s) { s.Insert(u"xy", 2); }, u"axybc"},
        {"insert null does nothing", u"abc", [](XStr& s) { s.Insert(nullptr, 1); }, u"abc"},
        {"remove last char", u"abc", [](XStr& s) { EXPECT_EQ(s.RemoveCharAt(XStr::kLastPosition), u'c'); }, u"ab"},
        {"remove char out of range", u"abc", [](XStr& s) { EXPECT_EQ(s.RemoveCharAt(4), 0); }, u"abc"},
        {"delete range past the end", u"abcde", [](XStr& s) { s.DeleteRange(3, 10); }, u"ab"},
        {"delete range with end before start", u"abcde", [](XStr& s) { s.DeleteRange(4, 2); }, u"abcde"},
        {"delete range from 0", u"abcde", [](XStr& s) { s.DeleteRange(0, 2); }, u"abcde"},
        {"remove at 2 two chars", u"abcdef", [](XStr& s) { s.RemoveAt(2, 2); }, u"adef"},
        {"remove at 5 running past the end", u"abcdef", [](XStr& s) { s.RemoveAt(5, 9); }, u"abcd"},
        {"remove at 7 is out of range", u"abcdef", [](XStr& s) { s.RemoveAt(7, 1); }, u"abcdef"},
        {"pad to 5", u"ab", [](XStr& s) { s.SetLengthPadded(5); }, u"ab   "},
        {"cut to 5", u"abcdefg", [](XStr& s) { s.SetLengthPadded(5); }, u"abcde"},
        {"negative length does nothing", u"ab", [](XStr& s) { s.SetLengthPadded(-1); }, u"ab"},
        {"trim keeps tabs and line breaks", u"  \tab\r\n  ", [](XStr& s) { s.Trim(); }, u"\tab\r\n"},
        {"trim left", u"  ab  ", [](XStr& s) { s.TrimLeft(); }, u"ab  "},
        {"trim right", u"  ab  ", [](XStr& s) { s.TrimRight(); }, u"  ab"},
        {"trim all blanks", u"    ", [](XStr& s) { s.Trim(); }, u""},
        {"append null", u"ab", [](XStr& s) { s.Append(static_cast<const char16_t*>(nullptr)); }, u"ab"},
        {"append char zero does nothing", u"ab", [](XStr& s) { s.AppendChar(0); }, u"ab"},
        {"replace aa by a", u"aaaa", [](XStr& s) { s.Replace(u"aa", u"a"); }, u"aa"},
        {"replace x by xx ignoring case", u"XxX", [](XStr& s) { s.Replace(u"x", u"xx", true); }, u"xxxxxx"},
        {"replace by empty removes", u"a-b-c", [](XStr& s) { s.Replace(u"-", u""); }, u"abc"},
        {"replace with empty find does nothing", u"abc", [](XStr& s) { s.Replace(u"", u"x"); }, u"abc"},
        {"replace is case-sensitive by default", u"aAa", [](XStr& s) { s.Replace(u"a", u"b"); }, u"bAb"},
        {"replace at the end", u"abcab", [](XStr& s) { s.Replace(u"ab", u"XYZ"); }, u"XYZcXYZ"},
        {"append path component", u"/music", [](XStr& s) { s.AppendPathComponent(u"//a.flac"); }, u"/music/a.flac"},
        {"append path component after slash", u"/music/", [](XStr& s) { s.AppendPathComponent(u"a"); }, u"/music/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XStr s(c.start);

        c.edit(s);

        EXPECT_EQ(Utf8(s), Utf8(c.expected));
        // Checked after edits that change nothing too, since C-style readers of GetText depend on
        // the terminator.
        EXPECT_EQ(s.GetText()[s.GetLength()], 0) << "terminator missing";
    }
}

TEST(XStr, AppendingItsOwnTextIsSafeAcrossGrowth)
{
    XStr s(u"abc");
    for (int i = 0; i < 6; ++i) {
        // Built before the call, because Append changes the text that the view refers to.
        std::u16string expected = std::u16string(s.View()) + std::u16string(s.View());

        // The argument points into the string's own buffer. When growth moves that buffer, the old
        // text must stay readable until it has been copied.
        s.Append(s.View());

        EXPECT_EQ(Utf8(s), Utf8(expected));
    }
    XStr t(u"xy");
    // The text doubles to "xyxy" and then to "xyxyxyxy". Inserting it into itself at position 2
    // gives "x", the eight old letters, then the remaining "yxyxyxy". Here the source spans the
    // insertion point, so shifting the tail must not disturb what is being copied.
    t.AppendWithSlack(t.GetText());
    t += t;
    t.Insert(t.GetText(), 2);
    EXPECT_EQ(Utf8(t), "xxyxyxyxyyxyxyxy");
}

TEST(XStr, GrowthUsesTheSlackOfEachCaller)
{
    XStr a;
    a.Append(u"abc");
    // Capacity counts units including the terminator: 3 + 1 needed, plus 25 spare.
    EXPECT_EQ(a.GetCapacity(), 4 + 25);

    XStr b;
    b.AppendWithSlack(u"abcdefgh"); // new count 9, a third is 3
    EXPECT_EQ(b.GetCapacity(), 12);

    XStr c(u"ab"); // capacity exactly 3
    c.InsertChar(u'x', 99);
    EXPECT_EQ(c.GetCapacity(), 4 + 32) << "insert reserves before checking the position";
    EXPECT_EQ(Utf8(c), "ab");

    XStr d(u"ab");
    d.SetLengthPadded(10);
    // Padding reserves exactly the length plus the terminator, with no slack.
    EXPECT_EQ(d.GetCapacity(), 11);
}

TEST(XStr, CopiesKeepTheTagAndMovesLeaveAnEmptyString)
{
    XStr s(u"text");
    s.SetTag(42);

    // Copy before moving: the move empties s and resets its tag.
    XStr copy(s);
    XStr moved(std::move(s));

    EXPECT_EQ(copy.GetTag(), 42u);
    EXPECT_EQ(moved.GetTag(), 42u);
    EXPECT_EQ(Utf8(moved), "text");
    EXPECT_EQ(s.GetLength(), 0); // NOLINT(bugprone-use-after-move): moved-from strings are defined
    EXPECT_EQ(s.GetTag(), 0u);
    s.Append(u"again");
    EXPECT_EQ(Utf8(s), "again");

    XStr assigned;
    assigned = copy;
    EXPECT_EQ(assigned.GetTag(), 42u);
    XStr other(u"x");
    other.SetTag(7);
    // Plain assignment takes over the source's tag, as shown above with 42; this call takes only
    // the text and returns a copy of it.
    XStr result = other.AssignAndCopy(copy);
    EXPECT_EQ(other.GetTag(), 7u) << "AssignAndCopy keeps the own tag";
    EXPECT_EQ(Utf8(result), "text");
}

TEST(XStr, ExtractsStartWithTagZero)
{
    XStr s(u"abc");
    s.SetTag(9);

    // The second argument of Mid is the last position, not a count. Mid(2, 100) is cut to the end,
    // and Mid(3, 2) is empty because it ends before it starts.
    EXPECT_EQ(Utf8(s.Mid(2, 100)), "bc");
    EXPECT_EQ(Utf8(s.Mid(0, 2)), "");
    EXPECT_EQ(Utf8(s.Mid(3, 2)), "");
    EXPECT_EQ(Utf8(s.Right(2)), "bc");
    EXPECT_EQ(Utf8(s.Right(5)), "abc");
    EXPECT_EQ(Utf8(s.Right(0)), "");
    EXPECT_EQ(s.Mid(1, 2).GetTag(), 0u);
    // Case changes touch ASCII letters only, so the umlaut stays as it is.
    EXPECT_EQ(Utf8(XStr(u"aBc-Ä").ToUpper()), "ABC-Ä");
    EXPECT_EQ(Utf8(XStr(u"AbC-Ä").ToLower()), "abc-Ä");
    EXPECT_EQ(s.ToUpper().GetTag(), 0u);
    // Unlike the other results here, a joined path inherits the tag.
    EXPECT_EQ(s.JoinPath(u"d").GetTag(), 9u);
}

TEST(XStr, SplitAtFirstSeparator)
{
    // Only the first separator cuts, so "key=value=x" leaves "value=x" behind it. Without a match
    // the whole text goes to before and after becomes empty.
    struct Case {
        const char16_t* text;
        const char16_t* sep;
        const char* before;
        const char* after;
    } const cases[] = {
        {u"key=value=x", u"=", "key", "value=x"},
        {u"novalue", u"=", "novalue", ""},
        {u"=lead", u"=", "", "lead"},
        {u"a::b", u"::", "a", "b"},
        {u"aXb", u"x", "aXb", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.text));
        XStr before(u"old");
        XStr after(u"old");
        // A tag on the output shows that SplitAt resets it along with the old text.
        before.SetTag(3);

        XStr(c.text).SplitAt(c.sep, before, after);

        EXPECT_EQ(Utf8(before), c.before);
        EXPECT_EQ(Utf8(after), c.after);
        EXPECT_EQ(before.GetTag(), 0u);
    }
}

TEST(XStr, FindAndCompare)
{
    XStr abc(u"abc");
    // An empty search text is found at the start position itself, provided that lies within the
    // text; position 4 is past "abc" and gives 0.
    EXPECT_EQ(abc.Find(u"", 1), 1);
    EXPECT_EQ(abc.Find(u"", 4), 0);
    EXPECT_EQ(abc.Find(u"c", 0), 0);
    EXPECT_EQ(abc.Find(u"bc", 1), 2);
    EXPECT_EQ(abc.Find(u"BC", 1), 0);
    EXPECT_EQ(abc.Find(u"BC", 1, true), 2);
    EXPECT_EQ(abc.Find(u"b", 3), 0);
    EXPECT_EQ(abc.FindChar(u'c', 1), 3);
    EXPECT_EQ(abc.FindChar(u'c', 0), 0);

    // The empty text is not symmetrical: a non-empty string doesn't start with it but does end
    // with it.
    EXPECT_FALSE(abc.StartsWith(u""));
    EXPECT_TRUE(XStr().StartsWith(u""));
    EXPECT_TRUE(abc.StartsWith(u"AB", true));
    EXPECT_FALSE(abc.StartsWith(u"AB"));
    EXPECT_TRUE(abc.EndsWith(u""));
    EXPECT_TRUE(abc.EndsWith(u"bc"));
    EXPECT_FALSE(abc.EndsWith(u"xabc"));
    EXPECT_FALSE(abc.Equals(nullptr));
    EXPECT_TRUE(EqualsNoCase(u"MiXed", u"mixED"));
    EXPECT_FALSE(EqualsNoCase(u"a", nullptr));
    EXPECT_FALSE(EqualsNoCase(u"\u00e4", u"\u00c4")) << "only ASCII letters fold";

    // A count of 0 compares the whole texts, and a positive count only that many units, so "abc"
    // and "abd" match for 2. With -1 the second text's length is the limit: "abcd" matches "abc",
    // but "ab" still sorts before it. Units compare as unsigned, which puts U+FFFF above 'a'.
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int count;
        bool nocase;
        int expected;
    } const cases[] = {
        {u"ab", u"abc", -1, false, -1},  {u"abcd", u"abc", -1, false, 0}, {u"abcd", u"abc", 0, false, 1},
        {u"abc", nullptr, 0, false, 1},  {u"ABC", u"abc", 0, true, 0},    {u"ABC", u"abc", 0, false, -1},
        {u"\uffff", u"a", 0, false, 1},  {u"", u"", 0, false, 0},         {u"abc", u"abd", 2, false, 0},
        {u"_", u"a", 0, true, -1}, // '_' sorts before 'a' once 'A' folds down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.a) + " vs " + (c.b ? Utf8(c.b) : "null"));
        EXPECT_EQ(CompareText(c.a, c.b, c.count, c.nocase), c.expected);
    }
    EXPECT_TRUE(XStr(u"ab") != XStr(u"abc"));
    EXPECT_TRUE(XStr(u"ab") == XStr(u"ab"));
}

TEST(XStr, LenientNumberParsing)
{
    // Leading blanks are skipped, but a tab is not, and one sign is allowed. Digits are read up to
    // the first other character, so "-12x" gives -12 and "--7" gives 0. One above the largest
    // value comes out as the smallest instead of being clamped.
    struct Case {
        const char16_t* text;
        int64_t expected;
    } const cases[] = {
        {u"  -12x", -12},
        {u"+7", 7},
        {u"--7", 0},
        {u"", 0},
        {u"\t5", 0},
        {u"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {u"9223372036854775808", std::numeric_limits<int64_t>::min()},
        {u"-9223372036854775808", std::numeric_limits<int64_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.text));
        EXPECT_EQ(ParseInt64(XStr(c.text)), c.expected);
        EXPECT_EQ(XStr(c.text).ToInt64(), c.expected);
    }
    // The unsigned reader takes no sign, so it stops at '-' with 0.
    EXPECT_EQ(XStr(u"-5").ToUInt64(), 0u);
    EXPECT_EQ(XStr(u" 18446744073709551615").ToUInt64(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ParseHex(u"1f"), 31u);
    // There is no prefix handling: reading stops at the 'x' after a single zero digit.
    EXPECT_EQ(ParseHex(u"0x1F"), 0u);
    EXPECT_EQ(ParseHex(u" 1"), 0u);
    EXPECT_EQ(XStr(u"FFz").HexToUInt64(), 255u);
}

TEST(XStr, NumberTexts)
{
    // The smallest value has no positive counterpart in 64 bits, so negating it as a signed number
    // would overflow.
    EXPECT_EQ(Utf8(XStr::FromInt64(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(Utf8(XStr::FromInt64(0)), "0");
    EXPECT_EQ(Utf8(XStr::FromInt64(-120)), "-120");
    EXPECT_EQ(Utf8(XStr(int32_t{-5})), "-5");
    EXPECT_EQ(Utf8(XStr::FromUInt64(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    // The second argument is the exact digit count. Too few digits keep the low end, so 0xABC
    // becomes "BC"; zero digits give empty text; more than sixteen, all that 64 bits can fill, are
    // padded with zeros.
    EXPECT_EQ(Utf8(XStr::FromHex(0xABC, 2)), "BC");
    EXPECT_EQ(Utf8(XStr::FromHex(5, 4)), "0005");
    EXPECT_EQ(Utf8(XStr::FromHex(5, 0)), "");
    EXPECT_EQ(Utf8(XStr::FromHex(0xFF, 18)), "0000000000000000FF");
    const uint8_t bytes[16] = {0x00, 0x01, 0xAB, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0};
    EXPECT_EQ(Utf8(XStr::HexFrom16Bytes(bytes)), "0001ABFF102030405060708090A0B0C0");
}

TEST(XStr, FixedPointText)
{
    // Values are rounded, so 0.999 becomes "1.00", while the exact tie -0.25 goes to "-0.2".
    // Without keepZeros, trailing zeros and a bare point go, but the zero of "10" must stay. With
    // keepZeros and no decimals the point remains, as in "5.". Negative zero loses its sign.
    struct Case {
        double x;
        int decimals;
        bool keepZeros;
        const char* expected;
    } const cases[] = {
        {3.14159, 2, false, "3.14"}, {0.5, 3, true, "0.500"},  {0.5, 3, false, "0.5"}, {2, 2, false, "2"},
        {0.999, 2, true, "1.00"},    {-0.25, 1, true, "-0.2"}, {5, 0, true, "5."},    {0, 0, false, "0"},
        {-0.0, 2, true, "0.00"},     {10, 0, false, "10"},     {1e20, 0, false, "100000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Utf8(XStr::FromDouble(c.x, c.decimals, c.keepZeros)), c.expected);
    }
}

TEST(XStr, DecimalTextToDouble)
{
    // Junk after the point has its own rules: "1.2x" gives 1 and "1.x5" gives 1.5, and "+-2.5" is
    // accepted as -2.5. Using strtod instead would change these results.
    struct Case {
        const char16_t* text;
        double expected;
    } const cases[] = {
        {u"12.5", 12.5}, {u"  7", 7}, {u"3 4", 3},    {u"-0.25", -0.25}, {u"1.2x", 1},
        {u"1.x5", 1.5},  {u"abc", 0}, {u"+-2.5", -2.5}, {u"0.125", 0.125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.text));
        EXPECT_DOUBLE_EQ(XStr::ToDouble(c.text), c.expected);
    }
    double negativeZero = XStr::ToDouble(u"-");
    EXPECT_EQ(negativeZero, 0.0);
    // Negative zero compares equal to 0.0, so only the sign bit can tell that the lone '-' was
    // applied.
    EXPECT_TRUE(std::signbit(negativeZero));
}

TEST(XStr, EightBitConversions)
{
    // Non-BMP character (U+1F3B5), a lone surrogate and a file-name byte that
    // is not UTF-8.
    XStr music(u"note \U0001F3B5");
    // The surrogate pair is joined into one character of four bytes, not converted half by half.
    EXPECT_STREQ(music.GetUtf8(), "note \xF0\x9F\x8E\xB5");
    EXPECT_STREQ(music.GetAnsi(), "note \xF0\x9F\x8E\xB5");

    // The flag says the bytes are meant as UTF-8. An invalid byte is stored as 0xDC00 plus its
    // value, here 0xDCE9, so that GetUtf8 can give back the same byte.
    XStr latin("caf\xE9", true); // invalid UTF-8 keeps its byte
    EXPECT_EQ(latin.CharAt(4), 0xDCE9);
    EXPECT_STREQ(latin.GetUtf8(), "caf\xE9");

    // Without the flag the input is tried as UTF-8 first; 0xE9 followed by a blank fails that, so
    // the whole text is read as Windows-1252.
    XStr ansi("caf\xE9 \x80", false); // not UTF-8, so Windows-1252
    EXPECT_EQ(Utf8(ansi), "café €");
    XStr ansiUtf8("caf\xC3\xA9", false); // valid UTF-8 stays UTF-8
    EXPECT_EQ(Utf8(ansiUtf8), "café");

    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // The literal is split because 'b' is a hex digit and would otherwise extend the escape. The
    // three bytes before it are U+FFFD, which replaces the unpaired surrogate.
    EXPECT_STREQ(XStr(lone).GetUtf8(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(XStr(static_cast<const char*>(nullptr), true).GetLength(), 0);
}

TEST(XStr, ConvertedBufferIsReusedWhileItsSizeStays)
{
    XStr s(u"abc");
    const char* first = s.GetUtf8();
    // Same converted size, so the block is reused and overwritten. A pointer from an earlier
    // GetUtf8 call therefore shows the new text; callers must not keep it as a snapshot.
    s.Set(u"xyz", 0);

    const char* second = s.GetUtf8();

    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "xyz");
}

TEST(XStr, ProgramFilePathNamesThisTestProgram)
{
    XStr path = GetProgramFilePath();

    EXPECT_TRUE(path.StartsWith(u"/"));
    // Tied to the name of the built test program; renaming that target means changing this text.
    EXPECT_TRUE(path.EndsWith(u"/foundation_core_tests")) << Utf8(path);
}

TEST(XByteBlock, ReallocatesOnlyWhenTheSizeChanges)
{
    XByteBlock block;
    block.ReallocateBlock(16);
    uint8_t* data = block.data;
    std::memset(data, 7, 16);

    block.ReallocateBlock(16);
    EXPECT_EQ(block.data, data);

    block.ReallocateBlock(32);
    EXPECT_EQ(block.size, 32u);
    // Size zero leaves a null pointer, not an empty allocation.
    block.ReallocateBlock(0);
    EXPECT_EQ(block.data, nullptr);
}

} // namespace

TEST(Utf16ToUtf8, EveryKindOfUnit)
{
    struct Case {
        std::u16string text;
        std::string utf8;
    };
    // Units take one byte up to 0x7F, two up to 0x7FF and three above that; a valid surrogate pair
    // takes four. A lone unit from 0xDC80 to 0xDCFF turns back into the single byte in its low
    // eight bits. Other unpaired surrogates become U+FFFD one by one, so a pair in the wrong order
    // gives two of them, and the unit after a lone high surrogate is still written.
    const Case cases[] = {
        {u"", ""},
        {u"plain ASCII \x7F", "plain ASCII \x7F"},
        {u"\u00E9\u07FF", "\xC3\xA9\xDF\xBF"},
        {u"\u0800\u20AC\uFFFF", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        {u"\U0001F3B5\U0010FFFF", "\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF"},
        // A byte kept from a file name that was not UTF-8.
        {std::u16string{u'a', 0xDC80, 0xDCFF}, "a\x80\xFF"},
        // Surrogates that make no pair.
        {std::u16string{0xD800}, "\xEF\xBF\xBD"},
        {std::u16string{0xDBFF, u'x'}, "\xEF\xBF\xBDx"},
        {std::u16string{0xDC00, 0xDC7F}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(c.utf8, Utf16ToUtf8(c.text));
    }
}
