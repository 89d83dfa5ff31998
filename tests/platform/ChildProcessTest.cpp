#include "platform/ChildProcess.h"
#include "platform/UniqueFd.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ChildProcess : public testsupport::TempFolderTest {
protected:
    static std::string Helper() { return fs::read_symlink("/proc/self/exe").parent_path() / "platform_child_helper"; }

    static std::vector<std::string> Lines(const fs::path& file)
    {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    platform::ChildProcess Start(std::vector<std::string> argv)
    {
        platform::ChildProcess child;
        EXPECT_TRUE(platform::ChildProcess::Spawn(argv, child)) << "errno " << errno;
        return child;
    }

    const fs::path dir_ = dir();
};

TEST_F(ChildProcess, ArgumentsArriveAsTheyWereGiven)
{
    // A program path and arguments with blanks, quotes and a dash-equals form
    // each reach the child as one word, since nothing re-parses a command line.
    fs::path spaced = dir_ / "folder with blanks";
    fs::create_directories(spaced);
    fs::copy_file(Helper(), spaced / "child helper");
    fs::path out = dir_ / "args.txt";
    std::vector<std::string> argv = {(spaced / "child helper").string(), "args", out.string(), "two words",
                                     "--opt=\"quoted value\"", ""};

    auto child = Start(argv);
    ASSERT_TRUE(child.WaitForExit(30000));

    EXPECT_EQ(Lines(out), argv);
    EXPECT_TRUE(WIFEXITED(child.WaitStatus()));
}

TEST_F(ChildProcess, ChildInheritsNoDescriptorBeyondTheStandardOnes)
{
    int leaky = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    fs::path out = dir_ / "fds.txt";

    auto child = Start({Helper(), "fds", out.string()});
    ASSERT_TRUE(child.WaitForExit(30000));
    ::close(leaky);

    std::set<std::string> fds;
    for (const auto& l : Lines(out))
        fds.insert(l);
    for (const auto& fd : fds)
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << "inherited descriptor " << fd;
    // The helper's ofstream holds one descriptor of its own (the lowest free one, 3).
    EXPECT_LE(fds.size(), 4u);
}

TEST_F(ChildProcess, ExitCodeAndExitDetection)
{
    auto child = Start({Helper(), "exit", "7"});

    ASSERT_TRUE(child.WaitForExit(30000));

    EXPECT_TRUE(child.HasExited());
    ASSERT_TRUE(WIFEXITED(child.WaitStatus()));
    EXPECT_EQ(WEXITSTATUS(child.WaitStatus()), 7);
}

TEST_F(ChildProcess, StopKillsAChildThatDoesNotEndInTime)
{
    auto child = Start({Helper(), "ignore-term", "60000"});
    pid_t pid = child.Pid();
    auto begin = std::chrono::steady_clock::now();

    child.StopWithin(300);

    auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_FALSE(child.IsStarted());
    EXPECT_EQ(::kill(pid, 0), -1) << "the child must be gone and reaped";
}

TEST_F(ChildProcess, StopOfAChildThatEndsInTimeDoesNotWaitTheWholeLimit)
{
    auto child = Start({Helper(), "sleep", "50"});
    auto begin = std::chrono::steady_clock::now();

    child.StopWithin(120000);

    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    child.StopWithin(100); // repeated stop of an empty object does nothing
}

TEST_F(ChildProcess, DestroyingARunningChildKillsAndReapsIt)
{
    pid_t pid;
    {
        auto child = Start({Helper(), "sleep", "60000"});
        pid = child.Pid();
        EXPECT_FALSE(child.HasExited());
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "no zombie may be left";
}

// The state letter of a process (the field after its name in
// /proc/<pid>/stat): 'Z' for a zombie, which has ended and is not reaped yet;
// ' ' when there is no such process.
char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos || line.rfind(')') + 2 >= line.size())
        return ' ';
    return line[line.rfind(')') + 2];
}

// A child that cannot end when killed (held by the kernel inside a call on a
// share that stopped answering; here the test's hook stands for that) does
// not hold its stop: each way of stopping it returns within its bound, leaves
// the child behind, and the child is reaped once it can end. The stop runs on
// a thread of its own, so that a stop that waits for the child is seen
// failing rather than hanging the test.
TEST_F(ChildProcess, AStopReturnsWithinItsBoundForAChildThatCannotEndAndReapsItLater)
{
    struct Case {
        const char* name;
        void (*stop)(platform::ChildProcess& child);
    } const cases[] = {
        {"StopWithin", [](platform::ChildProcess& child) { child.StopWithin(100); }},
        {"Kill", [](platform::ChildProcess& child) { child.Kill(); }},
        {"destruction", [](platform::ChildProcess& child) { platform::ChildProcess gone(std::move(child)); }},
        {"StopChildrenWithin",
         [](platform::ChildProcess& child) {
             platform::ChildProcess* const children[] = {&child};
             platform::ChildProcess::StopChildrenWithin(children, 100);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t leftBefore = platform::ChildrenLeftBehind();
        auto child = Start({Helper(), "ignore-term", "600000"});
        const pid_t pid = child.Pid();
        std::optional<platform::KilledChildrenHeldForTesting> held(std::in_place);

        std::packaged_task<void()> stop([&] { c.stop(child); });
        std::future<void> stopped = stop.get_future();
        std::thread stopper(std::move(stop));
        const bool returned = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        const size_t leftWhileHeld = platform::ChildrenLeftBehind();
        const char stateWhileHeld = ProcessState(pid);
        held.reset();
        stopper.join();
        const size_t leftAfter = platform::ChildrenLeftBehind();

        EXPECT_TRUE(returned) << "the stop waited for a child that could not end";
        EXPECT_FALSE(child.IsStarted());
        EXPECT_EQ(leftWhileHeld, leftBefore + 1) << "the child was not left behind";
        EXPECT_EQ(stateWhileHeld, 'Z') << "the child was not killed, or was reaped while held";
        EXPECT_EQ(leftAfter, leftBefore);
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "no zombie may be left once the child can end";
        EXPECT_EQ(ProcessState(pid), ' ');
    }
}

// Children stopped together share one wait for their own end and one for the
// kill, rather than each taking its turn: four children that ignore their
// stop request are all killed once one wait of 2 s has passed (in turn, the
// waits alone would take 8 s). Those that end in time are reaped with their
// status, and every object is empty afterwards.
TEST_F(ChildProcess, ChildrenStoppedTogetherShareOneWait)
{
    std::vector<platform::ChildProcess> children;
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
        children.push_back(Start({Helper(), "ignore-term", "600000"}));
        pids.push_back(children.back().Pid());
    }
    children.push_back(Start({Helper(), "exit", "0"}));
    std::vector<platform::ChildProcess*> all;
    for (auto& child : children)
        all.push_back(&child);
    const auto begin = std::chrono::steady_clock::now();

    platform::ChildProcess::StopChildrenWithin(all, 2000);

    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(6000)) << "the children were waited for in turn";
    for (const auto& child : children)
        EXPECT_FALSE(child.IsStarted());
    for (const pid_t pid : pids)
        EXPECT_EQ(::kill(pid, 0), -1) << "child " << pid << " must be gone and reaped";
}

// A child whose pidfd cannot be opened is already running: the start fails,
// and that child is killed and reaped instead of waited for. The child's
// standard output is a pipe, which reaches its end only once the child is
// gone and the start has returned (the starting thread closes its copy then).
TEST_F(ChildProcess, AStartWhosePidfdCannotBeOpenedKillsAndReapsTheChild)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << errno;
    platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    platform::FailPidFdOpensForTesting(1);
    std::atomic<bool> started{true};
    std::atomic<int> startErrno{0};
    std::thread starter([&] {
        platform::ChildProcess child;
        started = platform::ChildProcess::Spawn({Helper(), "pid", "600000"}, child, writeEnd.Get());
        startErrno = errno;
        writeEnd.Reset();
    });

    std::string output;
    bool ended = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p = {readEnd.Get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[64];
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n == 0)
            ended = true;
        else if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
    }
    if (!ended) {
        ADD_FAILURE() << "the child was left running and the start waits for it";
        if (!output.empty())
            ::kill(std::stoi(output), SIGKILL);
    }
    starter.join();
    platform::FailPidFdOpensForTesting(0);

    EXPECT_FALSE(started);
    EXPECT_EQ(startErrno, EMFILE);
    if (!output.empty()) {
        const pid_t pid = std::stoi(output);
        EXPECT_EQ(::kill(pid, 0), -1) << "the child must be gone and reaped";
    }
}

TEST_F(ChildProcess, MissingProgramIsReported)
{
    platform::ChildProcess child;

    EXPECT_FALSE(platform::ChildProcess::Spawn({(dir_ / "no-such-program").string()}, child));

    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(child.IsStarted());
    EXPECT_FALSE(platform::ChildProcess::Spawn({}, child));
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
