#include "foundation/process/XProcess.h"

#include "foundation/core/XStrList.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

XStr Helper()
{
    std::string path = fs::read_symlink("/proc/self/exe").parent_path() / "platform_child_helper";
    return XStr(path.c_str(), true);
}

TEST(XProcess, StopOnAnObjectThatNeverStartedDoesNothing)
{
    XProcess p;

    p.Stop();
    p.Stop();

    EXPECT_FALSE(p.IsRunning());
    EXPECT_FALSE(p.HasEnded());
}

TEST(XProcess, StartStopsTheChildStillRunning)
{
    XProcess p;
    XStrList sleeper;
    sleeper.Add(Helper().GetText());
    sleeper.Add(u"ignore-term");
    sleeper.Add(u"60000");
    ASSERT_TRUE(p.Start(sleeper));
    int first = p.Pid();
    auto begin = std::chrono::steady_clock::now();

    XStrList quick;
    quick.Add(Helper().GetText());
    quick.Add(u"exit");
    quick.Add(u"0");
    ASSERT_TRUE(p.Start(quick));

    // The first child ignores its release, so it is killed after the full wait.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(XProcess::kStopWaitMs));
    EXPECT_EQ(::kill(first, 0), -1);
    EXPECT_NE(p.Pid(), first);
    for (int i = 0; i < 1000 && !p.HasEnded(); ++i)
        ::usleep(10000);
    EXPECT_TRUE(p.HasEnded());
}

// A child that ignores its stop request and cannot end when terminated (the
// kernel holds it inside a call on a share that stopped answering; the
// platform's test hook stands for that) gets its 2000 ms and is terminated,
// and the stop returns without waiting for it to end; so do several stopped
// together, after one shared wait. Once the children can end they are reaped.
// The stop runs on a thread of its own, so that one that waits for the
// children is seen failing rather than hanging the test.
TEST(XProcess, AStopTerminatesAfterItsWaitAndDoesNotWaitForTheEnd)
{
    struct Case {
        const char* name;
        int children;
    } const cases[] = {{"Stop", 1}, {"StopTogether", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t leftBefore = platform::ChildrenLeftBehind();
        std::vector<XProcess> processes(static_cast<size_t>(c.children));
        std::vector<XProcess*> all;
        std::vector<int> pids;
        XStrList stubborn;
        stubborn.Add(Helper().GetText());
        stubborn.Add(u"ignore-term");
        stubborn.Add(u"600000");
        for (XProcess& p : processes) {
            ASSERT_TRUE(p.Start(stubborn));
            all.push_back(&p);
            pids.push_back(p.Pid());
        }
        std::optional<platform::KilledChildrenHeldForTesting> held(std::in_place);
        const auto begin = std::chrono::steady_clock::now();

        std::packaged_task<void()> stop([&] {
            if (c.children == 1)
                processes.front().Stop();
            else
                XProcess::StopTogether(all);
        });
        std::future<void> stopped = stop.get_future();
        std::thread stopper(std::move(stop));
        const bool returned = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        const auto spent = std::chrono::steady_clock::now() - begin;
        const size_t leftWhileHeld = platform::ChildrenLeftBehind();
        held.reset();
        stopper.join();

        EXPECT_TRUE(returned) << "the stop waited for children that could not end";
        EXPECT_GE(spent, std::chrono::milliseconds(XProcess::kStopWaitMs)) << "the children get their wait";
        // In turn, the waits alone would take 6 s for three children.
        EXPECT_LT(spent, std::chrono::milliseconds(5500));
        EXPECT_EQ(leftWhileHeld, leftBefore + pids.size());
        for (const XProcess& p : processes)
            EXPECT_FALSE(p.IsRunning());
        EXPECT_TRUE(concurrencytest::Eventually([&] { return platform::ChildrenLeftBehind() == leftBefore; }))
            << "the children left behind are reaped once they can end";
        for (const int pid : pids)
            EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "child " << pid << " is reaped once it can end";
    }
}

TEST(XProcess, FailedStartLeavesTheObjectEmpty)
{
    XProcess p;
    XStrList args;
    args.Add(u"/nonexistent/program");

    EXPECT_FALSE(p.Start(args));

    EXPECT_FALSE(p.IsRunning());
    EXPECT_EQ(p.WaitFd(), -1);
}

} // namespace
