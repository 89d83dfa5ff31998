#include "server/common/MediaReadLocks.h"

#include "foundation/formats/XSqlite.h"
#include "server/common/MediaDatabase.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <thread>

namespace {

// A media database connection whose statement, once stepped, holds a read
// lock on its file until reset.
class MediaReadLocks : public testsupport::TempFolderTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SQLITE_OK, OpenDatabase(db_, XStr(temp.Path("media.db").c_str(), true), 0));
        ASSERT_TRUE(ExecSQLIgnoreText(db_, u"CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"));
        ASSERT_TRUE(XSqlStatement::Prepare(read_, u"SELECT a FROM t;", db_));
    }

    void HoldReadLock() { ASSERT_TRUE(read_.Step()); }

    XSqlDatabase db_;
    XSqlStatement read_;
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
