#include "scanner/ScanOptions.h"

#include "foundation/core/XStrList.h"
#include "server/common/SettingsStore.h"
#include "tests/scanner/ScannerTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using ScanOptionsTest = ScannerTest;

TEST_F(ScanOptionsTest, ReadsTheNineSettings)
{
    struct Case {
        const char* name;
        std::map<std::u16string, std::u16string> settings;
        ScanOptions expected;
    };
    const Case cases[] = {
        // Absent keys read as 0, so the three "INV" switches are on; the
        // store's own defaults fill the art sizes and format.
        {"defaults", {}, {.TheHandling = 0, .CombineArtist = true, .MultiDiscToAlbum = 0, .AutoAlbumArtist = false,
            .ArtistFromAlbumArtist = true, .UseAlbumFolderHashINV = 0, .MainArtworkSize = -1, .BrowseArtworkSize = 250,
            .ArtworkFormat = 3}},
        {"all set",
            {{u"TheHandling", u"2"}, {u"TundoCombineArtistINV", u"1"}, {u"TundoMultiDiscToAlbum", u" 3"},
                {u"TundoAutoAlbumArtist", u"1"}, {u"ArtistFromAlbumArtistINV", u"7"}, {u"TundoUseAlbumFolderHashINV", u"1"},
                {u"MainArtworkSize", u"600px"}, {u"BrowseArtworkSize", u"4294967396"}, {u"ArtworkFormat", u"WebP"}},
            {.TheHandling = 2, .CombineArtist = false, .MultiDiscToAlbum = 3, .AutoAlbumArtist = true,
                .ArtistFromAlbumArtist = false, .UseAlbumFolderHashINV = 1, .MainArtworkSize = 600,
                .BrowseArtworkSize = 100, .ArtworkFormat = 21}},
        {"other format", {{u"ArtworkFormat", u"png"}, {u"TundoMultiDiscToAlbum", u"-1"}},
            {.CombineArtist = true, .MultiDiscToAlbum = -1, .ArtistFromAlbumArtist = true, .MainArtworkSize = -1,
                .BrowseArtworkSize = 250, .ArtworkFormat = 3}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(c.settings);
        ForgetLoadedSettings();

        const ScanOptions options = ReadScanOptions();

        EXPECT_EQ(c.expected.TheHandling, options.TheHandling);
        EXPECT_EQ(c.expected.CombineArtist, options.CombineArtist);
        EXPECT_EQ(c.expected.MultiDiscToAlbum, options.MultiDiscToAlbum);
        EXPECT_EQ(c.expected.AutoAlbumArtist, options.AutoAlbumArtist);
        EXPECT_EQ(c.expected.ArtistFromAlbumArtist, options.ArtistFromAlbumArtist);
        EXPECT_EQ(c.expected.UseAlbumFolderHashINV, options.UseAlbumFolderHashINV);
        EXPECT_EQ(c.expected.MainArtworkSize, options.MainArtworkSize);
        EXPECT_EQ(c.expected.BrowseArtworkSize, options.BrowseArtworkSize);
        EXPECT_EQ(c.expected.ArtworkFormat, options.ArtworkFormat);
    }
}

TEST(DiscSuffixPatterns, AreTheFiveWordsAfterEachSeparator)
{
    const XStrList patterns = DiscSuffixPatterns();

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
        EXPECT_EQ(c.whole, whole);
    }
}

} // namespace
