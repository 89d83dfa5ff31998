#include "scanner/TagMapping.h"

#include "foundation/formats/XTagList.h"
#include "scanner/EmbeddedArt.h"
#include "scanner/LibraryContext.h"
#include "tests/scanner/ScannerTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

// One row of the mapping table. Rows use designated initializers, so a field left out takes the
// default here: song.flac, untouched options, no renames and an all-zero AudioInfo.
struct MappingCase {
    const char* name;
    const char* file = "song.flac";
    Pairs tags;
    // A function that does nothing rather than an empty one, because the loop calls it without a
    // check and an empty std::function would throw.
    std::function<void(ScanOptions&)> options = [](ScanOptions&) {};
    std::vector<std::u16string> renames = {};
    AudioInfo info{};
    Pairs expected; // value of each name after mapping; "" for none
};

AudioInfo LosslessInfo()
{
    AudioInfo info{};
    info.channels = 2;
    info.samplesPerSec = 44100;
    info.bitsPerSample = 16;
    info.bitrate = 900000;
    // The value is 4294967301, or 2^32 + 5, so the low 32 bits give the 5 that the first case
    // expects for lengthms.
    info.lengthMs = 0x100000005LL; // tested in full, written from the low 32 bits
    return info;
}

class TagMappingTest : public ScannerTest {
protected:
    void SetUp() override
    {
        ScannerTest::SetUp();
        // Made after the base class has set up its folders, and dropped in TearDown before the
        // base class cleans up.
        context_ = MakeContext();
    }
    void TearDown() override
    {
        context_.reset();
        ScannerTest::TearDown();
    }

    // Writes a file of filler bytes, not real audio: MapTags gets its audio facts from the case's
    // AudioInfo. The default of 9 bytes is what the first case expects as the size tag.
    XStr MusicFile(const std::string& name, size_t bytes = 9) const
    {
        const fs::path path = Folder("music") / name;
        WriteBytes(path, std::string(bytes, 'x'));
        return PathText(path);
    }

    std::unique_ptr<LibraryContext> context_;
};

TEST_F(TagMappingTest, MapsEachStepInOrder)
{
    const auto combine = [](ScanOptions& o) { o.CombineArtist = true; };
    // With 0, the default the cases rely on, "Hits, Disc 2" with track 5 becomes album Hits, disc
    // 2, track 205. With 1 the suffix stays in the album in a uniform spelling and the track stays
    // 5; a disc of 2/12 pads it to "Disc 02", the width of the total. With 3 album and track are
    // left alone and no disc is set.
    const auto discAlbums = [](ScanOptions& o) { o.MultiDiscToAlbum = 1; };
    const auto keepAlbums = [](ScanOptions& o) { o.MultiDiscToAlbum = 3; };
    const auto autoAlbumArtist = [](ScanOptions& o) { o.AutoAlbumArtist = true; };
    const auto artistFromAlbumArtist = [](ScanOptions& o) { o.ArtistFromAlbumArtist = true; };
    // Expected values show the written form as well as the choice: year 97 becomes 1997 and year 0
    // is dropped, " -6.5 dB" becomes -6.50, and a peak gets six decimals. A gain of "dB" without a
    // number gives 0.00, while a peak that was not given stays empty.
    const MappingCase cases[] = {
        {.name = "audio format, size and type", .tags = {{u"title", u"T"}}, .info = LosslessInfo(),
            .expected = {{u"bits", u"16"}, {u"channels", u"2"}, {u"frequency", u"44100"}, {u"bitrate", u"900000"},
                {u"lengthms", u"5"}, {u"size", u"9"}, {u"type", u"FLAC"}}},
        {.name = "lossy: no bits", .file = "clip.Mp3", .tags = {{u"title", u"T"}},
            .expected = {{u"bits", u""}, {u"channels", u""}, {u"lengthms", u""}, {u"type", u"MP3"}}},
        {.name = "preformat renames of both template kinds", .tags = {{u"artist", u"Ann"}, {u"title", u"Old"}},
            .renames = {u"preformat:=title:=%artist% - %subtitle%", u"preformat:=Comment:=[origfilename]",
                u"preformat:=work:=%codec%"},
            .expected = {{u"title", u"Ann - (Unknown Subtitle)"}, {u"comment", u"song"}, {u"work", u"Test"}}},
        {.name = "title from the file name", .file = "03 Intro.flac", .tags = {{u"title", u""}},
            .expected = {{u"title", u"03 Intro"}, {u"type", u"FLAC"}}},
        {.name = "feat. splitting", .tags = {{u"Artist", u"Ann feat. Bo"}, {u"Composer", u"Cy; Di"}}, .options = combine,
            .expected = {{u"artist", u"Ann\rBo"}, {u"composer", u"Cy\rDi"}}},
        {.name = "no splitting when off", .tags = {{u"Artist", u"Ann feat. Bo"}},
            .expected = {{u"artist", u"Ann feat. Bo"}}},
        {.name = "compilation yes", .tags = {{u"compilation", u"yEs"}}, .expected = {{u"compilation", u"1"}}},
        {.name = "compilation 0 dropped", .tags = {{u"compilation", u"0"}}, .expected = {{u"compilation", u""}}},
        {.name = "disc suffix with MultiDiscToAlbum 0", .tags = {{u"album", u"Hits, Disc 2"}, {u"track", u"5"}},
            .expected = {{u"album", u"Hits"}, {u"disc", u"2"}, {u"track", u"205"}}},
        {.name = "disc suffix with MultiDiscToAlbum 1", .tags = {{u"album", u"Hits , disc 2"}, {u"track", u"5"}},
            .options = discAlbums, .expected = {{u"album", u"Hits, Disc 2"}, {u"disc", u"2"}, {u"track", u"5"}}},
        {.name = "disc 2/12 with MultiDiscToAlbum 1",
            .tags = {{u"album", u"Hits, Disc 2"}, {u"disc", u"2/12"}, {u"track", u"5"}}, .options = discAlbums,
            .expected = {{u"album", u"Hits, Disc 02"}, {u"disc", u"2/12"}}},
        {.name = "MultiDiscToAlbum 3 keeps the album", .tags = {{u"album", u"Hits, Disc 2"}, {u"track", u"5"}},
            .options = keepAlbums, .expected = {{u"album", u"Hits, Disc 2"}, {u"disc", u""}, {u"track", u"5"}}},
        {.name = "a single disc leaves the track", .tags = {{u"disc", u"1/1"}, {u"track", u"5"}},
            .expected = {{u"track", u"5"}}},
        {.name = "year 97", .tags = {{u"year", u"97"}}, .expected = {{u"year", u"1997"}}},
        {.name = "year 0", .tags = {{u"year", u"0"}}, .expected = {{u"year", u""}}},
        {.name = "year of a date", .tags = {{u"year", u"2001-05-03"}}, .expected = {{u"year", u"2001"}}},
        {.name = "gains with units",
            .tags = {{u"replaygain_track_gain", u" -6.5 dB"}, {u"replaygain_track_peak", u"0.98"},
                {u"replaygain_album_gain", u"dB"}},
            .expected = {{u"replaygain_track_gain", u"-6.50"}, {u"replaygain_track_peak", u"0.980000"},
                {u"replaygain_album_gain", u"0.00"}, {u"replaygain_album_peak", u""}}},
        {.name = "Various Artists with AutoAlbumArtist", .tags = {{u"artist", u"various artists"}},
            .options = autoAlbumArtist, .expected = {{u"compilation", u"1"}, {u"album artist", u"Various Artists"}}},
        {.name = "album artist from the artist", .tags = {{u"artist", u"Ann"}}, .options = autoAlbumArtist,
            .expected = {{u"album artist", u"Ann"}, {u"compilation", u""}}},
        {.name = "artist from the album artist", .tags = {{u"album artist", u"Bo"}}, .options = artistFromAlbumArtist,
            .expected = {{u"artist", u"Bo"}}},
        {.name = "unknown genre and album artist", .tags = {{u"artist", u"Ann"}},
            .expected = {{u"genre", u"(Unknown Genre)"}, {u"album artist", u"(Unknown Album Artist)"},
                {u"title", u"song"}, {u"rating", u""}}},
        {.name = "per-field rename of one value", .tags = {{u"artist", u"Ann\rbo\rCy"}, {u"genre", u"BOP"}},
            .renames = {u"artist:=BO:=Bo Renamed", u"genre:=bop:=Bebop"},
            .expected = {{u"artist", u"Ann\rBo Renamed\rCy"}, {u"genre", u"Bebop"}}},
    };

    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from default options, so that a switch set by one row does not carry over to the
        // next.
        context_->scanOptions = ScanOptions{};
        c.options(context_->scanOptions);
        // Called for rows without renames too: the rows rely on the new list replacing that of the
        // row before, or an earlier title template would change later titles.
        LoadRenameList(context_->renames, LinesOf(c.renames));
        XTagList tags;
        for (const auto& [name, value] : c.tags)
            tags.Add(name.c_str(), value.c_str());
        XTagList properties;
        // Feeds the %codec% placeholder in the rename case, which expects the work tag to become
        // Test. It is kept apart from the tags, as the reader's properties are.
        properties.Add(u"codec", u"Test");

        MapTags(*context_, MusicFile(c.file), tags, properties, c.info);

        // Checks the names a row lists and no others. A missing tag and an empty one both read as
        // "", so an expected "" does not tell them apart.
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(value, Text(tags.GetValue(name.c_str()))) << XStr(name.c_str()).ToUtf8();
    }
}

TEST_F(TagMappingTest, ReadsThroughTheTagReader)
{
    ::setenv("TUNDO_STANDIN_LOG", (Root() / "standin.log").c_str(), 1);
    context_->tagReader.programPath = XStr(TAG_READER_STANDIN, true);
    XTagList tags;

    const bool good = ReadTagsForFile(*context_, MusicFile("good.wav"), tags);
    const XStr title = tags.GetValue(u"title");
    const XStr type = tags.GetValue(u"type");
    const XStr frequency = tags.GetValue(u"frequency");
    XTagList failed;
    failed.Add(u"stale", u"1");
    const bool bad = ReadTagsForFile(*context_, MusicFile("bad-noresult.wav"), failed);

    EXPECT_TRUE(good);
    EXPECT_EQ(u"good.wav", Text(title));
    EXPECT_EQ(u"WAV", Text(type));
    EXPECT_EQ(u"44100", Text(frequency));
    EXPECT_FALSE(bad);
    // A failed read must return false and also leave the file's name in the error log in the data
    // folder.
    EXPECT_NE(std::string::npos, ReadBytes(DataDir() / "MediaIndexingErrors.txt").find("bad-noresult.wav"));
    ::unsetenv("TUNDO_STANDIN_LOG");
}

// A disc found in the album name wins over the disc tag: "Hits [Vol. 2]" with disc 1 gives disc 2.
// A total such as 1/2 is kept, and an album without a suffix leaves the disc tag as it was.
TEST(StripDiscFromAlbum, KeepsADiscTotal)
{
    struct Case {
        const char16_t* album;
        const char16_t* disc; // null: none
        const char* album2;
        const char* disc2;
    };
    const Case cases[] = {
        {u"Hits (CD 1)", nullptr, "Hits", "1"},
        {u"Hits [Vol. 2]", u"1", "Hits", "2"},
        {u"Hits - Disc 1/2", u"1/2", "Hits", "1/2"},
        {u"Hits", u"3", "Hits", "3"},
        {u"", nullptr, "", ""},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.album).ToUtf8());
        XTagList tags;
        tags.Add(u"Album", c.album);
        // Null adds no tag at all, so those rows show the disc being created from the album name,
        // or staying absent when the album is empty.
        if (c.disc)
            tags.Add(u"DISC", c.disc);

        StripDiscFromAlbum(tags);

        EXPECT_EQ(c.album2, tags.GetValue(u"album").ToUtf8());
        EXPECT_EQ(c.disc2, tags.GetValue(u"disc").ToUtf8());
    }
}

// A picture's kind is the part of its tag name after the number and before <subdesc>, compared
// without regard to case. A front cover comes first, then a picture without a kind, then another
// kind such as Back.
TEST(SelectMainPicture, PrefersTheFrontCoverThenOneWithoutKind)
{
    struct Case {
        const char* name;
        std::vector<const char16_t*> pictures; // in number order
        int chosen;                            // 1-based; 0 for none
    };
    const Case cases[] = {
        {"[Back, Front] gives Front", {u"_albumart_1_Back Album Cover", u"_albumart_2_front album cover<subdesc>Scan"}, 2},
        {"[no kind, Back] gives the first", {u"_albumart_1", u"_albumart_2_Back Album Cover"}, 1},
        {"[Back, no kind] gives the one without kind", {u"_albumart_1_Back Album Cover", u"_albumart_2"}, 2},
        {"[Back] gives Back", {u"_albumart_1_Back Album Cover"}, 1},
        // The description is no kind: "Front Album Cover" there does not count.
        {"a description is not a kind",
            {u"_albumart_1_Media<subdesc>Front Album Cover", u"_albumart_2_Front Album Cover"}, 2},
        {"none", {}, 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XTagList tags;
        // An ordinary tag ahead of the pictures: the choice has to pass over it, and in the last
        // case it must give null although the list is not empty.
        tags.Add(u"title", u"T");
        for (size_t i = 0; i < c.pictures.size(); ++i) {
            // Each picture's single byte of data is its 1-based place in the list, so the second
            // picture holds 2 and the data alone shows which one was chosen.
            const uint8_t byte = static_cast<uint8_t>(i + 1);
            tags.AddBinary(c.pictures[i], &byte, 1);
        }

        const XTagItem* picture = SelectMainPicture(tags);

        if (c.chosen == 0) {
            EXPECT_EQ(nullptr, picture);
        } else {
            // ASSERT rather than EXPECT, as the next line reads through the pointer.
            ASSERT_NE(nullptr, picture);
            EXPECT_EQ(c.chosen, picture->data.GetData()[0]);
        }
    }
}

} // namespace
