// Folder watching end to end: the real scanner program watches its music
// folder while the test changes it, and the changes must reach the media
// database within 8 s (2 s for the changes to settle, 1 s scan steps, 5 s
// between scans) with one scan per burst of changes.
#include "tests/scanner/ScanTestSupport.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A change the watcher sees reaches the database after the settle time and
// the scan interval (about 8 s; bench_reaction measures it). Unseen, it would
// wait for the hourly rescan: the bound lies far below that, and far above
// what a loaded machine adds to the 8 s (the scan thread ran at nice 19 then, and
// beside two CPU-bound workers per core one scan took over 30 s).
constexpr auto kChangeLimit = 600s;

long ReadNumber(const char* path)
{
    std::ifstream file(path);
    long value = -1;
    file >> value;
    return value;
}

class FerndexWatch : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        Music();
        WriteSettings({{u"TundoDebug", u"1"}});
    }
    void TearDown() override
    {
        scanner_.reset();
        ScanTest::TearDown();
    }

    fs::path Outside() const { return Folder("outside"); }

    // Starts the scanner and waits for the end of its start-up scan.
    void StartScanner(std::vector<std::string> wrapper = {})
    {
        scanner_ = std::make_unique<ScannerProcess>(FERNDEX_PROGRAM, std::move(wrapper));
        scanner_->Start("u");
        ASSERT_TRUE(WaitFor(
            [&] {
                return ScansEnded() >= 1 &&
                       ReadBytes(InstanceFile("TundoStatus.bin")).rfind("Library Contains ", 0) == 0;
            },
            // Ten thousand folders took up to four minutes at a load of 40
            // to 55 (the scan thread ran at nice 19 then).
            600s))
            << "the start-up scan did not end";
    }

    bool HasTrack(const std::string& relative)
    {
        return Db().Value("SELECT COUNT(*) FROM QuarnTable WHERE FileName = '" + MusicRoot() + "/" + relative +
                          "'") == "1";
    }

    // Waits until every check holds (a test failure naming the first check
    // that never held when kChangeLimit passes).
    void WaitForDatabase(const std::vector<std::pair<std::string, std::function<bool()>>>& checks)
    {
        const bool held = WaitFor(
            [&] {
                for (const auto& [what, check] : checks) {
                    if (!check())
                        return false;
                }
                return true;
            },
            kChangeLimit);
        if (!held) {
            for (const auto& [what, check] : checks)
                EXPECT_TRUE(check()) << what;
        }
    }

    std::unique_ptr<ScannerProcess> scanner_;
};

TEST_F(FerndexWatch, FileAndFolderChangesReachTheDatabaseThroughTheWatcherOneScanPerBurst)
{
    for (const char* name : {"A/modify.wav", "A/rename.wav", "A/move.wav", "R/r.wav", "Out/o.wav", "Del/d.wav"})
        WriteWav(Music() / name);
    fs::create_directories(Music("B"));
    WriteWav(Outside() / "In" / "Deep" / "i.wav");
    SetWriteTime(Music() / "A" / "modify.wav", 1000000000);
    StartScanner();
    const std::string modifiedBefore =
        Db().Value("SELECT FileWriteTime FROM QuarnTable WHERE FileName LIKE '%/A/modify.wav'");

    // Files: added, modified, renamed, moved; a folder made with a file.
    WriteWav(Music() / "A" / "new.wav");
    WriteWav(Music() / "A" / "modify.wav", 882, 3);
    fs::rename(Music() / "A" / "rename.wav", Music() / "A" / "renamed.wav");
    fs::rename(Music() / "A" / "move.wav", Music() / "B" / "move.wav");
    WriteWav(Music() / "Made" / "m.wav");
    WaitForDatabase({
        {"file added", [&] { return HasTrack("A/new.wav"); }},
        {"file modified",
         [&] {
             return Db().Value("SELECT FileWriteTime FROM QuarnTable WHERE FileName LIKE '%/A/modify.wav'") !=
                    modifiedBefore;
         }},
        {"file renamed", [&] { return HasTrack("A/renamed.wav") && !HasTrack("A/rename.wav"); }},
        {"file moved", [&] { return HasTrack("B/move.wav") && !HasTrack("A/move.wav"); }},
        {"folder made", [&] { return HasTrack("Made/m.wav"); }},
    });
    ASSERT_TRUE(WaitFor([&] { return ScansEnded() >= 2; }, kChangeLimit));
    const size_t scansAfterFirstBurst = ScansEnded();

    // Folders: renamed, moved in, moved out, deleted.
    fs::rename(Music() / "R", Music() / "R2");
    fs::rename(Outside() / "In", Music() / "In");
    fs::rename(Music() / "Out", Outside() / "Out");
    fs::remove_all(Music() / "Del");
    WaitForDatabase({
        {"folder renamed", [&] { return HasTrack("R2/r.wav") && !HasTrack("R/r.wav"); }},
        {"folder moved in", [&] { return HasTrack("In/Deep/i.wav"); }},
        {"folder moved out", [&] { return !HasTrack("Out/o.wav"); }},
        {"folder deleted", [&] { return !HasTrack("Del/d.wav"); }},
    });
    ASSERT_TRUE(WaitFor([&] { return ScansEnded() >= 3; }, kChangeLimit));

    EXPECT_EQ(2u, scansAfterFirstBurst) << "the start-up scan and one for the first burst";
    EXPECT_EQ(3u, ScansEnded());
    EXPECT_EQ(2u, DebugLogCount("Initiating rescan after folder change")) << "each burst settled once";
    EXPECT_EQ(0u, DebugLogCount("not noticed"));
}

// The scanner stays running between scans with only what watching needs: the
// decoder plug-ins are listed by a short-lived child and never mapped here,
// and what a scan built is given back when it ends. Later changes must still
// be indexed as the first scan indexed its files.
TEST_F(FerndexWatch, AfterItsScanTheScannerMapsNoPluginAndStillIndexesWatchedChanges)
{
    WriteWav(Music() / "Album" / "01.wav");
    WriteWav(Music() / "Album" / "02.wav");
    SetWriteTime(Music() / "Album" / "02.wav", 1000000000);
    StartScanner();
    ASSERT_TRUE(HasTrack("Album/01.wav")) << "the decoders' extensions were listed";
    const std::string maps = ReadBytes("/proc/" + std::to_string(scanner_->Child().Pid()) + "/maps");
    EXPECT_EQ(std::string::npos, maps.find("/decoder/")) << "a decoder plug-in is mapped in the scanner";
    const std::string modifiedBefore =
        Db().Value("SELECT FileWriteTime FROM QuarnTable WHERE FileName LIKE '%/Album/02.wav'");

    WriteWav(Music() / "Album" / "03.wav");
    WriteWav(Music() / "Album" / "02.wav", 882, 3);
    fs::remove(Music() / "Album" / "01.wav");
    WriteWav(Music() / "Later" / "l.wav");
    WaitForDatabase({
        {"file added to a scanned folder", [&] { return HasTrack("Album/03.wav"); }},
        {"file modified",
         [&] {
             return Db().Value("SELECT FileWriteTime FROM QuarnTable WHERE FileName LIKE '%/Album/02.wav'") !=
                    modifiedBefore;
         }},
        {"file deleted", [&] { return !HasTrack("Album/01.wav"); }},
        {"folder made", [&] { return HasTrack("Later/l.wav"); }},
    });
    EXPECT_EQ("3", Db().Value("SELECT COUNT(*) FROM QuarnTable"));
}

TEST_F(FerndexWatch, AFileAddedToTheLastOf10000WatchedFoldersIsSeen)
{
    constexpr int kFolders = 10000;
    if (ReadNumber("/proc/sys/user/max_inotify_watches") < 4 * kFolders)
        GTEST_SKIP() << "the user may not watch enough folders here";
    WriteWav(Music() / "first.wav");
    for (int i = 0; i < kFolders; ++i)
        fs::create_directories(Music() / "Many" / std::to_string(i));
    StartScanner();

    WriteWav(Music() / "Many" / std::to_string(kFolders - 1) / "late.wav");

    WaitForDatabase({{"file in the last folder", [&] { return HasTrack("Many/9999/late.wav"); }}});
    EXPECT_EQ(0u, DebugLogCount("not noticed"));
}

TEST_F(FerndexWatch, AStoppedScannerThatMissesABurstGetsOneFullRescan)
{
    // More files than the kernel queues events for one watcher (two events
    // each: made, then closed after writing).
    const long queued = ReadNumber("/proc/sys/fs/inotify/max_queued_events");
    ASSERT_GT(queued, 0);
    const long files = std::max(20000L, queued);
    WriteWav(Music() / "first.wav");
    fs::create_directories(Music() / "Burst");
    // Its 20,000 trace lines of the walk stay out of the test's output.
    StartScanner({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null"});
    const size_t scansBefore = ScansEnded();
    const size_t logBefore = DebugLogText().size();

    ASSERT_EQ(0, ::kill(scanner_->Child().Pid(), SIGSTOP));
    for (long i = 0; i < files; ++i) {
        const int fd =
            ::open((Music() / "Burst" / ("f" + std::to_string(i) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    for (const char* name : {"w1.wav", "w2.wav", "w3.wav"})
        WriteWav(Music() / "Burst" / name);
    ASSERT_EQ(0, ::kill(scanner_->Child().Pid(), SIGCONT));

    ASSERT_TRUE(WaitFor(
        [&] { return HasTrack("Burst/w1.wav") && HasTrack("Burst/w2.wav") && HasTrack("Burst/w3.wav"); },
        kChangeLimit));
    ASSERT_TRUE(WaitFor([&] { return ScansEnded() > scansBefore; }, kChangeLimit));
    const std::string after = DebugLogText().substr(logBefore);

    EXPECT_EQ(scansBefore + 1, ScansEnded());
    EXPECT_NE(std::string::npos, after.find("Entering folder " + MusicRoot() + "\r\n")) << "the whole root was walked";
    EXPECT_EQ(std::string::npos, after.find("Quick-rescanning changed folder")) << "not by its changed names";
}

TEST_F(FerndexWatch, ALoweredWatchLimitGivesAnUnwatchedRootAndAWarningNamingIt)
{
    // In a user namespace of its own the scanner may watch only 6 folders;
    // the music folder has 11.
    if (testsupport::RunProgram("/usr/bin/unshare", {"-r", "--", "/bin/true"}).exitCode != 0)
        GTEST_SKIP() << "no user namespace can be made here";
    WriteWav(Music() / "first.wav");
    for (int i = 0; i < 10; ++i)
        fs::create_directories(Music() / std::to_string(i));

    StartScanner({"/usr/bin/unshare", "-r", "--", "/bin/sh", "-c",
                  "echo 6 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});

    const std::vector<std::string> warnings = UserWarningLines();
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos,
              warnings[0].find("Changes in " + MusicRoot() +
                               " are not noticed (the system's limit of watched folders is reached "
                               "(fs.inotify.max_user_watches, 6 for this user)); it is rescanned every hour instead."))
        << warnings[0];
    EXPECT_EQ(1u, DebugLogCount("Could not open folder watcher for: " + MusicRoot()));
    EXPECT_EQ(1u, DebugLogCount("Reason: Folder monitoring not available for this resource"));
    EXPECT_TRUE(HasTrack("first.wav")) << "the start-up scan still runs";
}

} // namespace
