// The art store writer over real scans: WAV files with embedded pictures and
// folder pictures made by the test, read by the real tag-reader program, and
// the art store and media database they leave, read back by the test.
#include "scanner/ArtStoreWriter.h"

#include "foundation/core/XBuffer.h"
#include "foundation/formats/XTagList.h"
#include "foundation/image/ImageSniff.h"
#include "foundation/image/XImage.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/ScanOptions.h"
#include "scanner/TrackWriter.h"
#include "server/common/MediaDatabase.h"
#include "server/common/SettingsStore.h"
#include "tests/scanner/ScanTestSupport.h"
#include "tests/support/MountNamespace.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Keys = std::pair<uint64_t, uint64_t>; // main, browse

// The helpers read the database by SQL and the store as plain bytes, so a test compares what a
// scan left on disk with the pictures it made itself. Throughout, a key of 0 in a track row means
// that the track has no art.
class ArtStoreWriterTest : public ScanTest {
protected:
    void UseSettings(const std::map<std::u16string, std::u16string>& values)
    {
        // The file is written before the loaded values are dropped, so that the next load can only
        // find the new ones.
        WriteSettings(values);
        ForgetLoadedSettings();
    }

    fs::path StorePath() const { return InstanceFile("ArtStorev7.bin"); }

    // Art rows: key -> offset.
    std::map<uint64_t, int64_t> ArtRows()
    {
        std::map<uint64_t, int64_t> rows;
        for (const std::string& row : Db().Column("SELECT SizeCRC || ' ' || OffsetInArtStore FROM Art")) {
            const size_t blank = row.find(' ');
            // The database holds the unsigned 64-bit keys as signed integers, so a key with its
            // top bit set reads as a negative number. Parsing it as signed and casting gives the
            // same bits back: -1 becomes 0xFFFFFFFFFFFFFFFF.
            rows[static_cast<uint64_t>(std::stoll(row.substr(0, blank)))] = std::stoll(row.substr(blank + 1));
        }
        return rows;
    }

    // The bytes an Art row names.
    std::string StoredImage(uint64_t key)
    {
        // An Art row gives only the offset; the length is taken from the key itself. The result is
        // empty when there is no row or when the image would not lie wholly inside the store, so a
        // comparison with the expected picture then fails instead of the helper throwing.
        const auto rows = ArtRows();
        const auto row = rows.find(key);
        if (row == rows.end())
            return {};
        const std::string store = ReadBytes(StorePath());
        // The sign is checked first because the cast would hide it: an offset of -1 plus a length
        // of 100 wraps round to 99 and would pass as inside the store.
        if (row->second < 0 || static_cast<uint64_t>(row->second) + ArtKeyLength(key) > store.size())
            return {};
        return store.substr(static_cast<size_t>(row->second), ArtKeyLength(key));
    }

    // The keys of every track, by file name relative to the music tree.
    std::map<std::string, Keys> TrackKeys()
    {
        std::map<std::string, Keys> keys;
        const std::string prefix = MusicRoot() + "/";
        for (const std::string& row :
             Db().Column("SELECT MainArtSizeCRC || ' ' || QuickBrowseArtSizeCRC || ' ' || FileName FROM QuarnTable")) {
            // FileName stands last in the row because it may hold blanks itself, as "C/no art.wav"
            // does: only the first two blanks separate fields.
            const size_t first = row.find(' ');
            const size_t second = row.find(' ', first + 1);
            std::string name = row.substr(second + 1);
            if (name.rfind(prefix, 0) == 0)
                name = name.substr(prefix.size());
            keys[name] = {static_cast<uint64_t>(std::stoll(row.substr(0, first))),
                          static_cast<uint64_t>(std::stoll(row.substr(first + 1, second - first - 1)))};
        }
        return keys;
    }

    // The name goes into the SQL text as it is, so it must hold no single quote. The tests use the
    // time to see whether a track is due to be read again: 0 marks one that is.
    int64_t FileWriteTimeOf(const std::string& name)
    {
        return std::stoll(Db().Value("SELECT FileWriteTime FROM QuarnTable WHERE FileName = '" + MusicRoot() + "/" +
                                     name + "'"));
    }

    static XImage Decoded(const std::string& bytes)
    {
        XImage image;
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. A
        // failed decode is recorded and the image is still returned, so call this only for bytes
        // that must decode.
        EXPECT_TRUE(image.Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), XImage::TypeUnknown));
        return image;
    }

    // The cases below rely on 1 for JPEG, 2 for PNG, 5 for WebP and 0 for bytes that are not
    // recognised.
    static int FormatOf(const std::string& bytes)
    {
        return SniffImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).formatIndex;
    }

    // The key comes from the content alone, so equal pictures share one key wherever they were
    // found. That is what lets the tests predict the key of a picture that is kept as found.
    static uint64_t KeyOf(const std::string& bytes) { return SizeCRC(bytes.data(), bytes.size()); }

    // An album folder with tracks that each embed picture.
    void EmbeddedAlbum(const std::string& folder, int tracks, const std::string& picture)
    {
        for (int i = 1; i <= tracks; ++i)
            WriteWavWithPicture(Music(folder) / (std::to_string(i) + ".wav"), picture, "Track " + std::to_string(i));
    }

    // An album folder with plain tracks and a folder picture.
    void FolderAlbum(const std::string& folder, int tracks, const std::string& picture)
    {
        for (int i = 1; i <= tracks; ++i)
            WriteWav(Music(folder) / (std::to_string(i) + ".wav"), 441, i);
        WriteBytes(Music(folder) / "folder.jpg", picture);
    }
};

TEST_F(ArtStoreWriterTest, TheSameCoverInTwelveTracksIsStoredOnceWithOneBrowseImage)
{
    const std::string cover = MakePicture(600, 600, XImage::TypeJpeg, 1);
    EmbeddedAlbum("Album", 12, cover);

    FullScan();
    const auto first = TrackKeys();
    const size_t rowsAfterFirst = ArtRows().size();
    // The same cover in another folder, added after the first scan: the second scan has to find
    // the picture through the database, not through anything it remembers of the album.
    WriteWavWithPicture(Music("Later") / "13.wav", cover, "Track 13");
    FullScan();

    ASSERT_EQ(12u, first.size());
    const Keys keys = first.begin()->second;
    for (const auto& [name, trackKeys] : first)
        EXPECT_EQ(keys, trackKeys) << name;
    // One row for the main image and one for its 250-pixel browse copy, however many tracks share
    // them.
    EXPECT_EQ(2u, rowsAfterFirst);
    EXPECT_EQ(KeyOf(cover), keys.first) << "a JPEG is kept as found (MainArtworkSize -1)";
    EXPECT_EQ(cover, StoredImage(keys.first));
    const std::string browse = StoredImage(keys.second);
    EXPECT_EQ(1, FormatOf(browse));
    const XImage small = Decoded(browse);
    EXPECT_EQ(250u, small.GetWidth());
    EXPECT_EQ(250u, small.GetHeight());
    EXPECT_EQ(keys, TrackKeys().at("Later/13.wav")) << "a picture the database holds is found there";
    EXPECT_EQ(2u, ArtRows().size());
    ExpectArtStoreWhole();
}

TEST_F(ArtStoreWriterTest, TheMainImageIsResizedOrConvertedAsTheSettingsSay)
{
    // An empty settings map means the defaults. A width of 0 marks a picture that is not to be
    // decoded, and browseIsMain says that both keys of a track name the same stored image.
    struct Case {
        const char* name;
        std::map<std::u16string, std::u16string> settings;
        std::string picture;
        bool keptAsFound;
        int format; // sniffed format of the main image
        uint32_t width;
        uint32_t height;
        bool browseIsMain;
    };
    // Noise: a PNG that a 250-pixel JPEG copy is shorter than.
    const std::string png = MakePicture(400, 300, XImage::TypePng, 2, PictureKind::noise);
    const std::string bigJpeg = MakePicture(800, 600, XImage::TypeJpeg, 3);
    // Smaller than the limit of 500 but wider than 250, so it stays as found and still gets a
    // browse copy of its own.
    const std::string smallJpeg = MakePicture(300, 200, XImage::TypeJpeg, 4);
    // Begins with the bytes of a JPEG but holds no image. The blank after \xe0 is needed: a hex
    // escape takes every hex digit that follows, so the "a" would otherwise become part of it.
    const std::string notAnImage = "\xff\xd8\xff\xe0 a cover that does not decode";
    // The limit applies to the longer side and keeps the proportions: 800 by 600 at 500 gives 500
    // by 375.
    const Case cases[] = {
        {"png at full size (-1) becomes a jpeg", {}, png, false, 1, 400, 300, false},
        {"png as found (-2)", {{u"MainArtworkSize", u"-2"}}, png, true, 2, 400, 300, false},
        {"jpeg above 500 shrinks", {{u"MainArtworkSize", u"500"}}, bigJpeg, false, 1, 500, 375, false},
        {"jpeg within 500 stays", {{u"MainArtworkSize", u"500"}}, smallJpeg, true, 1, 300, 200, false},
        {"png as webp", {{u"ArtworkFormat", u"WebP"}}, png, false, 5, 400, 300, false},
        {"no browse size: the main image serves", {{u"BrowseArtworkSize", u"0"}}, bigJpeg, true, 1, 800, 600, true},
        {"a picture that does not decode is kept", {}, notAnImage, true, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty library, since the row count below would otherwise include the
        // images of the case before.
        StartOver();
        UseSettings(c.settings);
        EmbeddedAlbum("A", 2, c.picture);

        FullScan();

        const auto keys = TrackKeys();
        ASSERT_EQ(2u, keys.size());
        const auto [main, browse] = keys.at("A/1.wav");
        EXPECT_EQ(keys.at("A/2.wav"), Keys(main, browse));
        const std::string stored = StoredImage(main);
        EXPECT_EQ(c.keptAsFound, stored == c.picture);
        EXPECT_EQ(c.format, FormatOf(stored));
        // Decoded would record a failure for the picture that does not decode, so that case skips
        // the size check.
        if (c.width != 0) {
            const XImage image = Decoded(stored);
            EXPECT_EQ(c.width, image.GetWidth());
            EXPECT_EQ(c.height, image.GetHeight());
        }
        EXPECT_EQ(c.browseIsMain, browse == main);
        EXPECT_EQ(c.browseIsMain ? 1u : 2u, ArtRows().size());
        ExpectArtStoreWhole();
    }
}

// At 200 by 180 both sides are within the 250 pixels of a browse image, so no copy is made and
// both keys name the one stored picture.
TEST_F(ArtStoreWriterTest, ASmallJpegIsItsOwnBrowsePicture)
{
    const std::string cover = MakePicture(200, 180, XImage::TypeJpeg, 5);
    EmbeddedAlbum("Small", 3, cover);

    FullScan();

    const Keys keys = TrackKeys().at("Small/1.wav");
    EXPECT_EQ(KeyOf(cover), keys.first);
    EXPECT_EQ(keys.first, keys.second);
    EXPECT_EQ(1u, ArtRows().size());
    ExpectArtStoreWhole();
}

// Both limits are tried from the refused side: 16 bytes is just too short and 67108864, exactly 64
// MiB, just too long. The 17 bytes are no image at all, which shows that only the length decides
// here.
TEST_F(ArtStoreWriterTest, FolderPicturesFrom17BytesToUnder64MiBAreRead)
{
    struct Case {
        const char* name;
        // 0 stands for a picture made by MakePicture, whose length is not fixed beforehand.
        uint64_t size; // of the folder picture; its bytes are a fixed pattern
        bool stored;
    };
    const Case cases[] = {
        {"16 bytes", 16, false},
        {"17 bytes", 17, true},
        {"a real picture", 0, true},
        {"64 MiB", 67'108'864, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        // For the 64 MiB case the text stays empty: FolderAlbum writes an empty folder.jpg, which
        // is then stretched to its length without writing the data.
        std::string bytes = c.size == 0 ? MakePicture(320, 320, XImage::TypeJpeg, 6) : std::string();
        if (c.size != 0 && c.size < 1024)
            bytes = std::string(c.size, 'p');
        FolderAlbum("F", 3, bytes);
        if (c.size >= 1024)
            fs::resize_file(Music("F") / "folder.jpg", c.size); // sparse: its length alone counts

        FullScan();

        const auto keys = TrackKeys();
        ASSERT_EQ(3u, keys.size());
        for (const auto& [name, trackKeys] : keys) {
            EXPECT_EQ(c.stored, trackKeys.first != 0) << name;
            if (c.stored) {
                EXPECT_EQ(KeyOf(bytes), trackKeys.first) << name;
            }
        }
        // The name of the folder picture is recorded in the refused cases too, where the keys are
        // 0.
        EXPECT_EQ("folder.jpg", Db().Value("SELECT DISTINCT ArtFileName FROM QuarnTable"));
        ExpectArtStoreWhole();
    }
}

// The first file of a folder has its tag reader read the folder picture;
// a file that has a picture of its own, or cannot be read, leaves the
// picture to be read when a later file needs it.
TEST_F(ArtStoreWriterTest, FilesWithoutAPictureTakeTheFolderPictureWhicheverFileComesFirst)
{
    const std::string folder = MakePicture(300, 300, XImage::TypeJpeg, 11);
    const std::string own = MakePicture(200, 200, XImage::TypeJpeg, 12);
    for (int i = 1; i <= 6; ++i) {
        const fs::path file = Music("Mixed") / (std::to_string(i) + ".wav");
        // Odd files carry a picture of their own and even ones need the folder's, so the two kinds
        // take turns: 2.wav needs a picture that 1.wav had no use for.
        if (i % 2 == 1)
            WriteWavWithPicture(file, own, "Own " + std::to_string(i));
        else
            WriteWav(file, 441, i);
    }
    WriteBytes(Music("Mixed") / "folder.jpg", folder);
    for (int i = 1; i <= 3; ++i)
        WriteWav(Music("Broken") / (std::to_string(i) + ".wav"), 441, 20 + i);
    // The unreadable file has a name that sorts before the readable ones. It gets no entry in the
    // expected map, so a track row for it would fail the comparison.
    WriteBytes(Music("Broken") / "0.wav", "RIFF not really a wave file");
    WriteBytes(Music("Broken") / "folder.jpg", folder);

    FullScan();

    std::map<std::string, Keys> expected;
    for (int i = 1; i <= 6; ++i)
        expected["Mixed/" + std::to_string(i) + ".wav"] = {KeyOf(i % 2 == 1 ? own : folder), 0};
    for (int i = 1; i <= 3; ++i)
        expected["Broken/" + std::to_string(i) + ".wav"] = {KeyOf(folder), 0};
    std::map<std::string, Keys> mains = TrackKeys();
    for (auto& [name, keys] : mains)
        keys.second = 0; // the browse copies are not the question here
    // Comparing whole maps also catches a track that is missing or one that should not be there.
    EXPECT_EQ(expected, mains);
    ExpectArtStoreWhole();
}

TEST_F(ArtStoreWriterTest, AnEmptyUpStreamArtListGetsTheFiveDefaultFields)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> lines; // none: no file
        bool write;
        std::vector<std::u16string> fields;
        bool rewritten;
    };
    const std::vector<std::u16string> defaults = {u"artist", u"genre", u"style", u"composer", u"conductor"};
    const Case cases[] = {
        {"no file", {}, false, defaults, true},
        {"an empty file", {}, true, defaults, true},
        {"blank lines only", {u"", u""}, true, defaults, true},
        {"the user's fields", {u"genre", u"", u"Album"}, true, {u"genre", u"Album"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one instance folder, so the list left by the case before has to go;
        // otherwise "no file" would find the defaults already written.
        fs::remove(InstanceFile("UpStreamArtFor.txt"));
        if (c.write)
            WriteLines("UpStreamArtFor.txt", c.lines);
        const std::string before = ReadBytes(InstanceFile("UpStreamArtFor.txt"));

        // Making the context is the step under test: it reads the list and, when no field is left
        // in it, writes the defaults to the file.
        LibraryContext& context = NewScanContext();

        EXPECT_EQ(c.fields, Items(context.upStreamArtFields));
        const std::string after = ReadBytes(InstanceFile("UpStreamArtFor.txt"));
        if (c.rewritten) {
            // The expected file is UTF-16 with the low byte first: the mark FF FE, then each
            // character followed by a zero byte, so "artist" starts 61 00 72 00. A plain cast is
            // enough because the default names are ASCII.
            std::string expected = "\xFF\xFE";
            for (const std::u16string& field : defaults) {
                for (char16_t unit : field + u"\r\n")
                    expected += std::string{static_cast<char>(unit), '\0'};
            }
            EXPECT_EQ(expected, after);
        } else {
            // A list with at least one field is the user's and stays byte for byte, blank lines
            // included, although the blank line is left out of the fields read.
            EXPECT_EQ(before, after);
        }
    }
}

TEST_F(ArtStoreWriterTest, UpStreamArtKeepsTheBestRankedSourceOfEachValue)
{
    // The tags are name and value pairs, where a carriage return separates several values of one
    // field. browse is the key to be recorded for them; 0 is a track without art.
    struct Track {
        std::vector<std::pair<std::u16string, std::u16string>> tags;
        uint64_t browse;
    };
    struct Row {
        std::string element;
        uint64_t key;
        // The lower rank is the better source: an album artist gives 0 and a plain artist 1.
        int64_t rank;
    };
    struct Case {
        const char* name;
        std::vector<Track> tracks; // written in this order
        std::vector<Row> rows;     // sorted by element
    };
    // An element changes hands only for a strictly better rank. In the case of the different
    // spellings, "Ann" as artist enters with 11 at rank 1, "ANN" as album artist takes it with 22
    // at rank 0, 33 only equals that rank and 44 is worse, so 22 stays. The spelling that came
    // first is kept.
    const Case cases[] = {
        {"the album artist outranks the artist",
         {{{{u"artist", u"Ann"}}, 11}, {{{u"artist", u"Bob"}, {u"album artist", u"Ann"}}, 22}},
         {{"Ann-artist", 22, 0}, {"Bob-artist", 22, 1}}},
        {"an artist does not replace an album artist",
         {{{{u"album artist", u"Ann"}}, 11}, {{{u"artist", u"Ann"}}, 22}},
         {{"Ann-artist", 11, 0}}},
        {"a compilation never replaces an element",
         {{{{u"genre", u"Rock"}}, 11}, {{{u"genre", u"Rock"}, {u"compilation", u"1"}}, 22}},
         {{"Rock-genre", 11, 0}}},
        {"a compilation's element is taken by the next other track",
         {{{{u"genre", u"Rock"}, {u"compilation", u"1"}}, 11}, {{{u"genre", u"rock"}}, 22}},
         {{"Rock-genre", 22, 0}}},
        {"later values rank below first ones",
         {{{{u"genre", u"Rock\rPop"}}, 11}, {{{u"genre", u"Pop"}}, 22}},
         {{"Pop-genre", 22, 0}, {"Rock-genre", 11, 0}}},
        {"among equals the first track keeps the element",
         {{{{u"composer", u"Cy"}}, 11}, {{{u"composer", u"Cy"}}, 22}},
         {{"Cy-composer", 11, 0}}},
        {"articles go and unknown values are left out",
         {{{{u"artist", u"The Quiet Ones"}, {u"conductor", u"Dee, The"}, {u"genre", u"(Unknown Genre)"},
            {u"style", u"x (unknown) y"}},
           11}},
         {{"Dee-conductor", 11, 0}, {"Quiet Ones-artist", 11, 1}}},
        {"an element written in another case is the same element",
         {{{{u"artist", u"Ann"}}, 11}, {{{u"album artist", u"ANN"}}, 22}, {{{u"album artist", u"Ann"}}, 33},
          {{{u"artist", u"ann"}}, 44}},
         {{"Ann-artist", 22, 0}}},
        {"fields outside the list and a track without art give nothing",
         {{{{u"album", u"Hits"}}, 11}, {{{u"genre", u"Jazz"}}, 0}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        LibraryContext& context = NewScanContext();
        // The database is opened and given its tables by hand, because this test calls
        // UpdateUpStreamArt directly and runs no scan that would do so.
        ASSERT_TRUE(OpenMainDatabase(context));
        CheckDatabaseSchema(context);

        {
            // The inner block ends the statements before CloseDatabase closes the database they
            // work on.
            TrackStatements statements(context);
            for (const Track& track : c.tracks) {
                XTagList tags;
                for (const auto& [name, value] : track.tags)
                    tags.Add(XStr(name.c_str()), XStr(value.c_str()));
                // Called once for each track in the listed order; the order matters, as among
                // equal ranks the earlier track wins.
                UpdateUpStreamArt(context, statements, tags, track.browse);
            }
        }
        CloseDatabase(context.db);

        std::vector<std::string> rows;
        for (const Row& row : c.rows)
            rows.push_back(row.element + " " + std::to_string(row.key) + " " + std::to_string(row.rank));
        // The whole sorted column is compared, so an element that should not have been written
        // fails the case as well as a wrong key or rank.
        EXPECT_EQ(rows, Db().Column("SELECT Element || ' ' || SizeCRC || ' ' || ArtFrom FROM UpStreamArt "
                                    "ORDER BY Element"));
    }
}

TEST_F(ArtStoreWriterTest, TheFirstScanOfAProcessCutsAnUnfinishedTail)
{
    FolderAlbum("A", 2, MakePicture(600, 400, XImage::TypeJpeg, 7));
    FullScan();
    // Taken before the damage, as the exact state that the next scan has to bring back.
    const std::string whole = ReadBytes(StorePath());
    const auto keys = TrackKeys();
    // A crash in the middle of an append leaves bytes no row names.
    WriteBytes(StorePath(), whole + std::string(1000, 'x'));

    // A new context stands for a new process, whose first scan checks the store's end against the
    // rows.
    NewScanContext();
    FullScan();

    // Equal bytes show that the 1000 extra ones were cut and that no image was stored a second
    // time.
    EXPECT_EQ(whole, ReadBytes(StorePath()));
    EXPECT_EQ(keys, TrackKeys());
    ExpectArtStoreWhole();
}

TEST_F(ArtStoreWriterTest, ArtThatIsNotStoredIsForgottenAndItsTracksReadAgain)
{
    struct Case {
        const char* name;
        // Damages the library: the image written last (its key and offset)
        // is lost in one way or another.
        std::function<void(const fs::path& store, TestDatabase& db, uint64_t key, int64_t offset)> lose;
    };
    const Case cases[] = {
        {"the store ends inside the image, its rows stay",
         [](const fs::path& store, TestDatabase&, uint64_t, int64_t offset) {
             // Leaves the first 10 bytes of the image, so its row points at a place that exists
             // but holds too little.
             fs::resize_file(store, static_cast<uintmax_t>(offset) + 10);
         }},
        {"the image and its Art row are gone, tracks and up-stream art still name it",
         [](const fs::path& store, TestDatabase& db, uint64_t key, int64_t offset) {
             // Cuts exactly where the image began, so the store itself looks complete and only the
             // rows that still name the key give the loss away.
             fs::resize_file(store, static_cast<uintmax_t>(offset));
             // Back to the signed form in which the database holds keys; the unsigned number would
             // not match a key above the signed range.
             const std::string stored = std::to_string(static_cast<int64_t>(key));
             db.Exec("DELETE FROM Art WHERE SizeCRC = " + stored);
             // A scan of these files writes no such row, so the test adds one that names the lost
             // image and must be gone after the recovery.
             db.Exec("INSERT INTO UpStreamArt VALUES (null, 'Lost-artist', " + stored + ", 0)");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        fs::remove(StorePath());
        const std::string first = MakePicture(600, 400, XImage::TypeJpeg, 8);
        const std::string second = MakePicture(500, 500, XImage::TypeJpeg, 9);
        FolderAlbum("A", 2, first);
        EmbeddedAlbum("B", 2, second);
        // A track that never had art also has keys of 0, and the recovery must not take it for one
        // that lost its picture.
        WriteWav(Music("C") / "no art.wav");
        FullScan();
        const auto keys = TrackKeys();
        const auto rows = ArtRows();
        // Two pictures, each larger than 250 pixels, give a main and a browse image apiece.
        ASSERT_EQ(4u, rows.size());
        // Images are appended, so the highest offset belongs to the one written last. Cutting the
        // store there loses that image and no other.
        const auto last = std::max_element(rows.begin(), rows.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        const uint64_t lost = last->first;
        std::set<std::string> hit;
        for (const auto& [name, trackKeys] : keys) {
            // The image written last may be a main or a browse image, so both keys are looked at.
            // Either way it belongs to one album, hence two tracks.
            if (trackKeys.first == lost || trackKeys.second == lost)
                hit.insert(name);
        }
        ASSERT_EQ(2u, hit.size());
        c.lose(StorePath(), Db(), lost, last->second);
        // Drops the test's own connection before the recovery opens the database.
        db_.reset();

        // The recovery alone, then the scan that reads the tracks again.
        LibraryContext& context = NewScanContext();
        ASSERT_TRUE(OpenMainDatabase(context));
        RecoverArtStore(context);
        CloseDatabase(context.db);
        // The state after the recovery is copied here because the full scan below repairs it
        // again.
        const auto afterRecovery = TrackKeys();
        const auto rowsAfterRecovery = ArtRows();
        const uint64_t storeAfterRecovery = fs::file_size(StorePath());
        std::map<std::string, int64_t> times;
        for (const auto& [name, trackKeys] : afterRecovery)
            times[name] = FileWriteTimeOf(name);
        // Counts the up-stream rows whose image has no Art row; a recovery that did its work
        // leaves none.
        const std::string upStream =
            Db().Value("SELECT COUNT(*) FROM UpStreamArt WHERE SizeCRC NOT IN (SELECT SizeCRC FROM Art)");
        FullScan();

        EXPECT_EQ(0u, rowsAfterRecovery.count(lost));
        EXPECT_EQ(3u, rowsAfterRecovery.size());
        EXPECT_EQ("0", upStream);
        // In the first case the 10 leftover bytes have to go; in the second the store already ends
        // here and must not be cut further.
        EXPECT_EQ(static_cast<uint64_t>(last->second), storeAfterRecovery) << "the part-image is cut off";
        for (const auto& [name, trackKeys] : afterRecovery) {
            const bool wasHit = hit.count(name) != 0;
            // Both keys are cleared even when only one image was lost, so the next scan stores the
            // pair afresh. The other tracks keep theirs.
            EXPECT_EQ(wasHit ? Keys(0, 0) : keys.at(name), trackKeys) << name;
            // A write time of 0 makes the next scan read the file again. The tracks that lost
            // nothing, the one without art among them, must keep their time.
            EXPECT_EQ(wasHit, times.at(name) == 0) << name;
        }
        EXPECT_EQ(keys, TrackKeys()) << "the next scan stores the art again";
        ExpectArtStoreWhole();
    }
}

TEST_F(ArtStoreWriterTest, AFullStoreGivesTracksNoArtAndAWarningUntilSpaceIsFree)
{
    // The art store lies on a small file system of its own; the database
    // does not. Noise pictures of about 39 KB: two cannot both fit in 64 KB.
    const fs::path small = Root() / "small";
    std::string why;
    // The mounts below are seen only inside the private namespace. The callback reports through
    // its number: 0 for success, otherwise the step that failed.
    const int result = RunInPrivateMountNamespace(
        [&]() -> int {
            fs::create_directories(small);
            if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
                return 10;
            fs::remove(StorePath());
            WriteBytes(small / "ArtStorev7.bin", "");
            // The link puts the store on the small file system while its path in the instance
            // folder stays the same.
            fs::create_symlink(small / "ArtStorev7.bin", StorePath());
            // Three different seeds give three different pictures. At 200 by 200 they need no
            // browse copy, so each album asks for one image of about 39 KB.
            for (int album = 0; album < 3; ++album) {
                FolderAlbum("Album " + std::to_string(album), 2,
                            MakePicture(200, 200, XImage::TypeJpeg, 20 + album, PictureKind::noise));
            }

            FullScan();
            const auto full = TrackKeys();
            bool warned = false;
            for (const std::string& line : UserWarningLines())
                warned = warned || line.find("could not be stored") != std::string::npos;
            ExpectArtStoreWhole();
            int withoutArt = 0;
            for (const auto& [name, keys] : full) {
                if (keys.first == 0) {
                    ++withoutArt;
                    // A track that went without art must have a write time of 0; with its real
                    // time the next scan would pass it by and the art would never come.
                    if (FileWriteTimeOf(name) != 0)
                        return 11;
                }
            }
            // There are six tracks, two to an album. Fewer than 2 without art would mean that the
            // store never filled up, more than 4 that not even one picture was stored.
            if (withoutArt < 2 || withoutArt > 4) {
                std::cerr << withoutArt << " tracks without art; store " << fs::file_size(StorePath()) << " bytes\n";
                return 12;
            }
            if (!warned)
                return 13;

            // Remounting changes only the size limit and keeps the files, so the next scan goes on
            // with the same store, now with room for all three pictures.
            if (::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, "size=1m") != 0)
                return 14;
            FullScan();
            for (const auto& [name, keys] : TrackKeys()) {
                if (keys.first == 0 || keys.second == 0) {
                    std::cerr << name << " has no art after space was freed\n";
                    return 15;
                }
            }
            // The warning belongs to the state of the last scan: once the art is stored it must be
            // gone.
            if (!UserWarningLines().empty())
                return 16;
            ExpectArtStoreWhole();
            // Failed expectations inside the callback, such as those of ExpectArtStoreWhole, are
            // turned into a number of their own so that the check outside sees them.
            return ::testing::Test::HasFailure() ? 17 : 0;
        },
        why);

    // 120 is no result of the callback, whose own numbers end at 17: it says that the namespace
    // could not be made, which skips the test.
    if (result == 120)
        GTEST_SKIP() << "the kernel refuses a private mount namespace: " << why;
    EXPECT_EQ(0, result) << "10 mount, 11 write time kept, 12 art count, 13 no warning, 14 remount, 15 art not back, "
                            "16 warning stays, 17 store not whole";
}

} // namespace
