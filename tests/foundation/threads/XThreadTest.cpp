/*
 * Exercises XThread, which stops its body through an XEvent, and XThreadPool, which queues job
 * objects for worker threads. Start and StartFunction take a body and a stop limit in
 * milliseconds; Stop sets the event, waits for the body and, with a nonzero limit, gives up when
 * that has passed. The pool deletes the jobs it is given, so the tests make them with new, save
 * one that takes its job back before the pool stops. CallJob counts deletions to make this
 * ownership visible.
 */
#include "foundation/threads/XThread.h"

#include "platform/ChildProcess.h"
#include "platform/Thread.h"

#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using concurrencytest::Eventually;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void WaitForStop(XEvent& stop, void* argument)
{
    // argument must point to a std::atomic<bool> that outlives the thread. Wait gives true once
    // the event is set, which the tests read as proof that the body saw its stop.
    static_cast<std::atomic<bool>*>(argument)->store(stop.Wait(-1));
}

TEST(XThread, StopSetsTheEventAndWaitsForTheBody)
{
    XThread thread;
    std::atomic<bool> sawStop{false};

    // With a limit of 0, Stop waits for the body to end instead of giving up at once.
    ASSERT_TRUE(thread.Start(&WaitForStop, &sawStop, 0));
    EXPECT_TRUE(thread.IsRunning());
    thread.Stop();

    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.WasAbandoned());
}

TEST(XThread, StopOnAnEmptyRecordReturnsAtOnce)
{
    XThread thread;
    auto start = Clock::now();

    thread.Stop();

    // Nothing runs, so nothing is waited for (a wait on a missing thread
    // would have no end).
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(thread.WasAbandoned());
}

TEST(XThread, ABodyThatMissesItsStopTimeIsAbandoned)
{
    XThread thread;
    // The abandoned thread may outlive this test, so the flag is shared: the body's copy of the
    // pointer keeps it alive after the test returns.
    auto release = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(thread.StartFunction([release](XEvent&) {
        // Ignores its stop event; ends only when the test lets it go.
        while (!release->load())
            std::this_thread::sleep_for(milliseconds(5));
    }, 200));
    auto start = Clock::now();

    thread.Stop();

    auto waited = Clock::now() - start;
    // One millisecond below the limit of 200 allows for rounding.
    EXPECT_GE(waited, milliseconds(199));
    // The body ends only after the release below: Stop came back without it
    // (the bound only keeps a broken Stop from hanging the test).
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(thread.WasAbandoned());
    EXPECT_FALSE(thread.IsRunning()) << "the record is empty again";
    release->store(true);
}

TEST(XThread, AStopThatTimesOutLetsTheProcessExit)
{
    platform::ChildProcess child;
    // Watching a process exit takes a separate process. The helper gives up on its endless thread
    // after 100 ms and returns from main; it exits with 2 for bad arguments and 3 if the start
    // fails.
    ASSERT_TRUE(platform::ChildProcess::Spawn({XTHREAD_HELPER, "abandon", "100"}, child)) << errno;

    ASSERT_TRUE(child.WaitForExit(30000)) << "the abandoned thread kept the process alive";

    ASSERT_TRUE(WIFEXITED(child.WaitStatus()));
    EXPECT_EQ(WEXITSTATUS(child.WaitStatus()), 0);
}

TEST(XThread, StartFunctionSwallowsWhatTheBodyThrows)
{
    XThread thread;
    std::atomic<bool> ran{false};

    ASSERT_TRUE(thread.StartFunction([&](XEvent&) {
        ran = true;
        throw std::runtime_error("body failed");
    }, 0));
    thread.Stop();

    EXPECT_TRUE(ran);
    EXPECT_FALSE(thread.WasAbandoned());
}

TEST(XThread, StartingAgainStopsThePreviousThreadWithAFreshEvent)
{
    XThread thread;
    std::atomic<bool> firstStopped{false};
    std::atomic<bool> secondSawSetEvent{true};
    std::atomic<bool> secondRan{false};
    ASSERT_TRUE(thread.Start(&WaitForStop, &firstStopped, 0));

    ASSERT_TRUE(thread.StartFunction([&](XEvent& stop) {
        secondSawSetEvent = stop.IsSet();
        secondRan = true;
    }, 0));
    // Stop may come only after the body has looked at its event, or the body could see it set by
    // this very Stop.
    ASSERT_TRUE(Eventually([&] { return secondRan.load(); }));
    thread.Stop();

    EXPECT_TRUE(firstStopped);
    EXPECT_FALSE(secondSawSetEvent);
}

TEST(XThread, AFailedStartLeavesTheRecordEmpty)
{
    XThread thread;
    platform::FailThreadStartsForTesting(1);

    EXPECT_FALSE(thread.StartFunction([](XEvent&) {}, 0));

    EXPECT_FALSE(thread.IsRunning());
}

// A job that records its number.
struct Recorder {
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    void Record(int& number, XEvent&)
    {
        std::lock_guard lock(m);
        order.push_back(number);
        threads.push_back(std::this_thread::get_id());
    }
    std::size_t Count()
    {
        std::lock_guard lock(m);
        return order.size();
    }
};

// A job that runs a callable.
class CallJob : public _XThreadPoolThunk {
public:
    explicit CallJob(std::function<void(XEvent&)> call, std::atomic<int>* deleted = nullptr)
        : call_(std::move(call)), deleted_(deleted)
    {
    }
    ~CallJob() override
    {
        // Counts a deletion whether or not the job ran. The counter isn't owned and must outlive
        // the job.
        if (deleted_)
            ++*deleted_;
    }
    void Run(XEvent& stop) override { call_(stop); }

private:
    std::function<void(XEvent&)> call_;
    std::atomic<int>* deleted_;
};

TEST(XThreadPool, RunsJobsFirstInFirstOutOnOneWorker)
{
    XThreadPool pool(1);
    Recorder recorder;

    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.Post(new _XThreadPoolThunkArg<Recorder, int>(&recorder, &Recorder::Record, i)));

    ASSERT_TRUE(Eventually([&] { return recorder.Count() == 5; }));
    // Read without the lock: all five jobs have recorded by now, and Count saw that under the
    // mutex.
    EXPECT_EQ(recorder.order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (auto id : recorder.threads)
        EXPECT_EQ(id, recorder.threads[0]);
    EXPECT_TRUE(pool.WaitAllIdle(30000));
}

TEST(XThreadPool, StartsASecondWorkerOnlyWhileJobsWait)
{
    XThreadPool pool(2);
    std::atomic<bool> release{false};
    auto blocker = [&](XEvent&) {
        while (!release)
            std::this_thread::sleep_for(milliseconds(1));
    };

    ASSERT_TRUE(pool.Post(new CallJob(blocker)));
    EXPECT_EQ(pool.StartedWorkers(), 1u);
    // The first job may still be queued or already running; a job posted
    // while another waits starts the second worker.
    ASSERT_TRUE(pool.Post(new CallJob(blocker)));
    // If the worker had already taken the first job, the second found an empty queue and now waits
    // behind it, so this post starts the second worker. If the first was still queued, the second
    // post did so already.
    ASSERT_TRUE(pool.Post(new CallJob(blocker)));
    EXPECT_EQ(pool.StartedWorkers(), 2u);
    release = true;
    ASSERT_TRUE(pool.WaitAllIdle(30000));

    ASSERT_TRUE(pool.Post(new CallJob([](XEvent&) {})));
    EXPECT_EQ(pool.StartedWorkers(), 2u) << "never more than the maximum";
}

TEST(XThreadPool, OnePostWithAnEmptyQueueStartsNoSecondWorker)
{
    XThreadPool pool(2);
    ASSERT_TRUE(pool.Post(new CallJob([](XEvent&) {})));
    ASSERT_TRUE(pool.WaitAllIdle(30000));

    // The first job is finished, so this one finds an empty queue and is left to the idle worker.
    ASSERT_TRUE(pool.Post(new CallJob([](XEvent&) {})));

    EXPECT_EQ(pool.StartedWorkers(), 1u);
}

TEST(XThreadPool, AFailedWorkerStartIsNotCountedAndTheNextPostRetries)
{
    XThreadPool pool(1);
    std::atomic<int> ran{0};
    platform::FailThreadStartsForTesting(1);

    // Unlike KT::threadPool, this pool keeps the job queued after a failed start, though Post
    // returns false. The caller must not delete or repost it: the next worker runs it, so ran
    // reaches 2.
    EXPECT_FALSE(pool.Post(new CallJob([&](XEvent&) { ++ran; })));
    EXPECT_EQ(pool.StartedWorkers(), 0u);
    EXPECT_TRUE(pool.Post(new CallJob([&](XEvent&) { ++ran; })));

    EXPECT_TRUE(Eventually([&] { return ran.load() == 2; })) << "both jobs run, in order, once a worker starts";
}

TEST(XThreadPool, AThrowingJobDoesNotEndItsWorker)
{
    XThreadPool pool(1);
    std::atomic<bool> laterRan{false};

    ASSERT_TRUE(pool.Post(new CallJob([](XEvent&) { throw std::runtime_error("job failed"); })));
    ASSERT_TRUE(pool.Post(new CallJob([&](XEvent&) { laterRan = true; })));

    EXPECT_TRUE(Eventually([&] { return laterRan.load(); }));
}

TEST(XThreadPool, StopAllDeletesQueuedJobsWithoutRunningThem)
{
    XThreadPool pool(1);
    std::atomic<bool> started{false};
    std::atomic<bool> queuedRan{false};
    std::atomic<int> deleted{0};
    ASSERT_TRUE(pool.Post(new CallJob([&](XEvent& stop) {
        started = true;
        stop.Wait(-1);
    }, &deleted)));
    ASSERT_TRUE(pool.Post(new CallJob([&](XEvent&) { queuedRan = true; }, &deleted)));
    ASSERT_TRUE(Eventually([&] { return started.load(); }));

    pool.StopAll();

    EXPECT_FALSE(queuedRan);
    // One job was deleted after its run, the other straight from the queue. The stop event is what
    // ended the first one's unlimited wait.
    EXPECT_EQ(deleted, 2);
    EXPECT_TRUE(pool.WaitAllIdle(0));
    EXPECT_EQ(pool.StartedWorkers(), 0u);
}

TEST(XThreadPool, AllIdleIsSetOnlyByTheLastWorkerToGoIdle)
{
    XThreadPool pool(2);
    std::atomic<bool> releaseFirst{false};
    std::atomic<bool> releaseSecond{false};
    // flag refers to the caller's atomic, so the inner capture does too and stays valid after this
    // lambda returns.
    auto wait = [](std::atomic<bool>& flag) {
        return [&flag](XEvent&) {
            while (!flag)
                std::this_thread::sleep_for(milliseconds(1));
        };
    };
    ASSERT_TRUE(pool.Post(new CallJob(wait(releaseFirst))));
    ASSERT_TRUE(pool.Post(new CallJob(wait(releaseSecond))));
    ASSERT_TRUE(pool.Post(new CallJob([](XEvent&) {})));
    ASSERT_EQ(pool.StartedWorkers(), 2u);

    releaseFirst = true;
    // Gives the freed worker time to run the empty third job and go idle, while the other stays
    // blocked.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(pool.WaitAllIdle(0)) << "one worker is still busy";
    releaseSecond = true;

    EXPECT_TRUE(pool.WaitAllIdle(30000));
}

TEST(XThreadPool, FreeQueueNodesLeavesTheJobsToTheirOwner)
{
    XThreadPool pool(0); // no worker: jobs stay queued
    std::atomic<int> deleted{0};
    // Lives on the stack, so a delete by the pool would be undefined behaviour. FreeQueueNodes has
    // to come before StopAll, which deletes jobs still queued. The count is checked before owned
    // itself is destroyed and raises it.
    CallJob owned([](XEvent&) {}, &deleted);

    EXPECT_FALSE(pool.Post(&owned));
    pool.FreeQueueNodes();
    pool.StopAll();

    EXPECT_EQ(deleted, 0);
}

} // namespace

TEST(XThreadPool, RefusesJobsOnceStopAllBegan)
{
    XThreadPool pool(1);
    std::atomic<bool> ran{false};
    std::atomic<int> deleted{0};
    pool.StopAll();

    // Here false means that the job is already gone, whereas after a failed worker start it stays
    // queued.
    const bool taken = pool.Post(new CallJob([&](XEvent&) { ran = true; }, &deleted));

    EXPECT_FALSE(taken);
    EXPECT_EQ(deleted, 1) << "a refused job is deleted at once, not kept until the pool ends";
    EXPECT_EQ(pool.StartedWorkers(), 0u);
    EXPECT_FALSE(ran);
}
