// The data-memory ceiling, set in a child process of the test's own so that
// the test program keeps its memory.
#include "platform/MemoryLimit.h"
#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

TEST(MemoryLimit, SanitizerBuildsAreLeftWithoutTheCeiling)
{
    rlimit before{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_DATA, &before));

    errno = 0;
    EXPECT_FALSE(platform::LimitDataMemory(64 * kMiB));

    EXPECT_EQ(ENOTSUP, errno);
    rlimit after{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_DATA, &after));
    EXPECT_EQ(before.rlim_cur, after.rlim_cur);
}

#else

// Runs check in a child process; its exit code is the number of the first
// expectation that failed there (0: all held).
int InChild(int (*check)())
{
    const pid_t child = testsupport::ForkWithOneThread("InChild");
    if (child == 0)
        ::_exit(check());
    int status = 0;
    EXPECT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

rlim_t CurrentLimit()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_DATA, &limit) == 0 ? limit.rlim_cur : 0;
}

TEST(MemoryLimit, AnAllocationBeyondTheCeilingFailsAndSmallerOnesGoOn)
{
    const int failed = InChild([] {
        if (!platform::LimitDataMemory(64 * kMiB))
            return 1;
        if (CurrentLimit() != 64 * kMiB)
            return 2;
        // Large blocks are mappings of their own, small ones come from the
        // heap: both count.
        if (std::malloc(128 * kMiB) != nullptr)
            return 3;
        try {
            std::vector<char> big(128 * kMiB);
            return 4;
        } catch (const std::bad_alloc&) {
        }
        std::vector<void*> smalls;
        for (int i = 0; i < 4096; ++i) {
            void* block = std::malloc(64 * 1024);
            if (block == nullptr)
                break;
            std::memset(block, 1, 64 * 1024);
            smalls.push_back(block);
        }
        if (smalls.size() == 4096)
            return 5; // 256 MiB of small blocks passed the ceiling
        for (void* block : smalls)
            std::free(block);
        // Once freed, memory within the ceiling is there again.
        std::vector<char> within(16 * kMiB, 1);
        return within.back() == 1 ? 0 : 6;
    });

    EXPECT_EQ(0, failed);
}

TEST(MemoryLimit, ALowerCeilingInPlaceIsKept)
{
    const int failed = InChild([] {
        rlimit lower{};
        if (::getrlimit(RLIMIT_DATA, &lower) != 0)
            return 1;
        lower.rlim_cur = 48 * kMiB;
        if (::setrlimit(RLIMIT_DATA, &lower) != 0)
            return 2;
        if (!platform::LimitDataMemory(64 * kMiB))
            return 3;
        return CurrentLimit() == 48 * kMiB ? 0 : 4;
    });

    EXPECT_EQ(0, failed);
}

#endif

} // namespace
