#include "server/common/MediaReadLocks.h"

#include "server/common/MediaDatabase.h"
#include "tests/server/common/ReadLockFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

class MediaReadLocks : public testsupport::ReadLockFixture {
protected:
    void HoldReadLock() { ASSERT_TRUE(read_.Step()); }
};

// What the checks before a wait see: only the connections the thread names
// count, for as long as some naming of them lives, and only on that thread.
TEST_F(MediaReadLocks, AThreadHoldsAReadLockOnlyThroughTheConnectionsItNames)
{
    HoldReadLock();
    const bool unnamed = ThreadHoldsMediaReadLock();
    std::optional<MediaConnectionUse> outer(std::in_place, db_);
    const bool named = ThreadHoldsMediaReadLock();
    const bool exceptIt = ThreadHoldsMediaReadLock(&db_);
    bool otherThread = true;
    std::thread([&otherThread] { otherThread = ThreadHoldsMediaReadLock(); }).join();
    bool innerNamed = false;
    {
        const MediaConnectionUse inner(db_);
        innerNamed = ThreadHoldsMediaReadLock();
        outer.reset();
    }
    const bool allNamingsEnded = ThreadHoldsMediaReadLock();
    const MediaConnectionUse again(db_);
    const bool namedAgain = ThreadHoldsMediaReadLock();
    read_.Reset();
    const bool reset = ThreadHoldsMediaReadLock();

    EXPECT_FALSE(unnamed);
    EXPECT_TRUE(named);
    EXPECT_FALSE(exceptIt);
    EXPECT_FALSE(otherThread) << "another thread's connection is not this thread's lock";
    EXPECT_TRUE(innerNamed);
    EXPECT_FALSE(allNamingsEnded);
    EXPECT_TRUE(namedAgain);
    EXPECT_FALSE(reset);
}

// The media database's write lock waits for a writer whose commit waits for
// every read lock: taken under one, it fails an assertion in debug builds.
TEST_F(MediaReadLocks, TakingTheWriteLockUnderAReadLockFailsAnAssertion)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the assertion is made in debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDatabaseWriteLock lock;
    ASSERT_TRUE(lock.Acquire()) << "without a read lock the write lock is taken";
    lock.Release();
    const MediaConnectionUse use(db_);
    HoldReadLock();
    EXPECT_DEATH((void)lock.Acquire(),
                 "Lock order broken: waiting for the media database's write lock while holding a media database "
                 "read lock");
#endif
}

} // namespace
