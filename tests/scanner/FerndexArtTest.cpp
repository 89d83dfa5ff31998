// The art store end to end: the real scanner program stores the art of a
// library made by the test while it is killed at random points, or while a
// file-size limit makes its writes fail; what it leaves must always read back.
#include "foundation/image/XImage.h"
#include "server/common/MediaDatabase.h"
#include "tests/scanner/ScanTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FerndexArt : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        WriteSettings({{u"TundoDebug", u"1"}});
    }

    // An album of tracks with a folder picture, or with the picture embedded
    // in every track.
    void Album(const std::string& folder, int tracks, const std::string& picture, bool embedded)
    {
        for (int i = 1; i <= tracks; ++i) {
            const fs::path track = Music(folder) / (std::to_string(i) + ".wav");
            if (embedded)
                WriteWavWithPicture(track, picture, folder + " " + std::to_string(i));
            else
                WriteWav(track, 441, i);
        }
        if (!embedded)
            WriteBytes(Music(folder) / "folder.jpg", picture);
    }

    // Runs the scanner until its start-up scan has ended, then quits it.
    void RunOneScan(std::vector<std::string> wrapper = {})
    {
        const size_t before = ScansEnded();
        ScannerProcess scanner(FERNDEX_PROGRAM, std::move(wrapper));
        scanner.Start("u");
        ASSERT_TRUE(WaitFor([&] { return ScansEnded() > before; }, 300s)) << "no scan ended";
        (void)scanner.ReleaseAndTimeTheEnd();
    }
};

TEST_F(FerndexArt, ScansKilledAtRandomPointsLeaveEveryArtRowWhole)
{
    constexpr int kAlbums = 24;
    constexpr int kKills = 20;
    for (int album = 0; album < kAlbums; ++album) {
        Album("Album " + std::to_string(album), 3, MakePicture(400, 300 + album, XImage::TypeJpeg, album),
              album % 4 == 3);
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const fs::path status = InstanceFile("TundoStatus.bin");
    const fs::path store = InstanceFile("ArtStorev7.bin");
    const auto scanning = [&] { return ReadBytes(status).rfind("Scanning Library", 0) == 0; };
    // How long a whole scan takes here sets the range of the kill points.
    std::chrono::milliseconds scan{};
    {
        fs::remove(status);
        ScannerProcess scanner(FERNDEX_PROGRAM);
        scanner.Start("u");
        ASSERT_TRUE(WaitFor(scanning, 300s));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitFor([&] { return ScansEnded() > 0; }, 300s));
        scan = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        (void)scanner.ReleaseAndTimeTheEnd();
    }
    fs::remove(InstanceFile("FerndexMainDBv8.bin"));
    fs::remove(InstanceFile("ArtStorev7.bin"));

    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill + 1));
        // Every start finds art to write: a quarter of the albums get new
        // pictures.
        for (int change = 0; change < kAlbums / 4; ++change) {
            const int album = static_cast<int>(random() % kAlbums);
            const fs::path folder = Music("Album " + std::to_string(album));
            WriteBytes(folder / "folder.jpg",
                       MakePicture(400, 300 + album, XImage::TypeJpeg, 1000 * (kill + 1) + album));
        }
        fs::remove(status);
        const size_t ended = ScansEnded();
        ScannerProcess scanner(FERNDEX_PROGRAM, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null"});
        scanner.Start("u");
        // The kill point is counted from the start of the scan (or, should
        // the scan have been too short to see, from its end). Every other
        // kill comes within 40 ms after the store began to grow, while
        // images, rows and the commit of a flush are being written.
        const auto until = std::chrono::steady_clock::now() + 300s;
        while (!scanning() && ScansEnded() == ended && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        if (kill % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % static_cast<unsigned>(scan.count() + 1)));
        } else {
            const uint64_t before = fs::exists(store) ? fs::file_size(store) : 0;
            const auto last = std::chrono::steady_clock::now() + 2 * scan;
            while ((fs::exists(store) ? fs::file_size(store) : 0) == before && std::chrono::steady_clock::now() < last)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        }
        ASSERT_EQ(0, ::kill(scanner.Child().Pid(), SIGKILL));
        ASSERT_TRUE(scanner.Child().WaitForExit(30000));
        // A scanner that ended before the kill tells how: its exit code.
        const int how = scanner.Child().WaitStatus();
        ASSERT_TRUE(WIFSIGNALED(how)) << "the scanner ended on its own, exit code "
                                      << (WIFEXITED(how) ? WEXITSTATUS(how) : -1);

        if (fs::exists(InstanceFile("FerndexMainDBv8.bin")))
            ExpectArtStoreWhole(true);
        if (HasFatalFailure())
            return;
    }
    RunOneScan();

    ExpectArtStoreWhole();
    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    EXPECT_EQ(std::to_string(3 * kAlbums), db.Value("SELECT COUNT(*) FROM QuarnTable WHERE MainArtSizeCRC != 0"))
        << "every track has its art";
}

TEST_F(FerndexArt, AFileSizeLimitMakesArtWritesFailButNotTheScanner)
{
    // Noise pictures: about 580 KB each, with browse copies of about 60 KB;
    // under a limit of 1 MB per file the store takes the first album's only.
    for (int album = 0; album < 3; ++album)
        Album("Big " + std::to_string(album), 2, MakePicture(800, 800, XImage::TypeJpeg, 50 + album, PictureKind::noise),
              false);

    RunOneScan({"/usr/bin/prlimit", "--fsize=1048576", "--"});
    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    const std::string withArt = db.Value("SELECT COUNT(*) FROM QuarnTable WHERE MainArtSizeCRC != 0");
    const std::vector<std::string> readAgain =
        db.Column("SELECT FileWriteTime FROM QuarnTable WHERE MainArtSizeCRC = 0");

    EXPECT_EQ("6", db.Value("SELECT COUNT(*) FROM QuarnTable"));
    EXPECT_EQ("2", withArt);
    EXPECT_EQ((std::vector<std::string>{"0", "0", "0", "0"}), readAgain);
    ExpectArtStoreWhole();
    bool warned = false;
    for (const std::string& line : UserWarningLines())
        warned = warned || line.find("could not be stored") != std::string::npos;
    EXPECT_TRUE(warned);
}

} // namespace
