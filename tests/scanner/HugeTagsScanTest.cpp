// A library of hostile files scanned with the real Ferndex-ReadTags: tags far
// larger than real ones (make_huge_tag_files.py) are stored within their
// bounds, and pictures whose headers state more pixels than the image kit
// decodes, embedded or lying in a folder, give no art.
#include "foundation/audio/TagFileReader.h"
#include "foundation/image/XImage.h"
#include "server/common/MediaDatabase.h"
#include "server/common/SettingsStore.h"
#include "tests/foundation/image/ImageBombs.h"
#include "tests/scanner/ScanTestSupport.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Text(const ImageBombs::Bytes& bytes)
{
    return {bytes.begin(), bytes.end()};
}

class HugeTagsScan : public ScanTest {
protected:
    // The named files of make_huge_tag_files.py, made in a folder of the
    // music tree.
    void MakeHugeTagFiles(const std::string& folder, const std::vector<std::string>& names)
    {
        std::vector<std::string> args = {MAKE_HUGE_TAG_FILES};
        args.insert(args.end(), names.begin(), names.end());
        args.push_back(Music(folder).string());
        const auto run = testsupport::RunProgram("/usr/bin/python3", args, {}, std::chrono::minutes(5));
        ASSERT_EQ(0, run.exitCode) << run.err;
    }

    std::string Track(const std::string& name) const { return MusicRoot() + "/" + name; }

    // A scan whose readers may take ten minutes a file: the tags are huge by
    // design, and a reader under the sanitizers on a loaded machine needed
    // more than the scanner's usual minute for one, which then failed.
    void NewPatientScanContext() { NewScanContext().tagReader.timeoutMs = 10 * 60 * 1000; }

    // The stored value texts of a track's links of a browse field, in entry
    // order.
    std::vector<std::string> Values(const std::string& name, const std::string& field)
    {
        return Db().Column("SELECT v.storedvalue FROM \"t_" + field + "_to_quarn\" l JOIN QuarnTable q ON q.id = l.id "
                           "JOIN \"t_" + field + "\" v ON v.iId = l.t_id WHERE q.FileName = '" + Track(name) +
                           "' ORDER BY l.entryorder");
    }
};

TEST_F(HugeTagsScan, HugeTagsAreStoredWithinTheirBounds)
{
    MakeHugeTagFiles("Huge", {"title16m.mp3", "title16m.flac", "artists100k.flac"});
    NewPatientScanContext();

    FullScan();

    EXPECT_EQ(TrackPaths(), (std::vector<std::string>{"Huge/artists100k.flac", "Huge/title16m.flac",
                                                      "Huge/title16m.mp3"}));
    EXPECT_TRUE(ErrorRecords(InstanceFile("MediaIndexingErrors.txt")).empty());
    for (const std::string& table : Db().Tables()) {
        for (const auto& [column, type] : Db().ColumnsOf(table)) {
            size_t longest = 0;
            for (const std::string& value : Db().Column("SELECT \"" + column + "\" FROM \"" + table + "\""))
                longest = std::max(longest, value.size());
            EXPECT_LE(longest, kMaxTagValueBytes) << table << "." << column;
        }
    }
    std::string cut;
    for (size_t i = 0; i < kMaxTagValueBytes / 3; ++i)
        cut += "\xE2\x82\xAC";
    for (const char* name : {"Huge/title16m.mp3", "Huge/title16m.flac"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Db().Value("SELECT title FROM QuarnTable WHERE FileName = '" + Track(name) + "'") == cut);
    }
    const std::vector<std::string> artists = Values("Huge/artists100k.flac", "artist");
    ASSERT_EQ(artists.size(), kMaxTagValues);
    EXPECT_EQ(artists.front(), "Artist 000000");
    EXPECT_EQ(artists.back(), "Artist 000255");
}

TEST_F(HugeTagsScan, PicturesStatingTooManyPixelsAreNoArt)
{
    // Main images as found, so that a stored picture reads back as it was.
    WriteSettings({{u"MainArtworkSize", u"-2"}});
    ForgetLoadedSettings();
    MakeHugeTagFiles("Embedded", {"bomb60k.flac"});
    WriteWavWithPicture(Music("Embedded") / "jpeg bomb.wav", Text(ImageBombs::JpegClaimingSize(60000, 60000)),
                        "Jpeg bomb");
    WriteWav(Music("Folder") / "plain.wav");
    WriteBytes(Music("Folder") / "folder.png", Text(ImageBombs::PngClaimingSize(60000, 60000)));
    const std::string fine = MakePicture(64, 64, XImage::TypeJpeg);
    WriteWavWithPicture(Music("Fine") / "fine.wav", fine, "Fine");
    NewPatientScanContext();

    FullScan();

    struct Case {
        const char* track;
        std::string art; // the main image stored; empty: none
    };
    const Case cases[] = {
        // The front cover is the bomb: the back cover after it is the art.
        {"Embedded/bomb60k.flac", ReadBytes(Music("Embedded") / "back.png")},
        {"Embedded/jpeg bomb.wav", ""},
        {"Folder/plain.wav", ""},
        {"Fine/fine.wav", fine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track);
        const std::string where = " FROM QuarnTable WHERE FileName = '" + Track(c.track) + "'";
        const auto main = static_cast<uint64_t>(std::stoll(Db().Value("SELECT MainArtSizeCRC" + where)));
        const auto browse = static_cast<uint64_t>(std::stoll(Db().Value("SELECT QuickBrowseArtSizeCRC" + where)));
        if (c.art.empty()) {
            EXPECT_EQ(main, 0u);
            EXPECT_EQ(browse, 0u);
        } else {
            EXPECT_EQ(main, SizeCRC(c.art.data(), c.art.size()));
            EXPECT_NE(browse, 0u);
        }
    }
    EXPECT_EQ(Db().Value("SELECT COUNT(*) FROM Art WHERE SizeCRC IN (SELECT MainArtSizeCRC FROM QuarnTable)"), "2");
    ExpectArtStoreWhole();
}

} // namespace
