/*
 * These tests exercise cancellation and waiting: aborters, the scopes that make one current for a
 * thread, and the waits that a current aborter can end. Most tests install an aborter through a
 * scope, signal it or a waitable, and check whether the call returns an index, -1 for a time-out,
 * or throws KT::user_abort. Where a wait has to be woken while it blocks, a helper thread sleeps
 * briefly and then signals, and is joined before the descriptors or events it uses go away. Time
 * checks pair a tight lower bound with a generous upper one, so a slow machine does not fail them.
 */
#include "foundation/threads/KTThread.h"

#include "foundation/core/KTException.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A waitable over an eventfd with a scripted accept answer.
class TestEvent : public KT::waitable {
public:
    TestEvent()
    {
        // The ASSERT macros return from the enclosing function and so cannot be used in a
        // constructor; ADD_FAILURE records the failure and lets the test go on.
        if (!platform::EventFd::Create(event))
            ADD_FAILURE() << "eventfd: errno " << errno;
    }
    int fd() const override { return event.Fd(); }
    // Leaves the event signalled, so a declined event is still readable at the next poll. The
    // count lets a test tell whether the wait consulted this object at all.
    bool accept() override
    {
        ++accepts;
        return acceptAnswer;
    }
    platform::EventFd event;
    bool acceptAnswer = true;
    int accepts = 0;
};

TEST(KTAborter, SignalResetAndDescriptorReadableWhileSignalled)
{
    KT::aborter a;
    EXPECT_FALSE(a.isSignalled());
    EXPECT_FALSE(a.isBorrowed());

    a.signal();

    EXPECT_TRUE(a.isSignalled());
    // A time-out of 0 does not wait, so the descriptor must already be readable when signal() has
    // returned.
    EXPECT_TRUE(platform::WaitReadable(a.fd(), 0));
    a.reset();
    EXPECT_FALSE(a.isSignalled());
}

TEST(KTAborter, BorrowedAborterSharesTheEventAndDoesNotCloseIt)
{
    KT::aborter owner;
    {
        // The inner block destroys the borrowed aborter before the owner is checked, so the checks
        // below also cover what its destructor does to the shared event.
        KT::aborter borrowed(KT::aborter::borrow, owner);
        EXPECT_TRUE(borrowed.isBorrowed());
        EXPECT_EQ(borrowed.fd(), owner.fd());
        borrowed.signal();
    }

    EXPECT_TRUE(owner.isSignalled()) << "the borrowed aborter closed or reset the owner's event";
    owner.reset();
    EXPECT_FALSE(owner.isSignalled());
}

TEST(KTAborter, ScopeInstallsAndRestoresTheCurrentAborter)
{
    KT::aborter outer;
    KT::aborter inner;
    // The nesting checks below start from no current aborter, so a scope left installed earlier on
    // this thread stops the test here.
    ASSERT_EQ(KT::currentAborter(), nullptr);

    {
        KT::aborterScope outerScope(outer);
        EXPECT_EQ(KT::currentAborter(), &outer);
        {
            KT::aborterScope innerScope(inner);
            EXPECT_EQ(KT::currentAborter(), &inner);
        }
        EXPECT_EQ(KT::currentAborter(), &outer);
    }

    EXPECT_EQ(KT::currentAborter(), nullptr);
}

TEST(KTAborter, ScopeOnASignalledAborterThrowsAndChangesNothing)
{
    KT::aborter outer;
    KT::aborter signalled;
    signalled.signal();
    KT::aborterScope outerScope(outer);

    // The constructor throws, so no scope object exists and no destructor runs to restore
    // anything. The outer aborter can only still be current if the constructor left it in place.
    EXPECT_THROW(KT::aborterScope scope(signalled), KT::user_abort);

    EXPECT_EQ(KT::currentAborter(), &outer);
}

TEST(KTAborter, CurrentAborterIsPerThread)
{
    KT::aborter a;
    KT::aborterScope scope(a);
    // Starts as a non-null value, so the null seen at the end must have been written by the other
    // thread.
    KT::aborter* seenElsewhere = &a;

    std::thread([&] { seenElsewhere = KT::currentAborter(); }).join();

    EXPECT_EQ(seenElsewhere, nullptr);
}

TEST(KTAborter, CheckAbortThrowsOnlyWhenSignalled)
{
    EXPECT_NO_THROW(KT::checkAbort()) << "no current aborter";
    KT::aborter a;
    KT::aborterScope scope(a);
    EXPECT_NO_THROW(KT::checkAbort());

    a.signal();

    EXPECT_THROW(KT::checkAbort(), KT::user_abort);
}

TEST(KTAborter, CheckAbortNoticesEverySignalAfterAClearCheck)
{
    KT::aborter a;
    KT::aborterScope scope(a);
    // Two clear checks come first, so that an implementation which remembered a clear answer would
    // miss the signal that follows and fail.
    EXPECT_NO_THROW(KT::checkAbort());
    EXPECT_NO_THROW(KT::checkAbort()) << "a second check with nothing signalled";

    std::thread([&] { a.signal(); }).join();

    EXPECT_THROW(KT::checkAbort(), KT::user_abort) << "signalled by another thread";
    EXPECT_THROW(KT::checkAbort(), KT::user_abort) << "stays signalled until reset";
    a.reset();
    EXPECT_NO_THROW(KT::checkAbort());
    EXPECT_NO_THROW(KT::checkAbort());
    {
        KT::aborter borrowed(KT::aborter::borrow, a);
        borrowed.signal();
    }
    EXPECT_THROW(KT::checkAbort(), KT::user_abort) << "signalled through a borrowed aborter";
}

TEST(KTAborter, CheckAbortAsksTheAborterThatIsCurrentNow)
{
    KT::aborter outer;
    KT::aborter inner;
    KT::aborterScope outerScope(outer);
    {
        KT::aborterScope innerScope(inner);
        EXPECT_NO_THROW(KT::checkAbort());
        outer.signal();
        EXPECT_NO_THROW(KT::checkAbort()) << "only the current aborter counts";
    }

    EXPECT_THROW(KT::checkAbort(), KT::user_abort) << "the outer aborter is current again";
}

// The same waits over plain descriptors (eventfds and a pipe), which one
// poll() answers for.
TEST(KTWaitAny, DescriptorWaitablesAnswerInOrderOfPrecedence)
{
    struct Case {
        const char* name;
        // The order given is the order of signalling: {2, 1} sets event 2 first and still expects
        // 1, so position in the wait list decides, not which event was set earlier.
        std::vector<int> signalled; // indexes of the three events set
        bool abort;
        int expected; // index, -1 for the time-out, -2 for the abort
    };
    const Case cases[] = {
        {.name = "none set", .signalled = {}, .abort = false, .expected = -1},
        {.name = "the last", .signalled = {2}, .abort = false, .expected = 2},
        {.name = "the lowest of two", .signalled = {2, 1}, .abort = false, .expected = 1},
        {.name = "the aborter before all", .signalled = {0, 1, 2}, .abort = true, .expected = -2},
        {.name = "the aborter alone", .signalled = {}, .abort = true, .expected = -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::EventFd events[3];
        for (platform::EventFd& event : events)
            ASSERT_TRUE(platform::EventFd::Create(event));
        KT::fdWaitable waits[3] = {KT::fdWaitable(events[0].Fd()), KT::fdWaitable(events[1].Fd()),
                                   KT::fdWaitable(events[2].Fd())};
        KT::aborter a;
        KT::aborterScope scope(a);
        for (int i : c.signalled)
            events[i].Signal();
        // Signalled only after the scope is installed, because a scope on an already signalled
        // aborter throws from its constructor, outside the try block below.
        if (c.abort)
            a.signal();

        int result = 0;
        try {
            result = KT::waitAny({&waits[0], &waits[1], &waits[2]}, 0.02);
        } catch (const KT::user_abort&) {
            // -2 cannot be confused with a result of waitAny, which here is an index from 0 to 2
            // or -1.
            result = -2;
        }

        EXPECT_EQ(result, c.expected);
    }
}

TEST(KTWaitAny, ADescriptorWaitableEndsABlockedWaitAndAHangUpCounts)
{
    platform::EventFd event;
    ASSERT_TRUE(platform::EventFd::Create(event));
    KT::fdWaitable eventWait(event.Fd());
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    KT::fdWaitable pipeWait(pipeFds[0]);
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(20));
        ::close(pipeFds[1]); // the reading end reports POLLHUP
    });

    // Nothing is written to the pipe and the event is not yet set, so index 1 can only come from
    // the hang-up. The 30 s limit turns a missed wake-up into a failed check rather than a hung
    // test.
    int hungUp = KT::waitAny({&eventWait, &pipeWait}, 30.0);
    closer.join();
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        event.Signal();
    });
    int set = KT::waitAny({&eventWait}, 30.0);
    setter.join();

    EXPECT_EQ(hungUp, 1);
    EXPECT_EQ(set, 0);
    ::close(pipeFds[0]);
}

TEST(KTWaitAny, ReturnsTheIndexOfTheSignalledWaitable)
{
    TestEvent first;
    TestEvent second;
    second.event.Signal();

    int index = KT::waitAny({&first, &second}, 1.0);

    EXPECT_EQ(index, 1);
    EXPECT_EQ(second.accepts, 1);
    EXPECT_TRUE(second.event.IsSignalled()) << "a manual-reset event stays signalled after a wait";
}

TEST(KTWaitAny, AborterWinsWhenItAndTheWaitableAreBothSignalled)
{
    TestEvent object;
    object.event.Signal();
    KT::aborter a;
    KT::aborterScope scope(a);
    a.signal();

    EXPECT_THROW(KT::waitAny({&object}, 1.0), KT::user_abort);

    EXPECT_EQ(object.accepts, 0) << "the waitable must not be consulted before the aborter";
}

TEST(KTWaitAny, TimesOutAfterTheLimit)
{
    TestEvent object;
    auto start = Clock::now();

    int index = KT::waitAny({&object}, 0.05);

    auto waited = Clock::now() - start;
    EXPECT_EQ(index, -1);
    // One millisecond below the 50 ms limit, as slack for rounding.
    EXPECT_GE(waited, milliseconds(49));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(KTWaitAny, WithNothingToWaitForSleepsForTheLimit)
{
    auto start = Clock::now();

    // The empty list leaves no descriptor to wake the wait, and no aborter is current, so only the
    // limit can end it.
    int index = KT::waitAny(std::span<KT::waitable* const>(), 0.05);

    EXPECT_EQ(index, -1);
    EXPECT_GE(Clock::now() - start, milliseconds(49));
}

TEST(KTWaitAny, ADecliningWaitableKeepsTheOverallDeadline)
{
    TestEvent declining;
    declining.acceptAnswer = false;
    declining.event.Signal();
    auto start = Clock::now();

    int index = KT::waitAny({&declining}, 0.1);

    auto waited = Clock::now() - start;
    EXPECT_EQ(index, -1);
    EXPECT_GE(declining.accepts, 1);
    EXPECT_GE(waited, milliseconds(99));
    // The event stays set: a limit that restarted after each declined
    // wake-up would never run out.
    EXPECT_LT(waited, std::chrono::seconds(30)) << "the limit must not restart after a declined wake-up";
}

TEST(KTWaitAny, AborterSignalledByAnotherThreadEndsABlockedWait)
{
    TestEvent never;
    KT::aborter a;
    KT::aborterScope scope(a);
    Clock::time_point signalledAt;
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(30));
        // Stored before the signal, so the time is already set when the wait throws; the reaction
        // is then measured before the join, which would otherwise add to it.
        signalledAt = Clock::now();
        a.signal();
    });

    EXPECT_THROW(KT::waitAny({&never}, -1), KT::user_abort);

    // The wait has no limit: only the signal can end it.
    auto reaction = Clock::now() - signalledAt;
    canceller.join();
    EXPECT_LT(reaction, std::chrono::seconds(30));
}

TEST(KTWaitAny, WaitsForAnEventAndADescriptor)
{
    platform::Event event;
    ASSERT_TRUE(platform::Event::Create("", event)) << errno;
    KT::eventWaitable eventWait(event);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    KT::fdWaitable pipeWait(pipeFds[0]);
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        event.Set();
    });

    int first = KT::waitAny({&pipeWait, &eventWait}, 30.0);
    // Joined before the Reset below, so that a late Set cannot signal the event again. With the
    // event clear, the byte in the pipe is the only thing that can end the second wait.
    setter.join();
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    event.Reset();
    int second = KT::waitAny({&pipeWait, &eventWait}, 30.0);

    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(KTPollAbortable, ReturnsReadinessOfTheDescriptor)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    KT::aborter a;
    KT::aborterScope scope(a);

    short revents = KT::pollAbortable(pipeFds[0], POLLIN, 1000);

    EXPECT_TRUE(revents & POLLIN);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(KTPollAbortable, TimesOutWithZero)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    // Runs with no current aborter, so the poll must also work without one. The writing end stays
    // open, since closing it would report a hang-up instead of 0.
    short revents = KT::pollAbortable(pipeFds[0], POLLIN, 30);

    EXPECT_EQ(revents, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(KTPollAbortable, ThrowsWhenCancelledWhileWaiting)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    KT::aborter a;
    KT::aborterScope scope(a);
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(30));
        a.signal();
    });
    auto start = Clock::now();

    EXPECT_THROW(KT::pollAbortable(pipeFds[0], POLLIN, -1), KT::user_abort);

    canceller.join();
    // The poll has no limit: only the signal can end it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(KTDeadline, RemainingRoundsAndNeverIsMinusOne)
{
    EXPECT_EQ(KT::deadline::never().remainingMs(), -1);
    EXPECT_EQ(KT::deadline::afterSeconds(-1).remainingMs(), -1);
    // A limit of 0 has already run out and gives 0, which must stay distinct from the -1 that
    // means no limit.
    EXPECT_EQ(KT::deadline::afterSeconds(0).remainingMs(), 0);
    int left = KT::deadline::afterSeconds(2.0).remainingMs();
    // Some time passes between the two calls, so the result may be a little under 2000; 100 ms is
    // allowed for that, and rounding must not take it above 2000.
    EXPECT_GT(left, 1900);
    EXPECT_LE(left, 2000);
}

} // namespace
