/*
 * Drives KT::thread and KT::threadPool on real threads and checks how runs start, stop and fail.
 * Bodies report through captured locals: atomics where the test polls with Eventually while a body
 * still runs, plain variables where a join or a mutex orders the read. A wait on an empty set of
 * objects with no time limit plays a stuck body, which an abort signal has to end. Failed starts
 * are injected by a count set shortly before the call under test.
 */
#include "foundation/threads/KTThread.h"

#include "foundation/core/KTException.h"
#include "platform/Thread.h"

#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

using concurrencytest::Eventually;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string CurrentThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(KTThread, RunsTheBodyWithNameAndPriority)
{
    KT::thread t("kt-worker");
    std::string seenName;
    // Nice values run from -20 to 19, so -100 can't be mistaken for one that was read.
    int seenNice = -100;
    std::atomic<bool> looked{false};

    t.start([&] {
        seenName = CurrentThreadName();
        // Linux keeps the nice value per thread, so a thread id is passed although PRIO_PROCESS
        // speaks of a process.
        seenNice = getpriority(PRIO_PROCESS, platform::CurrentThreadId());
        looked = true;
    }, KT::threadPriorityLowest);
    // join raises the thread to the caller's priority, so look first.
    ASSERT_TRUE(Eventually([&] { return looked.load(); }));
    t.join();

    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(seenName, "kt-worker");
    EXPECT_EQ(seenNice, 10) << "the lowest priority maps to nice 10";
}

TEST(KTThread, JoinRaisesALowerPriorityThreadToTheCallers)
{
    KT::thread t;
    std::atomic<bool> raised{false};
    std::atomic<bool> started{false};
    int callerNice = getpriority(PRIO_PROCESS, platform::CurrentThreadId());

    t.start([&] {
        started = true;
        // Ends once something lifts it to the caller's nice value.
        auto until = Clock::now() + std::chrono::seconds(30);
        // The limit lets join return even when nothing raises the thread, so a missing raise fails
        // the check below instead of hanging the test.
        while (Clock::now() < until) {
            if (getpriority(PRIO_PROCESS, platform::CurrentThreadId()) == callerNice) {
                raised = true;
                return;
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    }, KT::threadPriorityLowest);
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    t.join();

    // Lowering a nice value, such as from 10 to 0, needs privilege. The skip comes after join
    // because the body uses these locals by reference.
    if (::geteuid() != 0 && callerNice < 10)
        GTEST_SKIP() << "raising a thread's priority needs privilege here";
    EXPECT_TRUE(raised);
}

TEST(KTThread, LongNamesAreCutToWhatTheSystemKeeps)
{
    KT::thread t("a-very-long-thread-name");
    std::string seenName;

    t.start([&] { seenName = CurrentThreadName(); });
    t.join();

    // 23 characters go in and the first 15 remain, as a Linux thread name holds 16 bytes with its
    // terminator.
    EXPECT_EQ(seenName, "a-very-long-thr");
}

TEST(KTThread, OwnAborterIsCurrentInTheBodyAndStopsItOnDestruction)
{
    // Declared outside the inner block so that they outlive the thread, whose body still writes to
    // them during its destruction.
    std::atomic<bool> sawAborter{false};
    std::atomic<bool> ended{false};
    auto start = Clock::now();
    {
        KT::thread t("", KT::thread::ownAborter | KT::thread::abortOnDestroy);
        t.start([&] {
            sawAborter = KT::currentAborter() != nullptr;
            try {
                KT::waitAny(std::span<KT::waitable* const>(), -1);
            } catch (const KT::user_abort&) {
                ended = true;
                // Leaves the body by exception, so the thread must also absorb an abort; uncaught,
                // it would terminate the process.
                throw;
            }
        });
        ASSERT_TRUE(Eventually([&] { return sawAborter.load(); }));
    }

    EXPECT_TRUE(ended) << "the destruction must signal the own aborter before joining";
    // The body's wait has no limit: only the signal can end it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST(KTThread, WithoutOwnAborterTheBodyHasNoCurrentAborter)
{
    KT::thread t;
    bool hadAborter = true;

    t.start([&] { hadAborter = KT::currentAborter() != nullptr; });
    t.join();

    EXPECT_FALSE(hadAborter);
    EXPECT_EQ(t.getAborter(), nullptr);
}

TEST(KTThread, StartOnARunningThreadStopsThePreviousRunFirst)
{
    KT::thread t("", KT::thread::ownAborter);
    std::atomic<int> firstRunAborted{0};
    std::atomic<bool> firstRunWaiting{false};
    t.start([&] {
        firstRunWaiting = true;
        try {
            KT::waitAny(std::span<KT::waitable* const>(), -1);
        } catch (const KT::user_abort&) {
            ++firstRunAborted;
        }
    });
    ASSERT_TRUE(Eventually([&] { return firstRunWaiting.load(); }));
    std::atomic<bool> secondSawClearAborter{false};

    // This start has to signal the first run's aborter and wait for that run to end, then clear
    // the same aborter. A signal left set would make the second body store false.
    t.start([&] { secondSawClearAborter = !KT::currentAborter()->isSignalled(); });
    t.join();

    EXPECT_EQ(firstRunAborted, 1);
    EXPECT_TRUE(secondSawClearAborter) << "the own aborter is reset for the new run";
}

TEST(KTThread, ABodyThatThrowsEndsQuietly)
{
    KT::thread t;

    // An exception leaving a plain std::thread body calls std::terminate, so KT::thread has to
    // catch it, and join doesn't pass it on.
    t.start([] { throw std::runtime_error("escaped"); });

    EXPECT_NO_THROW(t.join());
}

TEST(KTThread, FailedCreationThrowsBugCheck)
{
    KT::thread t;
    platform::FailThreadStartsForTesting(1);

    EXPECT_THROW(t.start([] {}), KT::bug_check);

    EXPECT_FALSE(t.joinable());
    EXPECT_NO_THROW(t.start([] {}));
    t.join();
}

TEST(KTThreadPool, RunsTasksInOrderOnOneWorker)
{
    KT::threadPool pool(1, KT::threadPriorityNormal, KT::threadPool::abortPolicy::none, "pool-one");
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> done{0};
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 3; ++i) {
        // i is copied because a task may run after its loop pass is over; the rest is shared by
        // reference. done rises last, under the lock, so a count of 4 means both vectors hold all
        // 4 entries.
        tasks.push_back([&, i] {
            std::lock_guard lock(m);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            ++done;
        });
    }

    ASSERT_TRUE(pool.post(std::move(tasks)));
    ASSERT_TRUE(pool.post([&] {
        std::lock_guard lock(m);
        order.push_back(3);
        threads.push_back(std::this_thread::get_id());
        ++done;
    }));
    ASSERT_TRUE(Eventually([&] { return done.load() == 4; }));

    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    for (auto id : threads)
        EXPECT_EQ(id, threads[0]) << "all tasks run on the single worker";
}

TEST(KTThreadPool, AThrowingTaskDoesNotStopLaterOnes)
{
    KT::threadPool pool(1, KT::threadPriorityNormal, KT::threadPool::abortPolicy::none);
    std::atomic<bool> laterRan{false};

    ASSERT_TRUE(pool.post([] { throw std::runtime_error("task failed"); }));
    ASSERT_TRUE(pool.post([] { throw KT::user_abort(); }));
    ASSERT_TRUE(pool.post([&] { laterRan = true; }));

    EXPECT_TRUE(Eventually([&] { return laterRan.load(); }));
}

TEST(KTThreadPool, AFailedWorkerStartLeavesThePoolUsable)
{
    KT::threadPool pool(1, KT::threadPriorityNormal, KT::threadPool::abortPolicy::none);
    std::atomic<int> firstRan{0};
    std::atomic<bool> secondRan{false};
    platform::FailThreadStartsForTesting(1);

    // The pool has no worker yet, so after the failed start nobody could run the task: post throws
    // and must not keep it.
    EXPECT_THROW(pool.post([&] { ++firstRan; }), KT::bug_check);
    ASSERT_TRUE(pool.post([&] { secondRan = true; }));

    EXPECT_TRUE(Eventually([&] { return secondRan.load(); }))
        << "the failed worker must not be counted, or the task waits for ever";
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(firstRan, 0) << "a task whose post failed must not run later";
}

TEST(KTThreadPool, AFailedExtraWorkerLeavesTasksToTheRunningOnes)
{
    KT::threadPool pool(2, KT::threadPriorityNormal, KT::threadPool::abortPolicy::none);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.post([&] {
        while (!release)
            std::this_thread::sleep_for(milliseconds(1));
        ++ran;
    }));
    platform::FailThreadStartsForTesting(1);

    // Unlike a failed first worker, a failed extra one doesn't make post throw: the running worker
    // takes the task once release lets it go on.
    EXPECT_TRUE(pool.post([&] { ++ran; }));
    release = true;

    EXPECT_TRUE(Eventually([&] { return ran.load() == 2; }));
}

TEST(KTThreadPool, AddsWorkersUpToTheMaximumWhenTasksWait)
{
    KT::threadPool pool(3, KT::threadPriorityNormal, KT::threadPool::abortPolicy::none);
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    auto blocker = [&] {
        ++running;
        while (!release)
            std::this_thread::sleep_for(milliseconds(1));
    };

    // Three blockers occupy the three workers and two stay queued. running is never lowered, so it
    // counts started tasks: 3 before the release, 5 once the freed workers took the rest.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.post(blocker));

    EXPECT_TRUE(Eventually([&] { return running.load() == 3; }));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(running, 3) << "no more than the maximum number of workers";
    release = true;
    EXPECT_TRUE(Eventually([&] { return running.load() == 5; }));
}

TEST(KTThreadPool, ShutDownDropsQueuedTasksAndCancelsTheRunningOne)
{
    KT::threadPool pool(1, KT::threadPriorityLowest, KT::threadPool::abortPolicy::ownAborter, "pool-abort");
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> queuedRan{false};
    ASSERT_TRUE(pool.post([&] {
        started = true;
        try {
            KT::waitAny(std::span<KT::waitable* const>(), -1);
        } catch (const KT::user_abort&) {
            cancelled = true;
        }
    }));
    ASSERT_TRUE(pool.post([&] { queuedRan = true; }));
    // The first task must be running, not queued, or shutDown would drop it too and cancelled
    // would stay false.
    ASSERT_TRUE(Eventually([&] { return started.load(); }));

    // cancelled is read without polling, so shutDown must return only after the running task has
    // ended. The second task is still queued behind the blocked one, as there is a single worker.
    pool.shutDown();

    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(pool.post([&] { queuedRan = true; })) << "post after shut-down";
    EXPECT_FALSE(queuedRan);
}

} // namespace
