/*
 * Checks the seed formula with fixed inputs, then process-wide state that has to be in place when
 * the tests run: a seeded generator, an ignored SIGPIPE and the global pool. Two tests share that
 * pool, so the one that runs a task has to come before the one that shuts it down.
 */
#include "foundation/threads/StartupObjects.h"

#include "foundation/core/XRandom.h"
#include "foundation/threads/KTThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>

namespace {

RandomSeedInputs SameMillisecond(std::uint64_t counter)
{
    return RandomSeedInputs{.milliseconds = 250, .seconds = 7, .minutes = 30, .hours = 15, .year = 2026,
        .haveCounter = true, .counter = counter, .tickMs = 123456};
}

TEST(StartupObjects, SeedFollowsTheTimeCounterAndTick)
{
    RandomSeedInputs noCounter = SameMillisecond(0);
    noCounter.haveCounter = false;
    // The squares sum to 4168350. Without a counter just the tick is added, which gives 4291806.
    std::uint32_t squares = 250u * 250u + 7u * 7u + 30u * 30u + 15u * 15u + 2026u * 2026u;

    EXPECT_EQ(ComputeRandomSeed(noCounter), squares + 123456u);
    // The counter's low half multiplies and its high half is added: 4168350 * 3 + 5 + 123456 =
    // 12628511.
    std::uint64_t counter = (std::uint64_t{5} << 32) | 3u;
    EXPECT_EQ(ComputeRandomSeed(SameMillisecond(counter)), squares * 3u + 5u + 123456u);
}

TEST(StartupObjects, ProcessesInTheSameMillisecondGetDifferentSeedsWhenCountersDiffer)
{
    // Counters one apart move the seed by the sum of squares, 4168350, which isn't 0 modulo 2^32.
    EXPECT_NE(ComputeRandomSeed(SameMillisecond(1000001)), ComputeRandomSeed(SameMillisecond(1000002)));
}

TEST(StartupObjects, TheGeneratorWasSeededBeforeMain)
{
    std::mt19937 unseeded;

    // The first output of the default seed; a seeded generator gives it only
    // by a 1 in 2^32 chance.
    EXPECT_NE(NextRandom32(), static_cast<std::uint32_t>(unseeded()));
}

TEST(StartupObjects, SigpipeIsIgnored)
{
    struct sigaction current {};
    // A null new action makes the call read the disposition without changing it.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);

    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(StartupObjects, GlobalPoolRunsTasksOnItsOneWorkerUnderAnAborter)
{
    std::atomic<int> ran{0};
    std::atomic<bool> hadAborter{false};

    ASSERT_TRUE(GlobalThreadPool().post([&] {
        // Stored before ran is raised, so once ran is 1 this flag is final.
        hadAborter = KT::currentAborter() != nullptr;
        ++ran;
    }));

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ran == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(hadAborter);
}

// Shuts the global pool down: keep it the last test of this program.
TEST(StartupObjects, ZzAPostAfterTheGlobalPoolShutDownIsDropped)
{
    std::atomic<bool> ran{false};

    GlobalThreadPool().shutDown();

    EXPECT_FALSE(GlobalThreadPool().post([&] { ran = true; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ran);
}

} // namespace
