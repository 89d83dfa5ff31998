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

#include <algorithm>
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

// How long a test waits for an event before it gives up: a bound against
// hanging, generous for a loaded machine under the sanitizers. No test
// asserts how quickly an event comes.
constexpr auto kPatience = 60s;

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
            if (!supervisor_.WaitForExit(60000))
                supervisor_.Kill();
        }
        ReapOrphans(kPatience);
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
    std::map<std::string, Process> WaitForRoles(std::vector<std::string> wanted)
    {
        return supervisortest::WaitForRoles(supervisor_.Pid(), bin_, std::move(wanted), kPatience);
    }

    // Waits until the supervisor's children have exactly the roles wanted
    // and the child in role is no longer the process replaced; returns them
    // by role (the last seen when that never happens).
    std::map<std::string, Process> WaitForReplacement(const std::vector<std::string>& wanted, const std::string& role,
                                                      pid_t replaced)
    {
        return WaitForReplacementBy(supervisor_.Pid(), wanted, role, replaced);
    }
    // The same for the children of the supervisor process supervisor.
    std::map<std::string, Process> WaitForReplacementBy(pid_t supervisor, const std::vector<std::string>& wanted,
                                                        const std::string& role, pid_t replaced)
    {
        const auto until = Clock::now() + kPatience;
        auto roles = supervisortest::WaitForRoles(supervisor, bin_, wanted, kPatience);
        while (roles.count(role) && roles.at(role).pid == replaced && Clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            roles = supervisortest::WaitForRoles(supervisor, bin_, wanted, kPatience);
        }
        return roles;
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

    SetQuitEvent(true);
    ASSERT_TRUE(supervisor_.WaitForExit(60000)) << "the quit event did not end the supervisor";

    ASSERT_TRUE(WIFEXITED(supervisor_.WaitStatus()));
    EXPECT_EQ(WEXITSTATUS(supervisor_.WaitStatus()), 0);
    // Gone (not even left to this process as orphans) by the time the
    // supervisor ended: it stopped and reaped them itself.
    for (const auto& [role, p] : roles)
        EXPECT_NE(::kill(p.pid, 0), 0) << role << " still runs";
    EXPECT_TRUE(ReapOrphans(kPatience));
}

TEST_F(SupervisorEndToEnd, KilledChildrenAreStartedAgain)
{
    StartSupervisor();
    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(roles.size(), 3u);

    ::kill(roles.at("scanner 0 u").pid, SIGKILL);
    // The new scanner's process differs from the killed one.
    auto after = WaitForReplacement({"webconfig", "server 0", "scanner 0 u"}, "scanner 0 u", roles.at("scanner 0 u").pid);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after.at("scanner 0 u").pid, roles.at("scanner 0 u").pid) << "the killed scanner was not started again";
    EXPECT_EQ(after.at("server 0").pid, roles.at("server 0").pid) << "the server child was left alone";

    ::kill(after.at("webconfig").pid, SIGKILL);
    auto again = WaitForReplacement({"webconfig", "server 0", "scanner 0 u"}, "webconfig", after.at("webconfig").pid);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_NE(again.at("webconfig").pid, after.at("webconfig").pid) << "the killed web configuration was not started again";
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
    auto after = WaitForReplacement({"webconfig", "server 0", "scanner 0 u", "server 1", "scanner 1 u"}, "server 1", killed);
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

    ASSERT_EQ(after.size(), 3u) << "the scanner that ignored its release was never replaced";
    // The wait lasts at least its time however loaded the machine; what
    // follows it is shown by order, not by a clock: the old scanner is gone
    // by the time its successor runs.
    EXPECT_GE(spent, 1900ms) << "the old scanner gets its 2000 ms";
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

    // As the instances page removes it, with more patience than the page's
    // 10 s for the supervisor's stop, which a loaded machine may need.
    XBuffer records;
    LoadCollections(records);
    const auto begin = Clock::now();
    const CollectionDeletion result = RemoveCollection(records, 2, 60000);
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

    supervisor_.Kill();

    // The children see their mutexes abandoned and end by themselves;
    // nothing here kills them.
    EXPECT_TRUE(ReapOrphans(kPatience)) << "a child outlived the supervisor";
}

TEST_F(SupervisorEndToEnd, ASecondSupervisorSaysOnceThatItWaitsAndTakesOverWhenTheFirstEnds)
{
    StartSupervisor();
    ASSERT_EQ(WaitForRoles({"webconfig", "server 0", "scanner 0 u"}).size(), 3u);
    const std::string waiting = "Another copy of Tundo-UPnP is running; this one waits for it to end.";
    testsupport::HelperProcess second((bin_ / "Tundo-UPnP").string(), {});
    ASSERT_TRUE(second.Started());

    // The line comes before the wait, so once it is read the second copy waits.
    EXPECT_EQ(second.ReadLine(kPatience), waiting);
    EXPECT_TRUE(ChildrenOf(second.Pid()).empty()) << "the second supervisor must wait";

    supervisor_.Kill();
    auto until = Clock::now() + kPatience;
    while (ChildrenOf(second.Pid()).size() < 3 && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ChildrenOf(second.Pid()).size(), 3u) << "the second takes over once the first has ended";
    SetQuitEvent(true);
    EXPECT_EQ(second.WaitExit(kPatience), 0);
    // Whatever else it printed, the waiting line came only once.
    for (std::string line = second.ReadLine(5s); !line.empty(); line = second.ReadLine(5s))
        EXPECT_NE(line, waiting);
}

// The quit event keeps its state while any process has it open. Here the quit
// that ends the first supervisor is still set, and still open (as by a quit
// tool that has not closed it yet), when the supervisor that waited takes
// over: it was meant for the first one, and the second goes on supervising
// (a killed child is started again) until a quit set after it took over.
TEST_F(SupervisorEndToEnd, AQuitMeantForTheFirstSupervisorDoesNotEndTheOneThatTakesOver)
{
    StartSupervisor();
    ASSERT_EQ(WaitForRoles({"webconfig", "server 0", "scanner 0 u"}).size(), 3u);
    testsupport::HelperProcess second((bin_ / "Tundo-UPnP").string(), {});
    ASSERT_TRUE(second.Started());
    ASSERT_EQ(second.ReadLine(kPatience), "Another copy of Tundo-UPnP is running; this one waits for it to end.");

    platform::Event quit;
    ASSERT_TRUE(platform::Event::Create("GlobalTundoQuit", quit)) << errno;
    quit.Set();
    ASSERT_TRUE(supervisor_.WaitForExit(60000)) << "the quit event did not end the first supervisor";

    const std::vector<std::string> all = {"webconfig", "server 0", "scanner 0 u"};
    const auto roles = supervisortest::WaitForRoles(second.Pid(), bin_, all, kPatience);
    ASSERT_EQ(roles.size(), 3u) << "the second supervisor did not take over";
    ::kill(roles.at("server 0").pid, SIGKILL);
    const auto after = WaitForReplacementBy(second.Pid(), all, "server 0", roles.at("server 0").pid);
    ASSERT_EQ(after.size(), 3u) << "the second supervisor ended";
    EXPECT_NE(after.at("server 0").pid, roles.at("server 0").pid) << "the killed server child was not started again";

    quit.Set();
    EXPECT_EQ(second.WaitExit(kPatience), 0) << "a quit set after the take-over did not end the second supervisor";
}

// An "r" posted while 200 idle connections and a client holding half a
// message occupy the control channel is carried out while they still do: no
// client delays another's command. The order of events shows it, not a
// clock: the channel closes the half-message client only when its message
// limit (2 s from its acceptance) runs out, on the thread that runs the
// commands, so a restart carried out at once has started the new server
// child before that close, while a channel that waited for the client would
// start it only after.
TEST_F(SupervisorEndToEnd, ARestartIsCarriedOutWhileOtherClientsHoldTheChannel)
{
    StartSupervisor();
    auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
    ASSERT_EQ(roles.size(), 3u);
    const pid_t supervisor = supervisor_.Pid();
    const std::string path = KT::controlPipePath();
    std::vector<std::unique_ptr<testsupport::RawLocalClient>> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(std::make_unique<testsupport::RawLocalClient>(path));
    // Accepted after the idle ones, so none of them makes it go to make room.
    testsupport::RawLocalClient halfMessage(path);
    ASSERT_TRUE(halfMessage.Connected());
    ASSERT_TRUE(halfMessage.Send("r"));
    // The supervisor's children the moment the channel let go of it.
    std::vector<pid_t> childrenAtTheClose;
    bool closed = false;
    std::thread watch([&] {
        closed = halfMessage.ClosedByServerWithin(kPatience);
        for (const Process& child : ChildrenOf(supervisor))
            childrenAtTheClose.push_back(child.pid);
    });

    PostControlMessage('r', 0);
    auto after = WaitForReplacement({"webconfig", "server 0", "scanner 0 u"}, "server 0", roles.at("server 0").pid);
    watch.join();

    ASSERT_TRUE(after.count("server 0"));
    const pid_t restarted = after.at("server 0").pid;
    EXPECT_NE(restarted, roles.at("server 0").pid) << "the server child was not restarted";
    ASSERT_TRUE(closed) << "the channel never closed the client that sent half a message";
    EXPECT_NE(std::find(childrenAtTheClose.begin(), childrenAtTheClose.end(), restarted), childrenAtTheClose.end())
        << "the restart waited for other clients: the new server child came after the channel let go of the "
           "client that sent half a message";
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
            {"XDG_RUNTIME_DIR=" + base.string()}, kPatience);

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

    testsupport::ProgramRun run = testsupport::RunProgram((bin_ / "Tundo-UPnP").string(), {}, {}, kPatience);

    EXPECT_EQ(run.exitCode, 255) << run.err;
    EXPECT_EQ(LinesWith(run.err, "Cannot start: the control channel " + path + " is held by another process").size(), 1u)
        << run.err;
    EXPECT_EQ(DumpsIn(DataFolder()), std::vector<std::string> {});
    EXPECT_TRUE(ReapOrphans(kPatience));
    platform::UniqueFd probe;
    EXPECT_TRUE(platform::ConnectLocalSocket(path, probe)) << "the holder keeps its socket";
}

} // namespace
