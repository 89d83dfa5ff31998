// The disc names that fold a set's discs into one album and give a disc
// folder the art of its album folder.
#include "server/common/DiscFolders.h"

#include "foundation/core/XStrList.h"
#include "server/common/SettingsStore.h"
#include "tests/server/common/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(DiscSuffixPatterns, AreTheFiveWordsAfterEachSeparator)
{
    const XStrList patterns = DiscSuffixPatterns();

    // Five separators times five words, grouped by separator: the index is 5 * separator + word.
    // Index 13 is separator 2 (a space) with word 3 (CD%), and index 24 is the last word in square
    // brackets. The bracket forms also close the bracket after the number.
    ASSERT_EQ(25, patterns.GetCount());
    EXPECT_EQ(", Disc %", patterns.At(0).ToUtf8());
    EXPECT_EQ(", Disc%", patterns.At(1).ToUtf8());
    EXPECT_EQ(", Vol. %", patterns.At(4).ToUtf8());
    EXPECT_EQ(" - Disc %", patterns.At(5).ToUtf8());
    EXPECT_EQ(" CD%", patterns.At(13).ToUtf8());
    EXPECT_EQ(" (Disc %)", patterns.At(15).ToUtf8());
    EXPECT_EQ(" [Vol. %]", patterns.At(24).ToUtf8());
}

TEST(MatchSuffixPattern, MatchesFromTheEnd)
{
    struct Case {
        const char16_t* text;
        const char16_t* pattern;
        bool matches;
        int cut;
        const char* number;
        bool whole;
    };
    // The pattern is compared backwards from the end of the text, with % taking a run of digits
    // and slashes. The cut is the length of what remains in front, less its trailing spaces. In
    // "Hits, Disc 2" the pattern "Disc %" starts at 6, the space before it is dropped and the cut
    // is 5, so the comma stays.
    const Case cases[] = {
        {u"Hits, Disc 2", u", Disc %", true, 4, "2", false},
        {u"Hits , DISC 12", u", Disc %", true, 4, "12", false}, // any case; spaces before the match go
        {u"Hits (CD 1/2)", u" (CD %)", true, 4, "1/2", false},
        {u"Hits [Vol. 3]", u" [Vol. %]", true, 4, "3", false},
        {u"Hits - Disc2", u" - Disc%", true, 4, "2", false},
        {u"Hits, Disc 2b", u", Disc %", false, 0, "", false},      // a digit must end the text
        {u"Hits, Disc /2", u", Disc %", true, 4, "/2", false},    // the run starts at any digit or '/'
        {u"Disc 2", u", Disc %", false, 0, "", false},             // the text runs out first
        {u"Disc 2", u"Disc %", true, 0, "2", true},
        {u"CD3", u"CD%", true, 0, "3", true},
        {u"My CD3", u"CD%", true, 2, "3", false},
        {u"Hits, Disc 2", u"Disc %", true, 5, "2", false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.text).ToUtf8() + " / " + XStr(c.pattern).ToUtf8());
        // Start values that no matching row expects, so a match that fails to set its results is
        // noticed. After a failed match they are not checked, and callers should not read them.
        int cut = -1;
        XStr number(u"unchanged");
        XStr wholeNumber;

        const bool matches = MatchSuffixPattern(XStr(c.text), XStr(c.pattern), cut, number);
        const bool whole = MatchWholePattern(XStr(c.text), XStr(c.pattern), wholeNumber);

        EXPECT_EQ(c.matches, matches);
        if (c.matches) {
            EXPECT_EQ(c.cut, cut);
            EXPECT_EQ(c.number, number.ToUtf8());
        }
        // A whole match is a match with nothing left in front, so it is expected just in the rows
        // that match with a cut of 0.
        EXPECT_EQ(c.whole, whole);
    }
}

TEST(GetDiscFolderParent, OnlyAWholeDiscNameIsADiscOfTheFolderAbove)
{
    struct Case {
        const char16_t* folder;
        bool isDisc;
        const char* parent;
    };
    // Only the last part of the path is judged, after one final slash is ignored, and it must be a
    // disc name from start to end. The parent is returned with its slash, so "/CD1" gives "/".
    // "Hits, Disc 1" merely ends like a disc and therefore stays an album.
    const Case cases[] = {
        {u"/m/Album/Disc 1", true, "/m/Album/"},
        {u"/m/Album/Disc 1/", true, "/m/Album/"}, // the form a file's folder has
        {u"/m/Album/disc2", true, "/m/Album/"},
        {u"/m/Album/CD 12", true, "/m/Album/"},
        {u"/m/Album/cd3", true, "/m/Album/"},
        {u"/m/Album/Vol. 2", true, "/m/Album/"},
        {u"/m/Album/CD 1/2", false, ""},    // "2" is the name, no disc name
        {u"/m/Hits, Disc 1", false, ""},    // an album of its own beside the others
        {u"/m/Album/Disc", false, ""},      // no number
        {u"/m/Album/Disc 1 bonus", false, ""},
        {u"/m/Album/Discs 1", false, ""},
        {u"/CD1", true, "/"},
        {u"/", false, ""},
        {u"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.folder).ToUtf8());
        XStr parent(u"unchanged");

        const bool isDisc = GetDiscFolderParent(XStr(c.folder), parent);

        EXPECT_EQ(c.isDisc, isDisc);
        if (c.isDisc) {
            EXPECT_EQ(c.parent, parent.ToUtf8());
        }
    }
}

class DiscFolderSettings : public SettingsTestBase {};

TEST_F(DiscFolderSettings, DiscFoldersFoldOnlyWhileBothSettingsAreZero)
{
    struct Case {
        const char16_t* multiDisc;
        const char16_t* folderHash;
        bool folds;
    };
    // An empty value counts as 0. Any other value tried, in either setting, turns the folding off.
    const Case cases[] = {
        {u"", u"", true}, {u"0", u"0", true}, {u"1", u"0", false}, {u"2", u"0", false}, {u"0", u"1", false},
        {u"0", u"2", false},
    };
    // The settings file is saved into this folder, so it is created before the first case.
    std::filesystem::create_directories(DataDir());
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.multiDisc).ToUtf8() + " / " + XStr(c.folderHash).ToUtf8());
        SettingsMap map = LoadSettingsFile(GetSettingsFilePath());
        map.Set(u"TundoMultiDiscToAlbum", c.multiDisc);
        map.Set(u"TundoUseAlbumFolderHashINV", c.folderHash);
        // If the save failed, the check below would judge the values of the previous case, so the
        // test stops here.
        ASSERT_TRUE(SaveSettingsFile(map));
        // Drops the settings held in memory so that the next query reads the file just saved.
        // Without this, a case could be answered with earlier values.
        ForgetLoadedSettings();

        EXPECT_EQ(c.folds, FoldsDiscFoldersBySettings());
    }
}

} // namespace
