// The real scanner program, started as the supervisor starts it, in the
// test's private home, runtime folder and control channel.
#include "platform/ChildProcess.h"
#include "platform/Mutex.h"
#include "platform/RuntimeFolder.h"
#include "platform/Thread.h"
#include "tests/scanner/ScannerTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string NewMutexName()
{
    std::random_device random;
    std::string name;
    for (int i = 0; i < 32; ++i)
        name.push_back("0123456789ABCDEF"[random() % 16]);
    return name;
}

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class FerndexProgram : public ScannerTest {
protected:
    void TearDown() override
    {
        if (quitHeld_)
            quit_.Release();
        if (child_.IsStarted())
            child_.StopWithin(5000);
        ScannerTest::TearDown();
    }

    // Starts Ferndex for instance 0 with a quit mutex that this test holds.
    void Start(const char* mode, const std::string& mutexName = NewMutexName())
    {
        if (platform::IsValidObjectName(mutexName) && mutexName.size() == 32) {
            ASSERT_TRUE(platform::Mutex::Create(mutexName, quit_)) << errno;
            ASSERT_EQ(platform::Mutex::WaitResult::acquired, quit_.Acquire());
            quitHeld_ = true;
        }
        ASSERT_TRUE(platform::ChildProcess::Spawn(
            {FERNDEX_PROGRAM, "--tundoid", "0", "--mutex", mutexName, "--ferndex-param", mode}, child_))
            << errno;
    }

    // Releases the quit mutex and returns how long the program took to end
    // (a failure when it did not end within 5 s).
    std::chrono::milliseconds ReleaseAndTimeTheEnd()
    {
        const auto released = Clock::now();
        quit_.Release();
        quitHeld_ = false;
        const bool ended = child_.WaitForExit(5000);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(WIFEXITED(child_.WaitStatus()) && WEXITSTATUS(child_.WaitStatus()) == 0);
        return took;
    }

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
        return WaitUntil([this] { return DatabaseReady(); }, 20s);
    }

    void ListMusicFolder() { WriteLines("MediaFoldersWatch.txt", {u"/srv/no-music-here"}); }

    platform::Mutex quit_;
    bool quitHeld_ = false;
    platform::ChildProcess child_;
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
    // The scan thread starts right after the database check.
    const bool idleScanThread = WaitUntil(
        [this] {
            for (int tid : ThreadsOf(child_.Pid())) {
                if (platform::GetThreadNice(tid) == 19 && platform::IsThreadIdleIo(tid))
                    return true;
            }
            return false;
        },
        10s);
    EXPECT_TRUE(idleScanThread) << "no thread at nice 19 in the idle I/O class";

    EXPECT_LT(ReleaseAndTimeTheEnd(), 200ms);
}

TEST_F(FerndexProgram, AFieldListEditWipesTheLibraryAndRestartsTheServer)
{
    ListMusicFolder();
    Start("u");
    // Creating the database is a rebuild too: the server is told at once.
    ASSERT_TRUE(listener_->WaitFor('r', 0, 20s));
    ASSERT_TRUE(WaitForDatabase());
    (void)ReleaseAndTimeTheEnd();
    WriteBytes(InstanceFile("ArtStorev7.bin"), std::string(4096, 'x'));
    WriteBytes(InstanceFile("TundoCacheData.bin"), "old cache");
    WriteBytes(InstanceFile("TundoCacheDatav2.bin"), "cache");
    std::vector<std::u16string> fields = {u"artist", u"album", u"title,TEXT", u"mood"};
    WriteLines("MediaDatabaseFieldsv7a.txt", fields);

    Start("u");

    ASSERT_TRUE(listener_->WaitFor('r', 0, 20s));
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
    Start("s");

    std::this_thread::sleep_for(500ms);

    EXPECT_FALSE(child_.HasExited());
    EXPECT_FALSE(fs::exists(InstanceFile("FerndexMainDBv8.bin")));
    EXPECT_FALSE(fs::exists(InstanceFile("TundoStatus.bin")));
    EXPECT_LT(ReleaseAndTimeTheEnd(), 200ms);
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
