#include "server/library/BrowseLock.h"

#include "server/common/MediaReadLocks.h"
#include "tests/server/common/ReadLockFixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

// The fixture's connection stands for the library object's own (the one the
// lock guards) or a pooled reader's.
class BrowseLockTest : public testsupport::ReadLockFixture {};

// The holder of the lock uses the connection the lock guards: its read locks
// count as the holder's own while it holds the lock, and stop counting
// once it lets go, whichever depth it took the lock to.
TEST_F(BrowseLockTest, ItsHolderNamesTheGuardedConnectionUntilItLetsGo)
{
    BrowseLock lock;
    lock.SetGuardedConnection(&db_);
    bool held = false;
    int depth = 0;
    bool readUnderTheLock = false;
    {
        std::lock_guard outer(lock);
        std::lock_guard inner(lock);
        held = lock.IsHeldByThisThread();
        depth = lock.HeldCountOfThisThread();
        ASSERT_TRUE(read_.Step());
        readUnderTheLock = ThreadHoldsMediaReadLock();
    }
    const bool afterLettingGo = ThreadHoldsMediaReadLock();
    read_.Reset();
    bool heldByAnother = true;
    {
        std::lock_guard holding(lock);
        std::thread([&] { heldByAnother = lock.IsHeldByThisThread(); }).join();
    }

    EXPECT_TRUE(held);
    EXPECT_EQ(depth, 2);
    EXPECT_TRUE(readUnderTheLock);
    EXPECT_FALSE(afterLettingGo);
    EXPECT_FALSE(heldByAnother);
    EXPECT_FALSE(lock.IsHeldByThisThread());
    EXPECT_EQ(lock.HeldCountOfThisThread(), 0);
}

// A thread that reads the media database outside the lock must end its read
// before it waits for the lock; its holder may take it again while it reads.
TEST_F(BrowseLockTest, WaitingForItUnderAReadLockFailsAnAssertionAndTakingItAgainDoesNot)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the assertion is made in debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BrowseLock lock;
    const MediaConnectionUse use(db_);
    {
        std::lock_guard outer(lock);
        ASSERT_TRUE(read_.Step()) << "the holder reads";
        std::lock_guard again(lock);
        EXPECT_EQ(lock.HeldCountOfThisThread(), 2);
    }
    EXPECT_DEATH(lock.lock(),
                 "Lock order broken: waiting for BrowseMutex while holding a media database read lock");
#endif
}

// A transaction the holder leaves open on the guarded connection (the
// library object's own) would keep its read lock after the lock is given
// back: letting the lock go fails an assertion. One ended first does not.
TEST_F(BrowseLockTest, LettingItGoWithATransactionOpenOnTheGuardedConnectionFailsAnAssertion)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the assertion is made in debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BrowseLock lock;
    lock.SetGuardedConnection(&db_);
    {
        std::lock_guard holding(lock);
        XSqlReadTransaction ended(db_);
        ASSERT_TRUE(ended.IsOpen());
        ASSERT_TRUE(read_.Step());
        read_.Reset();
    }
    EXPECT_FALSE(IsInTransaction(db_));

    EXPECT_DEATH(
        {
            lock.lock();
            XSqlReadTransaction leftOpen(db_);
            lock.unlock();
        },
        "BrowseMutex released with a transaction open on the media database");
#endif
}

} // namespace
