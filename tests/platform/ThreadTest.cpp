/*
 * Starts real threads through the platform wrapper and checks their signal stack, a provoked start
 * failure and the idle I/O setting. Each thread writes its findings into locals of the test, which
 * are read only after join.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

TEST(StartThread, TheNewThreadHasItsOwnAlternateSignalStack)
{
    stack_t seen{};
    // Preset to the failing answer, so the test cannot pass unless the thread really fills it in.
    seen.ss_flags = SS_DISABLE;
    std::thread thread;

    ASSERT_TRUE(platform::StartThread(thread, [&] { sigaltstack(nullptr, &seen); }));
    thread.join();

    EXPECT_FALSE(seen.ss_flags & SS_DISABLE) << "a stack overflow on this thread would leave no dump";
    EXPECT_GE(seen.ss_size, static_cast<size_t>(64 * 1024));
}

TEST(StartThread, AProvokedFailureLeavesTheThreadUnstarted)
{
    std::thread thread;
    platform::FailThreadStartsForTesting(1);

    EXPECT_FALSE(platform::StartThread(thread, [] {}));
    EXPECT_FALSE(thread.joinable());
    // Only one failure was requested, so the same thread object can be started now.
    ASSERT_TRUE(platform::StartThread(thread, [] {}));
    thread.join();
}

TEST(SetCurrentThreadIdleIo, OnlyTheCallingThreadGoesIdle)
{
    const int caller = platform::CurrentThreadId();
    int worker = 0;
    bool workerIdle = false;
    std::thread thread;

    ASSERT_TRUE(platform::StartThread(thread, [&] {
        worker = platform::CurrentThreadId();
        platform::SetCurrentThreadIdleIo();
        workerIdle = platform::IsThreadIdleIo(worker);
    }));
    thread.join();

    EXPECT_NE(0, worker);
    EXPECT_TRUE(workerIdle);
    EXPECT_FALSE(platform::IsThreadIdleIo(caller));
}

} // namespace
