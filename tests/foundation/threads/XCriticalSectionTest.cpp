/*
 * Checks that a section can be entered again by its holder, shuts out other threads, and is left
 * by a guard that didn't enter it.
 */
#include "foundation/threads/XCriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(XCriticalSection, LockIsReentrantAndExcludesOtherThreads)
{
    XCriticalSection section;
    // A plain int, so it reaches 2 * 2000 = 4000 reliably only if the lock excludes the other
    // thread.
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            XCriticalSectionLock outer(&section);
            XCriticalSectionLock inner(&section); // the holder may enter again
            ++counter;
        }
    };

    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();

    EXPECT_EQ(counter, 4000);
}

TEST(XCriticalSection, GuardLeavesASectionEnteredBefore)
{
    XCriticalSection section;
    std::atomic<bool> entered{false};

    {
        section.Enter();
        XCriticalSectionGuard guard(&section);
    }
    // Another thread has to try, since the first could re-enter a section it still held.
    std::thread other([&] {
        XCriticalSectionLock lock(&section);
        entered = true;
    });
    other.join();

    EXPECT_TRUE(entered);
}

} // namespace
