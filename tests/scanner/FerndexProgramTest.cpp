// The real scanner program, started as the supervisor starts it, in the
// test's private home, runtime folder and control channel.
#include "platform/ChildProcess.h"
#include "platform/Mutex.h"
#include "platform/RuntimeFolder.h"
#include "platform/Thread.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FerndexProgram : public ScannerTest {
protected:
    void TearDown() override
    {
        scanner_.Stop();
        ScannerTest::TearDown();
    }

    void Start(const char* mode, const std::string& mutexName = NewMutexName()) { scanner_.Start(mode, mutexName); }
    std::chrono::milliseconds ReleaseAndTimeTheEnd() { return scanner_.ReleaseAndTimeTheEnd(); }

    // The database exists with its schema: the main loop has begun.
    bool DatabaseReady() const
    {
        if (!fs::exists(InstanceFile("FerndexMainDBv8.bin")))
            return false;
        TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
        // The program may be writing: wait for its lock rather than fail.
        sqlite3_busy_timeout(db.Get(), 5000);
        if (db.Value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'FdxConfig'") != "1")
            return false;
        return db.Value("SELECT value FROM FdxConfig WHERE key = 'Revision'") == "20230829";
    }

    bool WaitForDatabase() const
    {
        return concurrencytest::Eventually([this] { return DatabaseReady(); }, 30s);
    }

    void ListMusicFolder() { WriteLines("MediaFoldersWatch.txt", {u"/srv/no-music-here"}); }

    ScannerProcess scanner_{FERNDEX_PROGRAM};
    platform::ChildProcess& child_ = scanner_.Child();
};

std::vector<int> ThreadsOf(pid_t pid)
{
    std::vector<int> tids;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        tids.push_back(std::stoi(entry.path().filename().string()));
    return tids;
}

TEST_F(FerndexProgram, StartCodeSShowsTheScanAndTheQuitMutexEndsTheProgramAtOnce)
{
    ListMusicFolder();
    Start("s");

    ASSERT_TRUE(WaitForDatabase());
    EXPECT_EQ("Scanning Library...", ReadBytes(InstanceFile("TundoStatus.bin")));
    EXPECT_EQ(5, platform::GetThreadNice(child_.Pid())) << "the main thread runs below normal";
    // The scan thread starts right after the database check, at the lowest
    // priority; the thread that starts the tag-reader programs stays at
    // normal priority, as they do.
    const auto threadNamed = [this](const std::string& name) {
        for (int tid : ThreadsOf(child_.Pid())) {
            const fs::path task = "/proc/" + std::to_string(child_.Pid()) + "/task/" + std::to_string(tid);
            if (ReadBytes(task / "comm") == name + "\n")
                return tid;
        }
        return 0;
    };
    int scanThread = 0;
    ASSERT_TRUE(concurrencytest::Eventually([&] { return (scanThread = threadNamed("Ferndex scan")) != 0; }, 30s));
    EXPECT_EQ(10, platform::GetThreadNice(scanThread));
    EXPECT_FALSE(platform::IsThreadIdleIo(scanThread));
    const int starter = threadNamed("Ferndex starter");
    ASSERT_NE(0, starter);
    EXPECT_EQ(0, platform::GetThreadNice(starter));
    EXPECT_FALSE(platform::IsThreadIdleIo(starter));

    // Ends by itself, in far less than the supervisor's patience would allow
    // even on a loaded machine (bench_quit measures the time it takes).
    EXPECT_LT(ReleaseAndTimeTheEnd(), 10s);
}

TEST_F(FerndexProgram, AFieldListEditWipesTheLibraryAndRestartsTheServer)
{
    ListMusicFolder();
    Start("u");
    // Creating a new database drops no library: the server child, which
    // reads the new one once it is there, is not restarted.
    ASSERT_TRUE(WaitForDatabase());
    (void)ReleaseAndTimeTheEnd();
    EXPECT_EQ("", DescribeControlMessages(listener_->Drain()));
    WriteBytes(InstanceFile("ArtStorev7.bin"), std::string(4096, 'x'));
    WriteBytes(InstanceFile("TundoCacheData.bin"), "old cache");
    WriteBytes(InstanceFile("TundoCacheDatav2.bin"), "cache");
    std::vector<std::u16string> fields = {u"artist", u"album", u"title,TEXT", u"mood"};
    WriteLines("MediaDatabaseFieldsv7a.txt", fields);

    Start("u");

    ASSERT_TRUE(listener_->WaitFor('r', 0, 30s));
    EXPECT_EQ(0u, fs::file_size(InstanceFile("ArtStorev7.bin")));
    EXPECT_FALSE(fs::exists(InstanceFile("TundoCacheData.bin")));
    EXPECT_FALSE(fs::exists(InstanceFile("TundoCacheDatav2.bin")));
    ASSERT_TRUE(WaitForDatabase());
    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    EXPECT_EQ("artist;album;title,TEXT;mood", db.Value("SELECT Columns FROM FdxDBColumns"));
    (void)ReleaseAndTimeTheEnd();
}

TEST_F(FerndexProgram, TheIdleModeIndexesNothingAndStillEndsAtOnce)
{
    WriteBytes(InstanceFile("Debug.DisableIndexing"), "");
    const auto started = std::chrono::steady_clock::now();
    Start("s");

    std::this_thread::sleep_for(500ms);

    EXPECT_FALSE(child_.HasExited());
    EXPECT_FALSE(fs::exists(InstanceFile("FerndexMainDBv8.bin")));
    EXPECT_FALSE(fs::exists(InstanceFile("TundoStatus.bin")));
    (void)ReleaseAndTimeTheEnd();
    // The idle mode looks at the quit mutex in waits of 10 s, the first one
    // begun after the start: ended before that wait could run out, the
    // program was woken by the release, not by the end of the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "it waited for its idle wait to run out";
}

TEST_F(FerndexProgram, AMutexNameThatIsNoChildMutexNameGivesNoQuitMutex)
{
    ListMusicFolder();
    Start("u", "../not-a-mutex");

    ASSERT_TRUE(WaitForDatabase());
    std::this_thread::sleep_for(300ms);

    EXPECT_FALSE(child_.HasExited()) << "it ended although nobody could release a quit mutex";
    for (const auto& entry : fs::directory_iterator(platform::RuntimeFolderPath()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("not-a-mutex"));
    child_.Kill();
}

} // namespace
