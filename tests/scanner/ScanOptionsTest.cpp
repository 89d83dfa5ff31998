/*
 * Checks how the scanner's options come out of the settings: each case writes a set of settings,
 * drops what was loaded before, reads the options and compares them field by field.
 */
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
        // Fields that a case does not name keep the struct's own initial values, and these are
        // compared too.
        ScanOptions expected;
    };
    // Numbers end at the first character that does not belong to them and are cut to 32 bits: " 3"
    // gives 3, "600px" gives 600, and 4294967396, which is 2^32 + 100, gives 100. A switch counts
    // as set at "7" just as at "1". "WebP" gives format 21, while "png" gives 3 like the default.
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
        // Stands between writing and reading, so that the read takes this case's settings and not
        // those of the case before.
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

} // namespace
