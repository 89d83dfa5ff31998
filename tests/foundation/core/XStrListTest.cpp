/*
 * Checks the string containers and the ordering rules they sort by: XStrList with its splitting,
 * joining, searching and tag handling, XStringPool with its buffer growth, and XNamedList with its
 * current row. ListOf builds a list from literals and Items copies one back out, so a whole list
 * is compared in one step. Sorting in natural order rests on CompareNatural, whose results in turn
 * depend on the folding that FoldAccentToAscii defines. These parts are therefore tested
 * separately, and a change to the fold table can shift results in the comparison and sort tests
 * too.
 */
#include "foundation/core/XNamedList.h"
#include "foundation/core/XStrList.h"
#include "foundation/core/XStringPool.h"
#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::Items;
using testsupport::ListOf;
using testsupport::Narrow;

namespace {

TEST(XStrList, SplitFollowsTheSeparatorRules)
{
    // Each separator found adds one item, so "a," gives "a" and an empty item, and a lone ","
    // gives two empty ones. Empty text is the exception and gives no item at all. A null or empty
    // separator also gives nothing rather than the whole text, and the separator is matched with
    // case.
    struct Case {
        const char16_t* text;
        const char16_t* sep;
        std::vector<std::u16string> expected;
    } const cases[] = {
        {u"a,b", u",", {u"a", u"b"}},
        {u"a,,b", u",", {u"a", u"", u"b"}},
        {u",a", u",", {u"", u"a"}},
        {u"a,", u",", {u"a", u""}},
        {u"abc", u",", {u"abc"}},
        {u"", u",", {}},
        {u",", u",", {u"", u""}},
        {u"a::b::", u"::", {u"a", u"b", u""}},
        {u"aXb", u"x", {u"aXb"}},
        {nullptr, u",", {}},
        {u"a,b", nullptr, {}},
        {u"a,b", u"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? Narrow(c.text) : "null");
        XStrList list;

        list.Split(c.text, c.sep);

        EXPECT_EQ(Items(list), c.expected);
    }
}

TEST(XStrList, SplitAppendsWithoutClearing)
{
    // This constructor splits its text as well; the later Split then adds behind the item "x".
    XStrList list(u"x", u",");

    list.Split(u"y,z", u",");

    EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"x", u"y", u"z"}));
}

TEST(XStrList, SplitLinesOverCarriageReturnAndLineFeedMixes)
{
    // A CR ends a line and swallows the LFs right after it; an LF elsewhere is ordinary text. In
    // the mixed case "three\n" keeps its LF because the CR comes after it, the next CR ends an
    // empty line and takes the LF behind it, and "four" counts although nothing ends it. A final
    // CR adds no empty item, unlike a final separator in Split.
    struct Case {
        const char* name;
        const char16_t* text;
        std::vector<std::u16string> expected;
    } const cases[] = {
        {"CR LF endings", u"a\r\nb\r\n", {u"a", u"b"}},
        {"two CRs give an empty line", u"a\r\rb", {u"a", u"", u"b"}},
        {"lone LF stays in the line", u"a\nb", {u"a\nb"}},
        {"LF before CR stays", u"a\n\rb", {u"a\n", u"b"}},
        {"many LFs after a CR are skipped", u"a\r\n\n\nb", {u"a", u"b"}},
        {"CR only endings", u"a\rb\r", {u"a", u"b"}},
        {"no line end", u"abc", {u"abc"}},
        {"empty text", u"", {}},
        {"null text", nullptr, {}},
        {"only CR", u"\r", {u""}},
        {"leading CR LF", u"\r\nx", {u"", u"x"}},
        {"mixed", u"one\r\ntwo\rthree\n\r\r\nfour", {u"one", u"two", u"three\n", u"", u"four"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The leftover item proves that SplitLines replaces the list's content, whereas Split
        // appends.
        XStrList list = ListOf({u"old"});

        SplitLines(c.text, list);

        EXPECT_EQ(Items(list), c.expected);
        for (int64_t i = 0; i < list.GetCount(); ++i)
            EXPECT_EQ(list.At(i).GetTag(), 0u);
    }
}

TEST(XStrList, JoinPutsTheSeparatorBetweenNeighbours)
{
    // An empty item still gets its separators, hence "a;;b". A null separator is not treated as an
    // empty one: the result is empty text, not "ab".
    struct Case {
        const char* name;
        std::vector<const char16_t*> items;
        const char16_t* sep;
        std::u16string expected;
    } const cases[] = {
        {"empty list", {}, u";", u""},
        {"empty middle item", {u"a", u"", u"b"}, u";", u"a;;b"},
        {"one item", {u"a"}, u", ", u"a"},
        {"long separator", {u"a", u"b"}, u" - ", u"a - b"},
        {"null separator", {u"a", u"b"}, nullptr, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XStrList list;
        for (const char16_t* t : c.items)
            list.Add(t);

        const XStr joined = list.Join(c.sep);

        EXPECT_EQ(std::u16string(joined.View()), c.expected);
    }
}

TEST(XStrList, ContainsFoldsAsciiOnlyWhenAsked)
{
    const XStrList list = ListOf({u"abc", u"\u00e9t\u00e9"});

    EXPECT_TRUE(list.Contains(u"ABC", true));
    EXPECT_FALSE(list.Contains(u"ABC", false));
    EXPECT_TRUE(list.Contains(u"abc", false));
    EXPECT_FALSE(list.Contains(u"\u00c9T\u00c9", true)); // only A-Z fold
    EXPECT_FALSE(list.Contains(nullptr, true));
}

TEST(XStrList, RemoveAllDeletesExactMatches)
{
    // The match is case-sensitive, so "X" stays, and the order of the remaining items is kept.
    XStrList list = ListOf({u"x", u"y", u"x", u"X"});

    const int64_t removed = list.RemoveAll(u"x");

    EXPECT_EQ(removed, 2);
    EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"y", u"X"}));
    EXPECT_EQ(list.RemoveAll(nullptr), 0);
}

TEST(XStrList, AddInsertRemoveAndTags)
{
    XStrList list;
    list.Add(u"b", 7);
    // Null text still adds an item, an empty one; it sits at index 2 once "a" is inserted in
    // front.
    list.Add(nullptr, 8);
    list.InsertAt(0, u"a");
    // An index outside the list, whether negative or too large, makes InsertAt append.
    list.InsertAt(-1, u"end");
    list.InsertAt(99, u"later");

    // The list now holds five items, so 5 and -1 are both outside and remove nothing; unlike
    // InsertAt, RemoveAt doesn't redirect a bad index. Index 2 then removes the empty item.
    list.RemoveAt(5);
    list.RemoveAt(-1);
    list.RemoveAt(2);

    EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"a", u"b", u"end", u"later"}));
    EXPECT_EQ(list.At(0).GetTag(), 0u);
    EXPECT_EQ(list.At(1).GetTag(), 7u);
}

TEST(XStrList, AddMoveTakesTextAndTag)
{
    XStrList list;
    XStr s(u"moved");
    s.SetTag(42);

    // The source gives up its tag along with its text and stays usable as an empty string.
    list.AddMove(s);

    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.GetTag(), 0u);
    EXPECT_EQ(list.At(0).View(), u"moved");
    EXPECT_EQ(list.At(0).GetTag(), 42u);
}

TEST(XStrList, CopyAddAllAndTakeAllKeepTags)
{
    XStrList source;
    source.Add(u"one", 1);
    source.Add(u"two", 2);

    // The copy must come first, because TakeAll leaves the source empty.
    XStrList copy(source);
    XStrList target = ListOf({u"zero"});
    target.TakeAll(source);
    // Adding a list to itself must stop at the count it had at the start, two here, or it would
    // chase its own new items.
    copy.AddAll(copy);

    EXPECT_EQ(source.GetCount(), 0);
    EXPECT_EQ(Items(target), (std::vector<std::u16string>{u"zero", u"one", u"two"}));
    EXPECT_EQ(target.At(2).GetTag(), 2u);
    EXPECT_EQ(Items(copy), (std::vector<std::u16string>{u"one", u"two", u"one", u"two"}));
    EXPECT_EQ(copy.At(3).GetTag(), 2u);
}

TEST(XStrList, ClearEmptiesAndTheListIsUsableAgain)
{
    XStrList list;
    for (int i = 0; i < 40; ++i)
        list.Add(u"item");

    list.Clear();
    list.Add(u"again");

    EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"again"}));
}

TEST(XStrList, SortInCodeUnitAndCaseInsensitiveOrder)
{
    struct Case {
        const char* name;
        bool nocase;
        std::vector<std::u16string> expected;
    } const cases[] = {
        {"code units", false, {u"B", u"Ba", u"a", u"b", u"\u00e9"}},
        {"ASCII case folded", true, {u"a", u"b", u"B", u"Ba", u"\u00e9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // U+00E9 lies above the ASCII range and isn't folded by this sort, so it comes last in
        // both orders.
        XStrList list = ListOf({u"\u00e9", u"b", u"Ba", u"a", u"B"});

        list.Sort(c.nocase);

        auto items = Items(list);
        if (c.nocase) {
            // 'b' and 'B' fold alike; the sort is not stable, so either comes first.
            ASSERT_EQ(items.size(), 5u);
            EXPECT_EQ(items[0], u"a");
            EXPECT_TRUE((items[1] == u"b" && items[2] == u"B") || (items[1] == u"B" && items[2] == u"b"));
            EXPECT_EQ(items[3], u"Ba");
            EXPECT_EQ(items[4], u"\u00e9");
        } else {
            EXPECT_EQ(items, c.expected);
        }
    }
}

TEST(CompareNatural, FollowsTheNaturalOrder)
{
    // Digit runs compare by value without leading zeros, so "a01" equals "a1". Other units compare
    // with case and accents folded; if the folded units match but the raw ones differ, the raw
    // ones decide at that spot and later text is ignored. Thus "Ab" sorts before "aa", since 'A'
    // is below 'a', although 'b' is above 'a'. Case is folded to lower case, which puts "Z" after
    // "_".
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int expected;
    } const cases[] = {
        {u"track2", u"track10", -1},
        {u"track10", u"track2", 1},
        {u"a01", u"a1", 0},
        {u"007", u"7", 0},
        {u"Ab", u"aa", -1},
        {u"e", u"\u00e9", -1},
        {u"\u00c9a", u"eb", 1},
        {u"", u"a", -1},
        {u"a", u"", 1},
        {u"", u"", 0},
        {u"a1b", u"a01c", -1},
        {u"abc", u"abc", 0},
        {u"ABC", u"abc", -1},
        {u"9", u"a", -1},
        {u"Z", u"_", 1},
        {u"[", u"\u00df", -1},        // punctuation below '_' before an unfolded letter
        {u"\u00df", u"`", -1},        // unfolded letters sort as '_', before '`'
        {u"\u00df", u"a", -1},
        {u"\u00e9te", u"ete", 1},     // accent breaks the tie at the first difference
        {u"\u00e9tb", u"eta", 1},     // raw unit decides at once: 'é' > 'e'
        {u"\u00e8", u"\u00e9", -1},
        {u"\u00c5ngstr\u00f6m", u"Angstrom", 1},
        {u"Angstrom", u"\u00e5ngstr\u00f6m", -1},
        {u"disc 2 track 9", u"disc 2 track 10", -1},
        {u"disc 10", u"disc 9 track 99", 1},
        {u"18446744073709551616", u"18446744073709551615", 1}, // runs longer than 64 bits
        {u"x99999999999999999999999", u"x100000000000000000000000", -1},
        {u"a", u"a0", -1},
        // Two characters that both fold to '_' are ordered by their raw
        // UTF-16 units, with no further case or accent folding.
        {u"\u00c6", u"\u00df", -1},          // AE before sharp s (U+00C6 < U+00DF)
        {u"\u03a9", u"\u03b1", -1},          // Omega before alpha (U+03A9 < U+03B1)
        {u"\u03b1", u"\u0392", 1},           // alpha after Beta (U+03B1 > U+0392)
        {u"\u0391", u"\u03b1", -1},          // Alpha before alpha
        {u"\u03ac", u"\u03b2", -1},          // alpha with tonos before beta
        {u"\u0416", u"\u0436z", -1},         // Zhe and zhe: raw unit decides at once
        {u"\U00010400", u"\U00010429", -1},  // surrogate pairs: the low units decide
        {u"\U00010428", u"\U00010401", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.a) + " vs " + Narrow(c.b));

        EXPECT_EQ(CompareNatural(c.a, c.b), c.expected);
        // Swapping the arguments must flip the sign; a sort relies on that.
        EXPECT_EQ(CompareNatural(c.b, c.a), -c.expected);
    }
}

TEST(CompareNatural, NullCountsAsEmpty)
{
    EXPECT_EQ(CompareNatural(nullptr, u""), 0);
    EXPECT_EQ(CompareNatural(nullptr, u"a"), -1);
}

TEST(XStrList, SortNaturalOrdersTitles)
{
    XStrList list = ListOf({u"Track 10", u"track 2", u"\u00c9t\u00e9", u"Track 1", u"ete", u"10 Years", u"9 Lives",
                            u"\u00c6on", u"Zebra", u"eta"});

    // Numbers lead, with 9 before 10. U+00C6 folds to '_', which lies between the digits and the
    // lower-case letters. "eta" and "ete" part at their third letter, but the title starting with
    // U+00C9 comes after both because its first raw unit is above 'e'.
    list.SortNatural();

    // Case and accents only break ties at the first differing unit: 'Track 10'
    // sorts before 'track 2' because 'T' is below 't'.
    EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"9 Lives", u"10 Years", u"\u00c6on", u"eta", u"ete",
                                                       u"\u00c9t\u00e9", u"Track 1", u"Track 10", u"track 2",
                                                       u"Zebra"}));
}

TEST(FoldAccentToAscii, FoldsTheTableAndNothingElse)
{
    // Units below 128 pass through unchanged. Above that, letters in the table become their base
    // letter in the same case, and the rest become '_', including some accented Latin letters such
    // as U+00FF and U+0124.
    struct Case {
        char16_t c;
        char16_t expected;
    } const cases[] = {
        {u'\u00e9', u'e'}, {u'\u00f0', u'o'}, {u'\u00df', u'_'}, {u'\u00c6', u'_'}, {u'z', u'z'},
        {u'\u00c0', u'A'}, {u'\u00c5', u'A'}, {u'\u0130', u'I'}, {u'\u0131', u'i'}, {u'\u0149', u'n'},
        {u'\u017e', u'z'}, {u'\u017f', u'_'}, {u'\u00ff', u'_'}, {u'\u0152', u'_'}, {u'\u0124', u'_'},
        {u'\u00d7', u'_'}, {u'\u00f7', u'_'}, {u'\u03b1', u'_'}, {u'\u007f', u'\u007f'}, {u'\u0000', u'\u0000'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.c));

        EXPECT_EQ(FoldAccentToAscii(c.c), c.expected);
    }
}

TEST(FoldAccentToAscii, TableHoldsOneHundredSeventyThreeLetters)
{
    int folded = 0;
    // The counter is wider than char16_t on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would never end.
    for (uint32_t c = 128; c <= 0xFFFF; ++c) {
        const char16_t f = FoldAccentToAscii(static_cast<char16_t>(c));
        if (f != u'_') {
            ++folded;
            EXPECT_TRUE((f >= u'A' && f <= u'Z') || (f >= u'a' && f <= u'z')) << c;
        }
    }

    EXPECT_EQ(folded, 173);
}

TEST(XStringPool, GrowsByPowersOfTwoFrom1024Units)
{
    XStringPool pool;

    pool.Add(u"abc");

    EXPECT_EQ(pool.GetCapacity(), 1024);
    // Three letters and their terminator.
    EXPECT_EQ(pool.GetUsed(), 4);

    std::u16string longText(3000, u'x');
    pool.Add(longText.c_str());

    // The pool needs 4 + 3001 = 3005 units; doubling from 1024 passes 2048 and stops at 4096.
    EXPECT_EQ(pool.GetCapacity(), 4096);
    EXPECT_EQ(pool.GetUsed(), 3005);
    EXPECT_EQ(std::u16string(pool.Get(0)), u"abc");
    EXPECT_EQ(std::u16string(pool.Get(1)), longText);
}

TEST(XStringPool, FirstTextLongerThanTheStartSize)
{
    XStringPool pool;
    // With its terminator the text takes 2049 units, one too many for 2048, so the capacity goes
    // to 4096.
    std::u16string longText(2048, u'y');

    pool.Add(longText.c_str());

    EXPECT_EQ(pool.GetCapacity(), 4096);
}

TEST(XStringPool, CompactShrinksAndClearForgets)
{
    XStringPool pool;
    pool.Add(u"one");
    pool.Add(nullptr);
    pool.Add(u"three");

    pool.Compact();

    // 4 for "one", 1 for the null text stored as empty, and 6 for "three", terminators included.
    EXPECT_EQ(pool.GetCapacity(), 11);
    EXPECT_EQ(pool.GetCount(), 3);
    EXPECT_EQ(std::u16string(pool.Get(1)), u"");
    EXPECT_EQ(std::u16string(pool.Get(2)), u"three");

    pool.Clear();
    // With nothing stored, Compact brings the capacity down to zero instead of keeping a starting
    // block.
    pool.Compact();

    EXPECT_EQ(pool.GetCount(), 0);
    EXPECT_EQ(pool.GetCapacity(), 0);
}

TEST(XNamedList, SelectNoIdentificationFindsTheFallbackRow)
{
    XNamedList table;
    table.AddRow(u"Some TV").Add(u"opt=1");
    // The name identifies the row and isn't one of its items, so At(0) is "opt=2".
    table.AddRow(u"{no-identification}").Add(u"opt=2");

    XStrList* row = table.SelectNoIdentification();

    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row, table.GetCurrent());
    EXPECT_EQ(row->At(0).View(), u"opt=2");
}

TEST(XNamedList, WithoutTheFallbackNoRowIsCurrent)
{
    XNamedList table;
    // The name differs only in case, which must not match.
    table.AddRow(u"{No-Identification}");
    // A row is made current first, so the test shows that a failed lookup clears the selection
    // instead of leaving the old one.
    table.SelectRow(0);

    XStrList* row = table.SelectNoIdentification();

    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(table.GetCurrent(), nullptr);
}

TEST(XNamedList, ClearDropsRowsAndTheCurrentRow)
{
    XNamedList table;
    table.AddRow(u"{no-identification}").Add(u"x");
    table.SelectNoIdentification();

    // The current row belongs to the table, so keeping its pointer after Clear would leave it
    // pointing at a dropped row.
    table.Clear();

    EXPECT_EQ(table.GetCount(), 0);
    EXPECT_EQ(table.GetCurrent(), nullptr);
}

} // namespace
