// The real server program run as a supervisor in a private home, with a
// stand-in scanner beside it.
#include "platform/ChildProcess.h"
#include "foundation/net/KTPipe.h"
#include "platform/Event.h"
#include "platform/LocalSocket.h"
#include "foundation/core/XBuffer.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/InstancesFile.h"
#include "tests/server/supervisor/SupervisorTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/QuitEvent.h"
#include "tests/support/RawLocalClient.h"
#include "tests/support/RunProgram.h"
#include "tests/support/RuntimeTestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::SetQuitEvent;

// One runtime folder for the whole program: the test process talks to the
// supervisor's named objects and control channel through it.
const auto* const kRuntime = testing::AddGlobalTestEnvironment(new testsupport::RuntimeTestEnvironment);

using supervisortest::ChildrenOf;
using supervisortest::Process;

class SupervisorEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        // The server children hold port 26125: each test runs its supervisor
        // in a network namespace of its own, so two never meet.
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        std::string why;
        ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
        // Children whose supervisor was killed are handed to this process, so
        // the tests can see them end and reap them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        root_ = fs::temp_directory_path() / ("supervisor-e2e-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        bin_ = root_ / "bin";
        log_ = root_ / "standin-log";
        for (const fs::path& p : {bin_, log_, root_ / "home", root_ / "data", root_ / "config"})
            fs::create_directories(p);
        // The supervisor starts "Ferndex" from its own folder: a copy of the
        // program beside the stand-in scanner.
        fs::path built = fs::read_symlink("/proc/self/exe").parent_path();
        fs::copy_file(built / "Tundo-UPnP", bin_ / "Tundo-UPnP");
        fs::copy_file(built / "supervisor_scanner_standin", bin_ / "Ferndex");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("TUNDO_TEST_STANDIN_LOG", log_.c_str(), 1);
        ::unsetenv("TUNDO_TEST_STANDIN_IGNORE_RELEASE");
    }

    void TearDown() override
    {
        if (supervisor_.IsStarted()) {
            SetQuitEvent(true);
            if (!supervisor_.WaitForExit(15000))
                supervisor_.Kill();
        }
        ReapOrphans(5s);
        SetQuitEvent(false);
        fs::remove_all(root_);
    }

    fs::path DataFolder() const { return root_ / "data" / "Tonewright" / "Ferndex-r8"; }

    void StartSupervisor()
    {
        ASSERT_TRUE(platform::ChildProcess::Spawn({(bin_ / "Tundo-UPnP").string()}, supervisor_)) << errno;
    }

    // Waits until the supervisor's children have exactly the roles wanted
    // (in any order); returns them by role.
    std::map<std::string, Process> WaitForRoles(std::vector<std::string> wanted, std::chrono::seconds limit = 10s)
    {
        return supervisortest::WaitForRoles(supervisor_.Pid(), bin_, std::move(wanted), limit);
    }

    bool ReapOrphans(std::chrono::milliseconds limit) { return supervisortest::ReapOrphans(bin_, limit); }

    void WriteInstances(std::vector<std::array<int32_t, 3>> records)
    {
        std::ofstream out(DataFolder() / "TundoUPnPCollections.bin", std::ios::binary | std::ios::trunc);
        for (const auto& r : records) {
            for (int32_t v : r) {
                char le[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                              static_cast<char>(v >> 24)};
                out.write(le, 4);
            }
        }
    }

    fs::path root_;
    fs::path bin_;
    fs::path log_;
    platform::ChildProcess supervisor_;
};

TEST_F(SupervisorEndToEnd, StartsItsChildrenAndEndsEverythingOnTheQuitEvent)
{
    StartSupervisor();

    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(roles.size(), 3u);
    EXPECT_TRUE(fs::exists(DataFolder() / "TundoUPnPCollections.bin"));
    EXPECT_TRUE(fs::exists(DataFolder() / "TundoUPnPDefinedBrowseTreev7.txt"));

    auto begin = Clock::now();
    SetQuitEvent(true);
    ASSERT_TRUE(supervisor_.WaitForExit(10000));

    EXPECT_LT(Clock::now() - begin, 6s) << "the quit event should end everything in about 3 s";
    ASSERT_TRUE(WIFEXITED(supervisor_.WaitStatus()));
    EXPECT_EQ(WEXITSTATUS(supervisor_.WaitStatus()), 0);
    for (const auto& [role, p] : roles)
        EXPECT_NE(::kill(p.pid, 0), 0) << role << " still runs";
    EXPECT_TRUE(ReapOrphans(2s));
}

TEST_F(SupervisorEndToEnd, KilledChildrenAreStartedAgain)
{
    StartSupervisor();
    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(roles.size(), 3u);

    auto begin = Clock::now();
    ::kill(roles.at("scanner 0 u").pid, SIGKILL);
    auto after = WaitForRoles({"webconfig", "server 0", "scanner 0 u"}, 10s);
    ASSERT_EQ(after.size(), 3u);
    // Wait for the new scanner's process to differ from the killed one.
    while (after.at("scanner 0 u").pid == roles.at("scanner 0 u").pid && Clock::now() - begin < 10s)
        after = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    EXPECT_NE(after.at("scanner 0 u").pid, roles.at("scanner 0 u").pid);
    EXPECT_LT(Clock::now() - begin, 5s) << "a killed scanner should be back in about 2 s";
    EXPECT_EQ(after.at("server 0").pid, roles.at("server 0").pid) << "the server child was left alone";

    ::kill(after.at("webconfig").pid, SIGKILL);
    begin = Clock::now();
    auto again = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    while (again.at("webconfig").pid == after.at("webconfig").pid && Clock::now() - begin < 10s)
        again = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    EXPECT_NE(again.at("webconfig").pid, after.at("webconfig").pid);
}

TEST_F(SupervisorEndToEnd, ReloadStartsANewlyEnabledInstanceAndWatchesItsChildren)
{
    StartSupervisor();
    auto first = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(first.size(), 3u);

    WriteInstances({{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 1, 0}}); // instance 1 listed twice, 2 disabled
    PostControlMessage('I', 0);
    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u", "server 1", "scanner 1 u"});
    ASSERT_EQ(roles.size(), 5u);
    EXPECT_EQ(roles.at("server 0").pid, first.at("server 0").pid) << "instance 0 keeps running untouched";
    EXPECT_TRUE(fs::exists(DataFolder() / "1" / "TundoConfigV2.bin")) << "the new instance got its default files";

    // A child started after the wait loop began is watched too.
    pid_t killed = roles.at("server 1").pid;
    ::kill(killed, SIGKILL);
    auto begin = Clock::now();
    auto after = WaitForRoles({"webconfig", "server 0", "scanner 0 u", "server 1", "scanner 1 u"});
    while (after.count("server 1") && after.at("server 1").pid == killed && Clock::now() - begin < 10s)
        after = WaitForRoles({"webconfig", "server 0", "scanner 0 u", "server 1", "scanner 1 u"});
    ASSERT_TRUE(after.count("server 1"));
    EXPECT_NE(after.at("server 1").pid, killed);

    WriteInstances({{0, 0, 0}, {1, 1, 0}});
    PostControlMessage('I', 0);
    auto reduced = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(reduced.size(), 3u);
    EXPECT_EQ(reduced.at("scanner 0 u").pid, first.at("scanner 0 u").pid) << "disabling 1 leaves 0 alone";
}

TEST_F(SupervisorEndToEnd, AChildThatIgnoresItsReleaseIsKilledAfterTheWait)
{
    ::setenv("TUNDO_TEST_STANDIN_IGNORE_RELEASE", "1", 1);
    StartSupervisor();
    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(roles.size(), 3u);
    pid_t stubborn = roles.at("scanner 0 u").pid;

    auto begin = Clock::now();
    PostControlMessage('s', 0);
    auto after = WaitForRoles({"webconfig", "server 0", "scanner 0 s"});
    auto spent = Clock::now() - begin;

    ASSERT_EQ(after.size(), 3u);
    EXPECT_GE(spent, 1900ms) << "the old scanner gets its 2000 ms";
    EXPECT_LT(spent, 6s);
    EXPECT_NE(::kill(stubborn, 0), 0) << "the scanner that ignored its release was killed";
}

TEST_F(SupervisorEndToEnd, DatabasesAreDeletedOnlyOnceTheChildrenAreGone)
{
    StartSupervisor();
    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(roles.size(), 3u);
    for (const char* name : {"FerndexMainDBv8.bin", "ArtStorev7.bin", "TundoCacheDatav2.bin"})
        std::ofstream(DataFolder() / name) << "data";

    PostControlMessage('S', 0);
    auto after = WaitForRoles({"webconfig", "server 0", "scanner 0 s"});

    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after.at("server 0").pid, roles.at("server 0").pid);
    for (const char* name : {"FerndexMainDBv8.bin", "ArtStorev7.bin", "TundoCacheDatav2.bin"})
        EXPECT_FALSE(fs::exists(DataFolder() / name)) << name;
    EXPECT_NE(::kill(roles.at("scanner 0 u").pid, 0), 0);
}

TEST_F(SupervisorEndToEnd, ARemovedInstanceLosesItsFolderOnlyAfterItsChildren)
{
    // Scanners that ignore their release make the stop take its full wait.
    ::setenv("TUNDO_TEST_STANDIN_IGNORE_RELEASE", "1", 1);
    fs::create_directories(DataFolder());
    WriteInstances({{0, 0, 0}, {2, 0, 0}});
    StartSupervisor();
    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u", "server 2", "scanner 2 u"});
    ASSERT_EQ(roles.size(), 5u);
    std::ofstream(DataFolder() / "2" / "FerndexMainDBv8.bin") << "db";
    SetTonewrightAppDataFolder(GetAppDataRoot());

    // As the instances page removes it.
    XBuffer records;
    LoadCollections(records);
    const auto begin = Clock::now();
    const CollectionDeletion result = RemoveCollection(records, 2);
    const auto spent = Clock::now() - begin;

    EXPECT_EQ(result, CollectionDeletion::Deleted);
    EXPECT_FALSE(fs::exists(DataFolder() / "2"));
    for (const char* role : {"server 2", "scanner 2 u"})
        EXPECT_NE(::kill(roles.at(role).pid, 0), 0) << role << " outlived its folder";
    EXPECT_GE(spent, 1900ms) << "the folder waited for the scanner's stop";
    auto left = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    EXPECT_EQ(left.at("server 0").pid, roles.at("server 0").pid);
    SetTonewrightAppDataFolder(XStr());
}

TEST_F(SupervisorEndToEnd, KillingTheSupervisorEndsEveryChild)
{
    StartSupervisor();
    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(roles.size(), 3u);

    auto begin = Clock::now();
    supervisor_.Kill();

    // The children see their mutexes abandoned and end by themselves.
    EXPECT_TRUE(ReapOrphans(5s));
    EXPECT_LT(Clock::now() - begin, 3s) << "children should end within about 1 s";
}

TEST_F(SupervisorEndToEnd, ASecondSupervisorSaysOnceThatItWaitsAndTakesOverWhenTheFirstEnds)
{
    StartSupervisor();
    ASSERT_EQ(WaitForRoles({"webconfig", "server 0", "scanner 0 u"}).size(), 3u);
    const std::string waiting = "Another copy of Tundo-UPnP is running; this one waits for it to end.";
    testsupport::HelperProcess second((bin_ / "Tundo-UPnP").string(), {});
    ASSERT_TRUE(second.Started());

    // The line comes before the wait, so once it is read the second copy waits.
    EXPECT_EQ(second.ReadLine(30s), waiting);
    EXPECT_TRUE(ChildrenOf(second.Pid()).empty()) << "the second supervisor must wait";

    supervisor_.Kill();
    auto until = Clock::now() + 30s;
    while (ChildrenOf(second.Pid()).size() < 3 && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ChildrenOf(second.Pid()).size(), 3u) << "the second takes over once the first has ended";
    SetQuitEvent(true);
    EXPECT_EQ(second.WaitExit(30s), 0);
    // Whatever else it printed, the waiting line came only once.
    for (std::string line = second.ReadLine(5s); !line.empty(); line = second.ReadLine(5s))
        EXPECT_NE(line, waiting);
}

// An "r" posted while 200 idle connections and a client trickling a byte
// every 1.5 s hold the control channel is carried out at once: no client
// delays another's command.
TEST_F(SupervisorEndToEnd, ARestartIsCarriedOutWhileOtherClientsHoldTheChannel)
{
    StartSupervisor();
    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(roles.size(), 3u);
    const std::string path = KT::controlPipePath();
    std::vector<std::unique_ptr<testsupport::RawLocalClient>> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(std::make_unique<testsupport::RawLocalClient>(path));
    testsupport::RawLocalClient trickler(path);
    ASSERT_TRUE(trickler.Connected());
    std::atomic<bool> stop {false};
    std::thread trickle([&] {
        for (char c : std::string("rrrrrrrr")) {
            if (!trickler.Send(std::string(1, c)))
                return;
            for (int i = 0; i < 30 && !stop; ++i)
                std::this_thread::sleep_for(50ms);
            if (stop)
                return;
        }
    });
    std::this_thread::sleep_for(200ms);

    const auto posted = Clock::now();
    PostControlMessage('r', 0);
    auto after = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    while (after.count("server 0") && after.at("server 0").pid == roles.at("server 0").pid &&
           Clock::now() - posted < 15s)
        after = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    const auto spent = Clock::now() - posted;
    stop = true;
    trickle.join();

    ASSERT_TRUE(after.count("server 0"));
    EXPECT_NE(after.at("server 0").pid, roles.at("server 0").pid) << "the server child was restarted";
    EXPECT_LT(spent, 2500ms) << "the restart waited for other clients";
    EXPECT_EQ(after.at("scanner 0 u").pid, roles.at("scanner 0 u").pid) << "\"r\" restarts no scanner";
}

// The dump files in the data folder's crashes folder.
std::vector<std::string> DumpsIn(const fs::path& dataFolder)
{
    std::vector<std::string> dumps;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dataFolder / "crashes", ec))
        if (entry.path().extension() == ".dmp")
            dumps.push_back(entry.path().filename());
    return dumps;
}

// The lines of a text that hold a part.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
    return lines;
}

// A runtime folder that is not private to this user ends the start at once:
// one line on standard error naming the folder and why, a non-zero exit
// code, no crash and no dump.
TEST_F(SupervisorEndToEnd, AnUnsafeRuntimeFolderEndsTheStartWithItsReason)
{
    const fs::path base = root_ / "runtime";
    const fs::path folder = base / "Tundo";
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* reason;
        bool needsRoot;
    } const cases[] = {
        {.name = "owned by another user",
            .plant = [&] {
                fs::create_directory(folder);
                ::chmod(folder.c_str(), 0700);
                if (::chown(folder.c_str(), 65534, 65534) != 0)
                    ADD_FAILURE() << "chown: " << std::strerror(errno);
            },
            .reason = "belongs to another user or is open to others", .needsRoot = true},
        {.name = "open to everyone",
            .plant = [&] {
                fs::create_directory(folder);
                ::chmod(folder.c_str(), 0777);
            },
            .reason = "belongs to another user or is open to others", .needsRoot = false},
        {.name = "a link", .plant = [&] { fs::create_directory_symlink(root_ / "home", folder); },
            .reason = "is a link or not a folder", .needsRoot = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        fs::remove_all(base);
        fs::create_directories(base);
        c.plant();

        testsupport::ProgramRun run = testsupport::RunProgram((bin_ / "Tundo-UPnP").string(), {},
            {"XDG_RUNTIME_DIR=" + base.string()}, 30s);

        EXPECT_EQ(run.exitCode, 255) << run.err;
        const std::string expected = "Cannot start: the runtime folder " + folder.string() + " " + c.reason;
        EXPECT_EQ(LinesWith(run.err, "Cannot start").size(), 1u) << run.err;
        EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
        EXPECT_EQ(DumpsIn(DataFolder()), std::vector<std::string> {});
        EXPECT_TRUE(ChildrenOf(::getpid()).empty()) << "no child was started";
    }
}

// Another process holding the control channel's socket ends the start after
// the children started so far are stopped: one line naming the channel, a
// non-zero exit code, no dump.
TEST_F(SupervisorEndToEnd, AHeldControlChannelEndsTheStartWithItsReason)
{
    const std::string path = KT::controlPipePath();
    platform::UniqueFd holder;
    ASSERT_EQ(platform::ListenLocalSocket(path, holder), platform::LocalListenResult::Listening) << errno;

    testsupport::ProgramRun run = testsupport::RunProgram((bin_ / "Tundo-UPnP").string(), {}, {}, 60s);

    EXPECT_EQ(run.exitCode, 255) << run.err;
    EXPECT_EQ(LinesWith(run.err, "Cannot start: the control channel " + path + " is held by another process").size(), 1u)
        << run.err;
    EXPECT_EQ(DumpsIn(DataFolder()), std::vector<std::string> {});
    EXPECT_TRUE(ReapOrphans(5s));
    platform::UniqueFd probe;
    EXPECT_TRUE(platform::ConnectLocalSocket(path, probe)) << "the holder keeps its socket";
}

} // namespace
