#pragma once

// Test support: a media database connection over a fresh file, and a
// statement that holds a read lock on the file from its first step until it
// is reset, for the tests of the lock order's checks.

#include "foundation/formats/XSqlite.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace testsupport {

class ReadLockFixture : public TempFolderTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SQLITE_OK, OpenDatabase(db_, XStr(temp.Path("media.db").c_str(), true), 0));
        ASSERT_TRUE(ExecSQLIgnoreText(db_, u"CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"));
        ASSERT_TRUE(XSqlStatement::Prepare(read_, u"SELECT a FROM t;", db_));
    }

    XSqlDatabase db_;
    // Stepped: the read lock is held; reset: it is given back.
    XSqlStatement read_;
};

} // namespace testsupport
