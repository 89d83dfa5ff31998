/*
 * Checks that an event stays signalled until it is reset, that a duplicate shares this state
 * through another descriptor, and that WaitReadable ends on a signal or at its time limit. The
 * tests share no event. The last one works on objects that were never passed to Create and expects
 * calls on them to fail quietly.
 */
#include "platform/EventFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

TEST(EventFd, StaysSignalledUntilReset)
{
    platform::EventFd event;
    ASSERT_TRUE(platform::EventFd::Create(event)) << errno;
    EXPECT_FALSE(event.IsSignalled());

    event.Signal();
    event.Signal();

    EXPECT_TRUE(event.IsSignalled());
    EXPECT_TRUE(event.IsSignalled()) << "looking must not consume the signal";
    // One reset undoes both signals above: the event is a state, not a count of signals to be
    // taken one by one.
    event.Reset();
    EXPECT_FALSE(event.IsSignalled());
    event.Reset();
    EXPECT_FALSE(event.IsSignalled()) << "a second reset must not block or fail";
}

TEST(EventFd, DuplicateSharesTheState)
{
    platform::EventFd event;
    ASSERT_TRUE(platform::EventFd::Create(event)) << errno;
    platform::EventFd copy;
    ASSERT_TRUE(event.Duplicate(copy)) << errno;

    event.Signal();

    EXPECT_NE(copy.Fd(), event.Fd());
    EXPECT_TRUE(copy.IsSignalled());
    // The reset goes through the copy and is seen through the original, the reverse direction of
    // the signal.
    copy.Reset();
    EXPECT_FALSE(event.IsSignalled());
}

TEST(EventFd, WaitReadableWakesWhenAnotherThreadSignals)
{
    platform::EventFd event;
    ASSERT_TRUE(platform::EventFd::Create(event)) << errno;
    // Taken before the thread starts, so the measured time includes its 30 ms of sleep.
    auto start = std::chrono::steady_clock::now();
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        event.Signal();
    });

    bool woke = platform::WaitReadable(event.Fd(), 30000);
    auto waited = std::chrono::steady_clock::now() - start;
    signaller.join();

    // Readable, not timed out: woken by the signal before the limit.
    EXPECT_TRUE(woke);
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(EventFd, WaitReadableTimesOut)
{
    platform::EventFd event;
    ASSERT_TRUE(platform::EventFd::Create(event)) << errno;
    auto start = std::chrono::steady_clock::now();

    bool woke = platform::WaitReadable(event.Fd(), 40);

    EXPECT_FALSE(woke);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

TEST(EventFd, AnEmptyEventIsNeverSignalled)
{
    platform::EventFd empty;
    platform::EventFd copy;

    EXPECT_FALSE(empty.IsValid());
    EXPECT_FALSE(empty.IsSignalled());
    EXPECT_FALSE(empty.Duplicate(copy));
    EXPECT_EQ(errno, EBADF);
}

} // namespace
