#include "foundation/process/XProcess.h"

#include "foundation/core/XStrList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <signal.h>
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
