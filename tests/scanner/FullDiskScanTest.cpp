// Scans whose data folder fills up: the data folder lies on a small file
// system in memory of the test's own (a private mount namespace), the music
// on the ordinary disk. A full disk must cost nothing but time: the media
// database stays whole and consistent with the art store, the user learns
// that the scan could not write, and once there is space again the next scan
// finishes the library.
#include "scanner/ScanDriver.h"

#include "foundation/image/XImage.h"
#include "tests/scanner/ScanTestSupport.h"
#include "tests/support/MountNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

class FullDiskScanTest : public ScanTest {
protected:
    // Puts the data folder on a file system in memory of size bytes, with
    // the files it holds now; false when that could not be done.
    bool MoveDataFolderToSmallFileSystem(const std::string& size)
    {
        const fs::path saved = Root() / "saved data folder";
        std::error_code error;
        fs::copy(DataDir(), saved, fs::copy_options::recursive, error);
        if (error || !testsupport::MountEmptyFileSystem(DataDir().string(), size))
            return false;
        fs::copy(saved, DataDir(), fs::copy_options::recursive, error);
        return !error;
    }

    std::string Status() const { return ReadBytes(InstanceFile("TundoStatus.bin")); }

    // A scan as the main loop runs it: the scan, then the statistics line.
    void ScanAsTheMainLoopDoes()
    {
        FullScan();
        LogLibraryStatistics(Context());
    }

    bool Warned(const std::string& text) const
    {
        for (const std::string& line : UserWarningLines()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(FullDiskScanTest, AScanThatFillsTheDataFolderLosesNothingAndTheNextScanFinishes)
{
    // 40 albums of 6 tracks, each album with a folder picture of noise
    // (which does not compress): far more art than 3 MB hold.
    constexpr int kAlbums = 40;
    constexpr int kTracksPerAlbum = 6;
    for (int album = 0; album < kAlbums; ++album) {
        const std::string folder = "Album " + std::to_string(album);
        for (int track = 1; track <= kTracksPerAlbum; ++track)
            WriteWav(Music(folder) / (std::to_string(track) + ".wav"), 441, album * kTracksPerAlbum + track);
        WriteBytes(Music(folder) / "folder.jpg", MakePicture(300, 300, XImage::TypeJpeg, album, PictureKind::noise));
    }
    std::string why;
    const int result = RunInPrivateMountNamespace(
        [&]() -> int {
            if (!MoveDataFolderToSmallFileSystem("3m"))
                return 10;

            ScanAsTheMainLoopDoes();
            const std::string integrity = Db().Value("PRAGMA integrity_check");
            const std::string statusWhenFull = Status();
            const bool warnedWhenFull = Warned(DataDir().string());
            std::cerr << "when full: " << TrackPaths().size() << " tracks, status \"" << statusWhenFull << "\"\n";
            for (const std::string& line : UserWarningLines())
                std::cerr << "warning: " << line << "\n";
            ExpectArtStoreWhole();
            db_.reset();
            if (integrity != "ok")
                return 11;
            if (statusWhenFull.find("could not") == std::string::npos ||
                statusWhenFull.find(DataDir().string()) == std::string::npos)
                return 12;
            if (!warnedWhenFull)
                return 13;

            if (!testsupport::ResizeFileSystem(DataDir().string(), "64m"))
                return 14;
            ScanAsTheMainLoopDoes();
            const size_t tracks = TrackPaths().size();
            const std::string withoutArt = Db().Value("SELECT COUNT(*) FROM QuarnTable WHERE MainArtSizeCRC = 0");
            std::cerr << "after space returned: " << tracks << " tracks, " << withoutArt << " without art, status \""
                      << Status() << "\"\n";
            if (tracks != kAlbums * kTracksPerAlbum || withoutArt != "0")
                return 15;
            if (Status().rfind("Library Contains 240 Tracks", 0) != 0 || !UserWarningLines().empty())
                return 16;
            ExpectArtStoreWhole();
            return ::testing::Test::HasFailure() ? 17 : 0;
        },
        why);

    if (result == 120)
        GTEST_SKIP() << "the kernel refuses a private mount namespace: " << why;
    EXPECT_EQ(0, result) << "10 mount, 11 integrity, 12 status, 13 warning, 14 remount, 15 rows after space "
                            "returned, 16 status or warning stays, 17 art store not whole";
}

} // namespace
