/*
 * Checks the text rules that decide which files are scanned and how names are written, mostly as
 * tables of input and expected result. The exclusion and rename tests first load a list from
 * lines, as they would stand in the user's file, and then test the loaded form or apply it to a
 * file's tags. No context or clock is needed, because the functions work only on the values passed
 * to them.
 */
#include "scanner/NameRules.h"

#include "foundation/core/XStrList.h"
#include "foundation/formats/XTagList.h"

#include "tests/scanner/ScannerTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {


// Builds a file's tags from name and value pairs. A field with several values is given as one text
// with '\r' between them.
XTagList Tags(const std::vector<std::pair<std::u16string, std::u16string>>& items)
{
    XTagList tags;
    for (const auto& [name, value] : items)
        tags.Add(name.c_str(), value.c_str());
    return tags;
}

TEST(IsSkippedName, TemporaryRecycleAndResourceForkNamesAreNeverScanned)
{
    struct Case {
        const char16_t* name;
        bool skipped;
    };
    // Only the last part of a path is looked at, unlike in IsWatchablePath. "._" must stand at its
    // start and ".tmp" or ".temp" at its end, while the recycle and system folder names must match
    // as a whole, so "@eaDir2" is kept. Case does not matter.
    const Case cases[] = {
        {u"._track.flac", true},
        {u"/music/Album/._track.flac", true},
        {u"._", true},
        {u"x._track.flac", false},
        {u".hidden.flac", false},
        {u"Track.TMP", true},
        {u"mix.temp", true},
        {u"mix.Temp", true},
        {u"mix.tmp.flac", false},
        {u"tmp", false},
        {u"@eaDir", true},
        {u"/music/@EADIR", true},
        {u"@Recycle", true},
        {u"#RECYCLE", true},
        {u"$Recycle.Bin", true},
        {u"@tmp", true},
        {u"@eaDir2", false},
        {u"@eaDir/", false}, // the last part is empty
        {u"Album", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.name).ToUtf8());
        EXPECT_EQ(c.skipped, IsSkippedName(XStr(c.name)));
    }
}

TEST(IsExcludedByRules, RulesMatchTagValuesAndNumbersAndExcludeAllTurnsThemAround)
{
    const std::vector<std::u16string> rules = {u"# spoken word stays out", u"Genre:=Spoken Word", u"[24bit]"};
    // The same rules plus [ExcludeAll], which turns the answer around: a file that matches a rule
    // is kept and the others are excluded.
    std::vector<std::u16string> keepRules = rules;
    keepRules.push_back(u"[ExcludeAll]");
    struct Case {
        const char* name;
        std::vector<std::pair<std::u16string, std::u16string>> tags;
        bool excluded;
        bool excludedWithExcludeAll;
    };
    // A value must equal the rule's value as a whole, so "Spoken Word Live" does not match, but
    // one matching value among several is enough. Missing tags and a bit depth that is not a
    // number simply match no rule, which under [ExcludeAll] means the file is excluded.
    const Case cases[] = {
        {"one of several genres matches, any case", {{u"genre", u"Rock\rSPOKEN word"}}, true, false},
        {"a 24-bit file", {{u"bits", u"24"}, {u"genre", u"Jazz"}}, true, false},
        {"neither rule", {{u"bits", u"16"}, {u"genre", u"Rock"}}, false, true},
        {"a value that only contains the rule's", {{u"genre", u"Spoken Word Live"}}, false, true},
        {"no tags at all", {}, false, true},
        {"bits not a number", {{u"BITS", u"many"}}, false, true},
    };
    // Both lists are loaded once and used for all cases, so testing a file must leave the rules as
    // they are.
    XTagList list;
    LoadExclusionList(list, LinesOf(rules));
    XTagList keepList;
    LoadExclusionList(keepList, LinesOf(keepRules));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XTagList tags = Tags(c.tags);

        EXPECT_EQ(c.excluded, IsExcludedByRules(list, tags));
        EXPECT_EQ(c.excludedWithExcludeAll, IsExcludedByRules(keepList, tags));
    }
}

TEST(IsExcludedByRules, SpecialRulesTestTheirNumbers)
{
    struct Case {
        const char16_t* rule;
        const char16_t* tag;
        const char16_t* value;
        bool excluded;
    };
    // The limits themselves are not excluded: 44100 passes [>44khz] and 48000 passes [>48khz]. The
    // first limit is therefore not a plain 44000, which 44100 would exceed.
    const Case cases[] = {
        {u"[32bit]", u"bits", u"32", true},        {u"[32bit]", u"bits", u"24", false},
        {u"[>44khz]", u"frequency", u"44100", false}, {u"[>44khz]", u"frequency", u"48000", true},
        {u"[>48khz]", u"frequency", u"48000", false}, {u"[>48KHZ]", u"frequency", u"96000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.rule).ToUtf8() + " " + XStr(c.value).ToUtf8());
        XTagList rules;
        LoadExclusionList(rules, LinesOf({c.rule}));
        XTagList tags = Tags({{c.tag, c.value}});

        EXPECT_EQ(c.excluded, IsExcludedByRules(rules, tags));
    }
}

TEST(LoadExclusionList, LinesBecomeLowerCaseRulesAndOddLinesNeverMatch)
{
    XTagList rules;

    // The comment line is dropped, so five lines give four rules. A line with two separators is
    // kept whole as a name with an empty value, as is a line with none.
    LoadExclusionList(rules, LinesOf({u"#comment", u"Artist:=The BAND", u"a:=b:=c", u"Composer", u"label:="}));

    ASSERT_EQ(4, rules.GetCount());
    EXPECT_EQ(u"artist", std::u16string(rules.At(0)->name.View()));
    EXPECT_EQ(u"the band", std::u16string(rules.At(0)->value.View()));
    EXPECT_EQ(u"a:=b:=c", std::u16string(rules.At(1)->name.View()));
    EXPECT_EQ(u"", std::u16string(rules.At(1)->value.View()));
    EXPECT_EQ(u"composer", std::u16string(rules.At(2)->name.View()));
    EXPECT_EQ(u"label", std::u16string(rules.At(3)->name.View()));
    // The tags carry the names of the odd rules with empty values, so a plain comparison of name
    // and value would match them. The artist differs from "the band", so nothing excludes this
    // file.
    XTagList tags = Tags({{u"a:=b:=c", u""}, {u"composer", u""}, {u"label", u""}, {u"artist", u"Someone"}});
    EXPECT_FALSE(IsExcludedByRules(rules, tags));
    // Without any rules nothing is excluded, whatever the tags are.
    XTagList none;
    XTagList anyTags = Tags({{u"genre", u"Rock"}});
    EXPECT_FALSE(IsExcludedByRules(none, anyTags));
}

TEST(LoadRenameList, KindsGoToTheirMapsAndTheFirstLineWins)
{
    RenameLists renames;

    // The searched text is stored in lower case, so "BEATLES" has the same key as "Beatles" and
    // its later line is ignored. The replacement keeps its case. The display lines, and the artist
    // lines with too many or too few pieces, must not disturb the maps checked below.
    LoadRenameList(renames, LinesOf({u"# comment:=a:=b", u"preformat:=Beatles:=The Beatles",
                                   u"PreFormat:=BEATLES:=Second", u"Artist:=Prince:=The Artist",
                                   u"genre:=Hip Hop:=Hip-Hop", u"display:=Rock:=Rock Music",
                                   u"displayformat:=x:=y", u"artist:=too:=many:=pieces", u"artist:=short"}));

    EXPECT_EQ(1u, renames.preformat.size());
    EXPECT_EQ(u"The Beatles", std::u16string(renames.preformat.at(u"beatles").View()));
    // Two fields, artist and genre: neither "display" nor "displayformat" may become a field of
    // its own.
    EXPECT_EQ(2u, renames.perField.size());
    EXPECT_EQ(u"The Artist", std::u16string(renames.perField.at(u"artist").at(u"prince").View()));
    EXPECT_EQ(u"Hip-Hop", std::u16string(renames.perField.at(u"genre").at(u"hip hop").View()));
}

TEST(NameText, ArticlesAndFeaturedArtists)
{
    struct Case {
        const char16_t* in;
        const char16_t* stripped;
        const char16_t* moved;
        const char16_t* split;
    };
    // An article needs a space after it in front, or a comma before it at the end, so "Theatre"
    // and a lone "the" stay as they are. For "The Band, the" stripping removes both articles,
    // while moving adds one in front without looking at the one already there.
    const Case cases[] = {
        {u"The Beatles", u"Beatles", u"The Beatles", u"The Beatles"},
        {u"Beatles, THE", u"Beatles", u"The Beatles", u"Beatles, THE"},
        {u"Beatles, The", u"Beatles", u"The Beatles", u"Beatles, The"},
        {u"Theatre", u"Theatre", u"Theatre", u"Theatre"},
        {u"the", u"the", u"the", u"the"},
        {u"The Band, the", u"Band", u"The The Band", u"The Band, the"},
        {u"Singer One feat. Singer Two; Singer Three", u"Singer One feat. Singer Two; Singer Three",
         u"Singer One feat. Singer Two; Singer Three", u"Singer One\rSinger Two\rSinger Three"},
        {u"A FEAT. B", u"A FEAT. B", u"A FEAT. B", u"A\rB"},
        {u"A Featuring B ft C", u"A Featuring B ft C", u"A Featuring B ft C", u"A\rB\rC"},
        {u"A feature B ft. C", u"A feature B ft. C", u"A feature B ft. C", u"A\rB\rC"},
        {u"Aftermath", u"Aftermath", u"Aftermath", u"Aftermath"},
        {u"A;  B", u"A;  B", u"A;  B", u"A\rB"},
        {u"A; ; B", u"A; ; B", u"A; ; B", u"A\r\rB"},
        {u"", u"", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.in).ToUtf8());
        // StripArticle and MoveTrailingArticleToFront change their argument, so each gets a fresh
        // copy. SplitFeaturedArtists returns its result, with '\r' between the artists. It takes
        // the spaces around a separator away but keeps an empty piece, so "A; ; B" becomes
        // "A\r\rB", and it leaves the "ft" inside "Aftermath" alone.
        XStr stripped(c.in);
        StripArticle(stripped);
        XStr moved(c.in);
        MoveTrailingArticleToFront(moved);

        EXPECT_EQ(std::u16string(c.stripped), std::u16string(stripped.View()));
        EXPECT_EQ(std::u16string(c.moved), std::u16string(moved.View()));
        EXPECT_EQ(std::u16string(c.split), std::u16string(SplitFeaturedArtists(XStr(c.in)).View()));
    }
}

} // namespace
