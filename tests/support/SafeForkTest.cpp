// The forking helpers refuse a process with another thread alive, naming the
// test, instead of forking a child that could wait for ever on a lock.
#include "tests/support/SafeFork.h"

#include "tests/support/FilesTestSupport.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A thread that stays alive until the object goes.
class OtherThread {
public:
    OtherThread()
        : thread_([this] { stop_.get_future().wait(); })
    {
    }
    ~OtherThread()
    {
        stop_.set_value();
        thread_.join();
    }

private:
    std::promise<void> stop_;
    std::thread thread_;
};

TEST(SafeFork, CountsTheThreadsAlive)
{
    EXPECT_EQ(testsupport::ThreadsAlive(), 1);
    {
        OtherThread other;
        EXPECT_EQ(testsupport::ThreadsAlive(), 2);
    }
    EXPECT_EQ(testsupport::ThreadsAlive(), 1);
}

TEST(SafeFork, ForksAChildThatMayAllocateWhenAlone)
{
    const pid_t child = testsupport::ForkWithOneThread("ForksAChildThatMayAllocateWhenAlone");
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::string> held(1000, std::string(100, 'x'));
        ::_exit(held.size() == 1000 ? 7 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// join() returns once the kernel has woken the joiner, and the thread leaves
// /proc/self/task a moment later: a fork right after the join waits for it
// instead of refusing. A thread with a descriptor table of its own takes the
// kernel longer to end, so it is still listed after most joins.
TEST(SafeFork, ForksRightAfterAJoin)
{
    struct Case {
        const char* name;
        bool ownDescriptorTable;
    } const cases[] = {
        {.name = "a thread that only returns", .ownDescriptorTable = false},
        {.name = "a thread with a descriptor table of its own", .ownDescriptorTable = true},
    };
    constexpr int kTries = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kTries; ++i) {
            std::thread([&c] {
                if (c.ownDescriptorTable) {
                    EXPECT_EQ(::unshare(CLONE_FILES), 0) << std::strerror(errno);
                }
            }).join();

            const pid_t child = testsupport::ForkWithOneThread("ForksRightAfterAJoin");

            ASSERT_GE(child, 0) << "try " << i;
            if (child == 0)
                ::_exit(7);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "try " << i;
        }
    }
}

TEST(SafeFork, RefusesWithAnotherThreadAliveAndNamesTheTest)
{
    OtherThread other;
    pid_t child = 0;
    EXPECT_NONFATAL_FAILURE(child = testsupport::ForkWithOneThread("the probe"),
        "the probe in SafeFork.RefusesWithAnotherThreadAliveAndNamesTheTest: refused to fork with 2 threads alive");
    EXPECT_EQ(child, -1);
    EXPECT_EQ(errno, EDEADLK);
}

struct ForkingHelper {
    const char* name;
    std::function<int()> run;
};

TEST(SafeFork, EveryForkingHelperRefusesWithAnotherThreadAlive)
{
    const std::function<int()> body = [] { return 0; };
    std::string why;
    const ForkingHelper helpers[] = {
        {"RunInPrivateMountNamespace", [&] { return testsupport::RunInPrivateMountNamespace(body, why); }},
        {"RunInPrivateNetworkNamespace", [&] { return testsupport::RunInPrivateNetworkNamespace(body); }},
        {"RunUnprivileged", [&] { return filestest::RunUnprivileged(body); }},
    };
    OtherThread other;
    for (const ForkingHelper& helper : helpers) {
        SCOPED_TRACE(helper.name);
        int result = 0;
        const std::string expected =
            std::string(helper.name) + " in SafeFork.EveryForkingHelperRefusesWithAnotherThreadAlive: refused";
        EXPECT_NONFATAL_FAILURE(result = helper.run(), expected.c_str());
        EXPECT_EQ(result, -1);
    }
}

} // namespace
