/*
 * Pins down how text is folded for searching, from single code points up to containment in a
 * longer text. Folding runs one way: MatchPrefix may loosen the text to plainer letters but takes
 * the search side as given, so a typed search is first reduced with PlainForm. Most tests walk a
 * table of cases in one loop, with SCOPED_TRACE naming the row that failed. They all read the one
 * shared XTextFold instance, and the last test asks for it from several threads at once.
 */
#include "foundation/formats/XTextFold.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Pads to four hex digits, so 0xE9 gives U+00E9. A 32-bit value needs at most eight digits, which
// with the prefix and terminator still fits the 16-byte buffer.
std::string Hex(uint32_t c)
{
    char buffer[16];
    snprintf(buffer, sizeof buffer, "U+%04X", c);
    return buffer;
}

TEST(XTextFold, FoldSetsFromTransliterationAndLowerCase)
{
    struct Case {
        uint32_t c;
        // Order counts, because whole vectors are compared: the ASCII character, its small letter,
        // then the character's own lower case. É gives E, e, é, while İ stops at I, i because its
        // own lower case is already i. No set lists the character it belongs to.
        std::vector<uint32_t> expected; // empty: no fold set
    } const cases[] = {
        {0x00C9, {'E', 'e', 0x00E9}}, // É
        {0x00E9, {'e'}},              // é
        {'A', {'a'}},
        {'a', {}},
        {'z', {}},
        {'0', {}},
        {0x00C6, {'A', 'a', 0x00E6}}, // Æ
        {0x00E6, {'a'}},              // æ
        {0x00DF, {}},                 // ß has no single-letter fold
        {0xFF21, {'A', 'a', 0xFF41}}, // fullwidth A
        {0xFF41, {'a'}},              // fullwidth a
        {0xFF01, {'!'}},
        {0xFF5E, {'~'}},
        {0xFF1F, {}}, // fullwidth '?' is not in the table
        {0x00A0, {' '}},
        {0x2002, {' '}},
        {0x2014, {'-'}},
        {0x2019, {'\''}},
        {0x201E, {'"'}},
        {0x2026, {'.'}},
        {0x2122, {'T'}},
        {0x00B2, {'2'}},
        {0x00AA, {'a'}},
        {0x0100, {'A', 'a', 0x0101}}, // alternating rows: capital first
        {0x0101, {'a'}},
        {0x0130, {'I', 'i'}},         // İ lower-cases to plain i
        {0x0131, {'i'}},              // dotless ı
        {0x0141, {'L', 'l', 0x0142}}, // Ł
        {0x0178, {'Y', 'y', 0x00FF}}, // Ÿ lower-cases to ÿ
        {0x01D5, {'U', 'u', 0x01D6}},
        {0x01DC, {'u'}},
        {0x01F0, {'j'}},
        {0x0300, {'`'}},
        {0x0332, {'_'}},
        {0x0391, {0x03B1}}, // Greek Alpha: lower-case only
        {0x0410, {0x0430}}, // Cyrillic A
        {0x0401, {0x0451}}, // Cyrillic Yo
        {0x1E9E, {0x00DF}}, // capital sharp s lower-cases to ß
        {0x212A, {'k'}},    // Kelvin sign
        {0xD800, {}},
    };
    const XTextFold& fold = XTextFold::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.c));

        const std::vector<uint32_t>* set = fold.FindEquivalents(c.c);

        // A character without folds yields a null pointer rather than an empty vector, so a caller
        // has to test the pointer before reading the set.
        if (c.expected.empty()) {
            EXPECT_EQ(set, nullptr);
        } else {
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(*set, c.expected);
        }
    }
}

TEST(XTextFold, EquivalenceAndTwoLetterExpansions)
{
    const XTextFold& fold = XTextFold::Instance();

    EXPECT_TRUE(fold.AreEquivalent('x', 'x'));
    // The first argument is looked up among the folds of the second: e is in the set of É, but é
    // and É are not in any set of e.
    EXPECT_TRUE(fold.AreEquivalent('e', 0x00C9));
    EXPECT_FALSE(fold.AreEquivalent(0x00C9, 'e')); // one way only
    EXPECT_FALSE(fold.AreEquivalent('A', 'a'));
    // The expansion keeps the case of its source, so Æ gives AE and æ gives ae. Characters without
    // one give null, which EXPECT_STREQ would report as a mismatch instead of reading it.
    EXPECT_STREQ(fold.FindFold(0x00C6), "AE");
    EXPECT_STREQ(fold.FindFold(0x00DF), "ss");
    EXPECT_STREQ(fold.FindFold(0x00E6), "ae");
    EXPECT_EQ(fold.FindFold('a'), nullptr);
    EXPECT_EQ(fold.FindFold(0x0152), nullptr);
}

TEST(XTextFold, MatchPrefix)
{
    struct Case {
        const char* name;
        std::u16string text;
        std::u16string prefix;
        // Counted in UTF-16 units of the text, not of the prefix. Straße against strasse gives 6
        // although the prefix has 7 letters, because ß uses up two of them; a surrogate pair
        // counts as 2.
        int matchedUnits; // -1: no match
    } const cases[] = {
        {"sharp s expands", u"Straße", u"strasse", 6},
        {"sharp s itself", u"Straße", u"straße", 6},
        {"sharp s is not SS", u"ß", u"SS", -1},
        {"capital AE to aeon", u"ÆON", u"aeon", 3},
        {"capital AE to AEON", u"ÆON", u"AEON", 3},
        {"capital AE as one letter", u"ÆON", u"aon", 3},
        {"small ae to ae", u"æther", u"ae", 1},
        {"small ae not to AE", u"æther", u"AE", -1},
        {"accent folds", u"Café", u"cafe", 4},
        {"capital kept in prefix", u"Café", u"Cafe", 4},
        {"plain text does not match accent", u"cafe", u"Café", -1},
        {"capital text does not match", u"cafe", u"CAFE", -1},
        {"prefix of a longer text", u"Café del Mar", u"cafe d", 6},
        {"empty prefix", u"anything", u"", 0},
        {"empty prefix on empty text", u"", u"", 0},
        {"prefix longer than text", u"ab", u"abc", -1},
        {"no-break space is a blank", u"a\u00A0b", u"a b", 3},
        {"en space is a blank", u"a\u2002b", u"a b", 3},
        {"fullwidth folds", u"ＡＢ", u"ab", 2},
        {"pair matches itself", u"\U0001D11Ex", u"\U0001D11E", 2},
        {"pair against another pair", u"\U0001D11E", u"\U0001D11F", -1},
        {"pair against its units", u"\U0001D11E", u"\xD834", -1},
        {"lone high surrogate", u"\xD834x", u"\xD834x", 2},
        {"lone low surrogate", u"\xDD1E", u"\xDD1E", 1},
        {"Greek lower-cases", u"ΑΘΗΝΑ", u"αθη", 3},
        {"Cyrillic lower-cases", u"Москва", u"моск", 4},
        {"expansion needs both letters", u"Straße", u"strasx", -1},
        {"expansion needs its second letter in the prefix", u"Straße", u"stras", -1},
    };
    const XTextFold& fold = XTextFold::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        // The result points into the text just past the matched part. An empty prefix therefore
        // returns the start of the text, a match of 0 units, which must stay distinct from null
        // for no match.
        const char16_t* end = fold.MatchPrefix(c.text.c_str(), c.prefix.c_str());

        if (c.matchedUnits < 0) {
            EXPECT_EQ(end, nullptr);
        } else {
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(end - c.text.c_str(), c.matchedUnits);
        }
    }
}

// Each character takes its plain letters only where the result is a letter: ™ and ² stay as they
// are, although their fold sets hold T and 2. Capital sharp s becomes ß and is not carried on to
// ss.
TEST(XTextFold, PlainFormLowerCasesAndTakesTheAsciiLetter)
{
    // In the lone surrogate row the literal is split in two because A is a hex digit and would
    // otherwise be read as part of the escape.
    struct Case {
        const char* name;
        std::u16string text;
        std::u16string plain;
    } const cases[] = {
        {"capitals", u"Love", u"love"},
        {"accents", u"BEYONCÉ Café", u"beyonce cafe"},
        {"sharp s", u"Straße", u"strasse"},
        {"capital and small ae", u"Æon æther", u"aeon aether"},
        {"stroke letters", u"Łódź Øre", u"lodz ore"},
        {"fullwidth letters", u"ＡＢ", u"ab"},
        {"Greek keeps its letters", u"ΑΘΗΝΑ", u"αθηνα"},
        {"Cyrillic keeps its letters", u"Москва", u"москва"},
        {"no letter for punctuation", u"“Hi” ™ ²", u"“hi” ™ ²"},
        {"surrogate pair kept whole", u"\U0001D11EX", u"\U0001D11Ex"},
        // Letters the fold tables do not fold stay, so that they still match
        // themselves: capital sharp s, and a capital outside the BMP.
        {"capital sharp s", u"\u1E9E", u"\u00DF"},
        {"Deseret capital", u"\U00010400", u"\U00010400"},
        {"lone surrogate kept", u"\xD834" u"A", u"\xD834" u"a"},
        {"empty", u"", u""},
    };
    const XTextFold& fold = XTextFold::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(fold.PlainForm(c.text), c.plain);
    }
}

// What the plain form is for: a search text in any spelling finds the library
// text through MatchPrefix, whichever side has the capitals and accents.
TEST(XTextFold, PlainFormMatchesBothWays)
{
    struct Case {
        std::u16string library;
        std::u16string search;
    } const cases[] = {
        {u"love", u"Love"},       {u"Love", u"LOVE"},     {u"beyonce", u"Beyoncé"}, {u"Beyoncé", u"BEYONCE"},
        {u"Strasse", u"Straße"},  {u"Straße", u"STRASSE"}, {u"AEON", u"Æon"},        {u"ÆON", u"aeon"},
        {u"ＬＯＶＥ", u"Love"},   {u"\u1E9E", u"\u1E9E"},  {u"\U00010400", u"\U00010400"},
        {u"Ω™²", u"Ω™²"},
    };
    const XTextFold& fold = XTextFold::Instance();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i);
        // Only the search side is reduced; the library text goes in untouched. Searching Æon gives
        // aeon, and the capitals of AEON then match through their own fold sets.
        const std::u16string plain = fold.PlainForm(c.search);

        const char16_t* end = fold.MatchPrefix(c.library.c_str(), plain.c_str());

        ASSERT_NE(end, nullptr);
        // Reaching the terminator shows that the whole library text was used up, not just its
        // beginning.
        EXPECT_EQ(*end, 0);
    }
}

// Containment as the search matching does it: a prefix match at every code
// point of the text, a surrogate pair counting as one.
bool Contains(const std::u16string& text, const std::u16string& search)
{
    const XTextFold& fold = XTextFold::Instance();
    const char16_t* p = text.c_str();
    for (;;) {
        // Tried before the end check, so an empty search is found even in an empty text.
        if (fold.MatchPrefix(p, search.c_str()))
            return true;
        if (*p == 0)
            return false;
        // Reading p[1] stays inside the string, since *p is not the terminator here. A high
        // surrogate at the very end sees the terminator, is no pair, and advances by one. Stepping
        // a real pair by one would start a match in its middle.
        bool pair = *p >= 0xD800 && *p <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF;
        p += pair ? 2 : 1;
    }
}

// Æ in the text takes both a and e of aenigma. The search strassen fails because the text ends
// while its n is still unmatched.
TEST(XTextFold, ContainmentBuiltOnPrefixMatches)
{
    EXPECT_TRUE(Contains(u"Le Café Ænigma", u"aenigma"));
    EXPECT_TRUE(Contains(u"Die Straße", u"strasse"));
    EXPECT_TRUE(Contains(u"x\U0001D11Eyz", u"yz"));
    EXPECT_FALSE(Contains(u"Die Straße", u"strassen"));
}

TEST(XTextFold, InstanceIsBuiltOnceForAllThreads)
{
    // Sized before the threads start and never resized, so each thread can write its own slot
    // without a lock.
    std::vector<const XTextFold*> seen(8, nullptr);
    std::vector<std::thread> threads;

    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &XTextFold::Instance(); });
    // Joining makes the written slots visible here, and a std::thread destroyed while still
    // joinable would end the process.
    for (std::thread& t : threads)
        t.join();

    for (const XTextFold* p : seen)
        EXPECT_EQ(p, &XTextFold::Instance());
}

} // namespace
