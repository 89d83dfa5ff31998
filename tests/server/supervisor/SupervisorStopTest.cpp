// The supervisor's stops and restarts in this process, over real child
// processes (the stand-in scanner in every role), with children that cannot
// end when terminated: the platform's test hook stands for a child that the
// kernel holds inside a call on a share that stopped answering.
#include "foundation/process/XProcess.h"
#include "platform/ChildProcess.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/supervisor/Supervisor.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/RuntimeTestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto* const kRuntime = testing::AddGlobalTestEnvironment(new testsupport::RuntimeTestEnvironment);

// How long a test waits for a stop before it takes it as held: a bound
// against hanging only.
constexpr auto kPatience = 30s;

// Runs work on a thread of its own and waits for it up to kPatience, so that
// work held by a child that cannot end is seen failing rather than hanging
// the test. Returns how long it took, or nothing when it did not return in
// time; the thread is joined once release has run (it lets the children
// end).
std::optional<Clock::duration> TimedRun(const std::function<void()>& work, const std::function<void()>& release)
{
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    const auto begin = Clock::now();
    std::thread runner(std::move(task));
    const bool returned = done.wait_for(kPatience) == std::future_status::ready;
    const auto spent = Clock::now() - begin;
    release();
    runner.join();
    if (!returned)
        return std::nullopt;
    return spent;
}

class SupervisorStop : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::EventFd::Create(state_.childrenChanged));
        const fs::path standIn = fs::read_symlink("/proc/self/exe").parent_path() / "supervisor_scanner_standin";
        state_.serverProgram = XStr(standIn.c_str(), true);
        state_.scannerProgram = state_.serverProgram;
        ::unsetenv("TUNDO_TEST_STANDIN_LOG");
        SetTonewrightAppDataFolder(GetAppDataRoot());
        leftBefore_ = platform::ChildrenLeftBehind();
    }

    void TearDown() override
    {
        held_.reset();
        StopAllChildren(state_);
        SetTonewrightAppDataFolder(XStr());
        ::unsetenv("TUNDO_TEST_STANDIN_IGNORE_RELEASE");
    }

    // Whether the children launched next ignore their release (and run until
    // they are killed).
    static void IgnoreRelease(bool ignore)
    {
        if (ignore)
            ::setenv("TUNDO_TEST_STANDIN_IGNORE_RELEASE", "1", 1);
        else
            ::unsetenv("TUNDO_TEST_STANDIN_IGNORE_RELEASE");
    }

    InstanceRecord& AddInstance(int32_t id, bool serverIgnores, bool scannerIgnores)
    {
        state_.instances.push_back(std::make_unique<InstanceRecord>());
        InstanceRecord& record = *state_.instances.back();
        record.id = id;
        IgnoreRelease(serverIgnores);
        LaunchServerInstance(state_, record);
        IgnoreRelease(scannerIgnores);
        LaunchLibraryScanner(state_, record, u'u');
        IgnoreRelease(false);
        EXPECT_TRUE(record.server.IsRunning());
        EXPECT_TRUE(record.scanner.IsRunning());
        return record;
    }

    // From now on, every child this process kills cannot end until Release.
    void HoldKilledChildren() { held_.emplace(); }

    // Fills the cap of children left behind: children started here and
    // killed, which cannot end until Release (or LetEnd of one of the pids,
    // given in pids when asked for).
    void LeaveChildrenBehindUpToTheCap(std::vector<pid_t>* pids = nullptr)
    {
        HoldKilledChildren();
        std::vector<platform::ChildProcess> stuck(kMaxChildrenLeftBehind);
        std::vector<platform::ChildProcess*> all;
        for (platform::ChildProcess& child : stuck) {
            ASSERT_TRUE(platform::ChildProcess::Spawn({"/bin/sleep", "600"}, child)) << errno;
            all.push_back(&child);
            if (pids)
                pids->push_back(child.Pid());
        }
        platform::ChildProcess::StopChildrenWithin(all, 0);
        ASSERT_EQ(platform::ChildrenLeftBehind(), leftBefore_ + kMaxChildrenLeftBehind);
    }
    void Release() { held_.reset(); }

    static bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

    // Waits until the children left behind since the test began have been
    // reaped (they end as soon as the hook lets them; the wait is a bound
    // against hanging only).
    bool LeftBehindAreReaped() const
    {
        return concurrencytest::Eventually([&] { return platform::ChildrenLeftBehind() == leftBefore_; });
    }

    filestest::TempTree tree_;
    filestest::IsolatedEnvironment environment_ {tree_};
    SupervisorState state_;
    size_t leftBefore_ = 0;
    std::optional<platform::KilledChildrenHeldForTesting> held_;
};

// The supervisor's stop, whatever its children wait on: every child is
// released at once, they share one wait of 2000 ms, and those that did not
// end are terminated without waiting for them to end. With four of five
// children that ignore their release and cannot end, the stop ends within
// 5 s (stopped in turn, their waits alone would take 8 s), and the children
// are reaped once they can end.
TEST_F(SupervisorStop, TheStopOfAllChildrenEndsWithinFiveSecondsWhenChildrenCannotEnd)
{
    IgnoreRelease(true);
    LaunchWebConfig(state_);
    IgnoreRelease(false);
    AddInstance(0, true, true);
    AddInstance(1, true, false);
    std::vector<pid_t> pids = {state_.webConfig.Pid()};
    for (const auto& record : state_.instances) {
        pids.push_back(record->server.Pid());
        pids.push_back(record->scanner.Pid());
    }
    HoldKilledChildren();

    size_t leftWhileHeld = 0;
    const auto spent = TimedRun(
        [&] {
            StopAllChildren(state_);
            leftWhileHeld = platform::ChildrenLeftBehind();
        },
        [&] { Release(); });

    ASSERT_TRUE(spent) << "the stop waited for children that could not end";
    EXPECT_LT(*spent, 5s);
    EXPECT_GE(*spent, std::chrono::milliseconds(XProcess::kStopWaitMs)) << "the children get their wait";
    EXPECT_TRUE(state_.instances.empty());
    EXPECT_FALSE(state_.webConfig.IsRunning());
    EXPECT_EQ(leftWhileHeld, leftBefore_ + 4) << "the four children that ignored their release are left behind";
    EXPECT_TRUE(LeftBehindAreReaped());
    for (const pid_t pid : pids)
        EXPECT_TRUE(Reaped(pid)) << "child " << pid << " is reaped once it can end";
}

// A control command that stops a child which cannot end is not held by it:
// the old child gets its 2000 ms, is terminated and left behind, and the new
// one runs. For "S" the databases are deleted once both children have been
// stopped, and both are started again.
TEST_F(SupervisorStop, ARestartIsNotHeldByAChildThatCannotEnd)
{
    struct Case {
        char letter;
        bool server;  // the command replaces the server child
        bool scanner; // ... the scanner
    } const cases[] = {{'r', true, false}, {'u', false, true}, {'s', false, true}, {'S', true, true}};
    const fs::path data = tree_.Path("data/Tonewright/Ferndex-r8");
    fs::create_directories(data);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("command ") + c.letter);
        state_.instances.clear();
        InstanceRecord& record = AddInstance(0, true, true);
        const pid_t server = record.server.Pid();
        const pid_t scanner = record.scanner.Pid();
        std::ofstream(data / "FerndexMainDBv8.bin") << "db";
        HoldKilledChildren();

        const auto spent = TimedRun([&] { RunControlCommand(state_, ControlMessage{c.letter, 0}); }, [&] { Release(); });

        ASSERT_TRUE(spent) << "the command waited for a child that could not end";
        EXPECT_LT(*spent, 10s);
        EXPECT_TRUE(record.server.IsRunning());
        EXPECT_TRUE(record.scanner.IsRunning());
        EXPECT_EQ(record.server.Pid() != server, c.server);
        EXPECT_EQ(record.scanner.Pid() != scanner, c.scanner);
        EXPECT_EQ(fs::exists(data / "FerndexMainDBv8.bin"), c.letter != 'S');
        EXPECT_TRUE(LeftBehindAreReaped());
        if (c.server) {
            EXPECT_TRUE(Reaped(server));
        }
        if (c.scanner) {
            EXPECT_TRUE(Reaped(scanner));
        }
        StopAllChildren(state_);
    }
}

// The supervisor's stop that comes while a command stops children which
// cannot end (a restart of every server child) is not held up by it: the
// command cuts its wait short and starts nothing, and the stop of all
// children ends within 5 s of the quit. (Waited out, the restart alone
// would take 5 s for its two children.)
TEST_F(SupervisorStop, AStopThatComesWhileACommandRunsIsNotHeldUpByIt)
{
    ASSERT_TRUE(platform::EventFd::Create(state_.stopping));
    AddInstance(0, true, true);
    AddInstance(1, true, true);
    HoldKilledChildren();
    std::thread command([&] { RunControlCommand(state_, ControlMessage{'r', -1}); });
    // The command has begun once it holds the supervisor lock.
    const bool begun = concurrencytest::Eventually([&] {
        if (!state_.lock.try_lock())
            return true;
        state_.lock.unlock();
        return false;
    });

    const auto spent = TimedRun(
        [&] {
            state_.stopping.Signal();
            StopAllChildren(state_);
        },
        [&] {});
    command.join();
    Release();

    ASSERT_TRUE(begun);
    ASSERT_TRUE(spent) << "the stop was held by the command";
    EXPECT_LT(*spent, 5s);
    EXPECT_TRUE(state_.instances.empty());
    EXPECT_TRUE(LeftBehindAreReaped());
}

// Children left behind keep their memory until the kernel lets them end, so
// they are capped: once kMaxChildrenLeftBehind are left, a restart leaves the
// running child alone, while a child that has ended is still started again.
// Once they have ended, restarts go through again.
TEST_F(SupervisorStop, AtTheCapOfChildrenLeftBehindARunningChildIsNotReplaced)
{
    InstanceRecord& record = AddInstance(0, false, false);
    const pid_t server = record.server.Pid();
    ASSERT_NO_FATAL_FAILURE(LeaveChildrenBehindUpToTheCap());

    RunControlCommand(state_, ControlMessage{'r', 0});
    const pid_t serverAtTheCap = record.server.Pid();
    const bool runsAtTheCap = record.server.IsRunning() && !record.server.HasEnded();
    const pid_t scanner = record.scanner.Pid();
    ASSERT_EQ(::kill(scanner, SIGKILL), 0);
    siginfo_t ended {};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(scanner), &ended, WEXITED | WNOWAIT), 0) << errno;
    RunControlCommand(state_, ControlMessage{'z', 0});
    const pid_t scannerAfterItsEnd = record.scanner.Pid();
    Release();
    ASSERT_TRUE(LeftBehindAreReaped());
    RunControlCommand(state_, ControlMessage{'r', 0});

    EXPECT_EQ(serverAtTheCap, server) << "a running server child was replaced at the cap";
    EXPECT_TRUE(runsAtTheCap);
    EXPECT_NE(scannerAfterItsEnd, scanner) << "a scanner that had ended was not started again";
    EXPECT_TRUE(record.scanner.IsRunning());
    EXPECT_NE(record.server.Pid(), server) << "once the children left behind ended, a restart goes through";
}

} // namespace

namespace {

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// At the cap of children left behind, a restart that would replace a running
// child waits: it is answered so, kept in the instance's record (one per
// child: a wipe covers the other restarts, a rescan covers an update), and
// the status file says so. The next command for the instance once fewer are
// left ("z", which the wait loop posts) carries the kept restarts out and
// gives the status file back what it said.
TEST_F(SupervisorStop, AtTheCapRestartsAreKeptOnePerChildAndCarriedOutOnceFewerAreLeft)
{
    struct Case {
        const char* letters; // the commands, in order
        char server;         // the restart kept for the server child
        char scanner;        // ... for the scanner
    } const cases[] = {
        {"r", 'r', 0}, {"rr", 'r', 0}, {"u", 0, 'u'}, {"us", 0, 's'}, {"su", 0, 's'}, {"rS", 'S', 'S'}, {"Sru", 'S', 'S'},
    };
    const fs::path data = tree_.Path("data/Tonewright/Ferndex-r8");
    const fs::path logs = tree_.Path("logs");
    fs::create_directories(data);
    fs::create_directories(logs);
    ::setenv("TUNDO_TEST_STANDIN_LOG", logs.c_str(), 1);
    const std::string waits = "Restart waits for stopped processes held by a share that does not answer";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("commands ") + c.letters);
        state_.instances.clear();
        InstanceRecord& record = AddInstance(0, false, false);
        const pid_t server = record.server.Pid();
        const pid_t scanner = record.scanner.Pid();
        std::ofstream(data / "FerndexMainDBv8.bin") << "db";
        std::ofstream(data / "TundoStatus.bin") << "Idle";
        ASSERT_NO_FATAL_FAILURE(LeaveChildrenBehindUpToTheCap());

        std::string answers;
        for (const char* letter = c.letters; *letter; ++letter)
            answers += static_cast<char>(RunControlCommand(state_, ControlMessage {*letter, 0}));
        const char keptServer = record.keptServer;
        const char keptScanner = record.keptScanner;
        const bool unchanged = record.server.Pid() == server && record.scanner.Pid() == scanner;
        const std::string statusAtTheCap = ReadText(data / "TundoStatus.bin");
        const bool databaseAtTheCap = fs::exists(data / "FerndexMainDBv8.bin");
        Release();
        ASSERT_TRUE(LeftBehindAreReaped());
        RunControlCommand(state_, ControlMessage {'z', 0});

        EXPECT_EQ(answers, std::string(std::strlen(c.letters), 'w'));
        EXPECT_EQ(keptServer, c.server);
        EXPECT_EQ(keptScanner, c.scanner);
        EXPECT_TRUE(unchanged) << "a running child was replaced at the cap";
        EXPECT_EQ(statusAtTheCap, waits);
        EXPECT_TRUE(databaseAtTheCap);
        EXPECT_EQ(record.keptServer, 0);
        EXPECT_EQ(record.keptScanner, 0);
        EXPECT_EQ(record.server.Pid() != server, c.server != 0);
        EXPECT_EQ(record.scanner.Pid() != scanner, c.scanner != 0);
        EXPECT_EQ(fs::exists(data / "FerndexMainDBv8.bin"), c.server != 'S');
        EXPECT_EQ(ReadText(data / "TundoStatus.bin"), "Idle");
        if (c.scanner != 0) {
            const std::string mode = std::string("--ferndex-param\n") + (c.scanner == 'u' ? 'u' : 's') + "\n";
            const fs::path log = logs / ("scanner-" + std::to_string(record.scanner.Pid()));
            EXPECT_TRUE(concurrencytest::Eventually([&] { return ReadText(log).find(mode) != std::string::npos; }))
                << ReadText(log);
        }
        StopAllChildren(state_);
    }
}

// Lets the children left behind whose pids are given end, and waits until
// the count of those left has come down to left.
bool LetEndUntilLeft(const std::vector<pid_t>& pids, size_t left)
{
    for (const pid_t pid : pids)
        platform::KilledChildrenHeldForTesting::LetEnd(pid);
    return concurrencytest::Eventually([&] { return platform::ChildrenLeftBehind() == left; });
}

// A database wipe kept at the cap when the supervisor stops is carried out
// at the stop, once both children are stopped: the databases are deleted and
// the status file says so (the next start only updates the library). Any
// other kept restart is dropped, and the status file gets back what it said.
TEST_F(SupervisorStop, AKeptDatabaseWipeIsCarriedOutWhenTheSupervisorStops)
{
    struct Case {
        char letter;
        bool wipes;
    } const cases[] = {{'S', true}, {'r', false}, {'s', false}};
    const fs::path data = tree_.Path("data/Tonewright/Ferndex-r8");
    fs::create_directories(data);
    const char* const databases[] = {"FerndexMainDBv8.bin", "ArtStorev7.bin", "TundoCacheDatav2.bin"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("command ") + c.letter);
        AddInstance(0, false, false);
        for (const char* name : databases)
            std::ofstream(data / name) << "db";
        std::ofstream(data / "TundoStatus.bin") << "Library Contains 3 Tracks, 1 Albums";
        ASSERT_NO_FATAL_FAILURE(LeaveChildrenBehindUpToTheCap());

        const ControlAnswer answer = RunControlCommand(state_, ControlMessage {c.letter, 0});
        const bool keptWhole = fs::exists(data / "FerndexMainDBv8.bin");
        StopAllChildren(state_);
        const std::string statusAfterTheStop = ReadText(data / "TundoStatus.bin");
        Release();
        ASSERT_TRUE(LeftBehindAreReaped());

        EXPECT_EQ(static_cast<char>(answer), 'w');
        EXPECT_TRUE(keptWhole) << "the wipe was not kept at the cap";
        EXPECT_TRUE(state_.instances.empty());
        for (const char* name : databases)
            EXPECT_EQ(fs::exists(data / name), !c.wipes) << name;
        EXPECT_EQ(statusAfterTheStop, c.wipes ? XStr(kDatabaseClearedText).ToUtf8()
                                              : std::string("Library Contains 3 Tracks, 1 Albums"));
    }
}

// The answer tells what came of the command once the restarts kept for the
// instance have been carried out. A restart kept at the cap can go once one
// child left behind has ended (7 left); a rescan that comes before the wait
// loop carries it out carries it out itself: the old server child, which
// ignores its release and is held once killed, is left behind (8 again), so
// the rescan itself stays kept, and its answer says that it waits.
TEST_F(SupervisorStop, ARescanKeptBehindAKeptRestartCarriedOutWithItIsAnsweredThatItWaits)
{
    const fs::path data = tree_.Path("data/Tonewright/Ferndex-r8");
    fs::create_directories(data);
    std::ofstream(data / "TundoStatus.bin") << "Idle";
    InstanceRecord& record = AddInstance(0, true, false);
    const pid_t server = record.server.Pid();
    const pid_t scanner = record.scanner.Pid();
    std::vector<pid_t> stuck;
    ASSERT_NO_FATAL_FAILURE(LeaveChildrenBehindUpToTheCap(&stuck));
    const ControlAnswer restart = RunControlCommand(state_, ControlMessage {'r', 0});
    ASSERT_TRUE(LetEndUntilLeft({stuck.front()}, leftBefore_ + kMaxChildrenLeftBehind - 1));

    const ControlAnswer rescan = RunControlCommand(state_, ControlMessage {'s', 0});

    EXPECT_EQ(static_cast<char>(restart), 'w');
    EXPECT_EQ(static_cast<char>(rescan), 'w') << "a rescan that stays kept was answered as carried out";
    EXPECT_NE(record.server.Pid(), server) << "the kept restart was not carried out";
    EXPECT_EQ(record.keptServer, 0);
    EXPECT_EQ(record.keptScanner, 's');
    EXPECT_EQ(record.scanner.Pid(), scanner) << "the scanner was replaced at the cap";
    EXPECT_EQ(platform::ChildrenLeftBehind(), leftBefore_ + kMaxChildrenLeftBehind)
        << "the old server child is left behind";
    EXPECT_EQ(ReadText(data / "TundoStatus.bin"), XStr(kRestartWaitsText).ToUtf8());
    Release();
    EXPECT_TRUE(LeftBehindAreReaped());
}

// A command that carries out the kept restarts of both children, when both
// may go even if each stop leaves its child behind, stops the two together:
// it is answered within one stop's time (2.5 s for children that ignore
// their release), well within the site's 5 s wait. Stopped in turn, their
// waits alone would take 4 s.
TEST_F(SupervisorStop, KeptRestartsOfBothChildrenAreCarriedOutWithinOneStop)
{
    InstanceRecord& record = AddInstance(0, true, true);
    const pid_t server = record.server.Pid();
    const pid_t scanner = record.scanner.Pid();
    std::vector<pid_t> stuck;
    ASSERT_NO_FATAL_FAILURE(LeaveChildrenBehindUpToTheCap(&stuck));
    ASSERT_EQ(static_cast<char>(RunControlCommand(state_, ControlMessage {'s', 0})), 'w');
    ASSERT_TRUE(LetEndUntilLeft({stuck[0], stuck[1]}, leftBefore_ + kMaxChildrenLeftBehind - 2));

    ControlAnswer answer = ControlAnswer::none;
    const auto spent = TimedRun([&] { answer = RunControlCommand(state_, ControlMessage {'r', 0}); }, [] {});

    ASSERT_TRUE(spent) << "the command waited for children that could not end";
    EXPECT_LT(*spent, 4s);
    EXPECT_GE(*spent, std::chrono::milliseconds(XProcess::kStopWaitMs)) << "the children get their wait";
    EXPECT_EQ(static_cast<char>(answer), '+');
    EXPECT_NE(record.server.Pid(), server);
    EXPECT_NE(record.scanner.Pid(), scanner);
    EXPECT_EQ(record.keptServer, 0);
    EXPECT_EQ(record.keptScanner, 0);
    EXPECT_EQ(platform::ChildrenLeftBehind(), leftBefore_ + kMaxChildrenLeftBehind)
        << "both old children are left behind";
    Release();
    EXPECT_TRUE(LeftBehindAreReaped());
}

} // namespace
