// The journal-gathering VFS under real SQLite files: what a connection
// through it commits or rolls back reads back through the default VFS as it
// would have without it, and a process that dies in the middle of a large
// transaction, after SQLite has had to write changed pages into the database
// file, leaves a journal from which the next connection restores the file,
// while one that dies right after a commit leaves the commit in place.
#include "foundation/formats/internal/SqliteGatheredJournal.h"
#include "foundation/formats/XSqlite.h"
#include "tests/support/TempFolder.h"
#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

XStr PathText(const fs::path& p)
{
    return XStr(p.string().c_str(), true);
}

// A connection through the default VFS, for the checks.
class Plain {
public:
    explicit Plain(const fs::path& path) { EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db_)); }
    ~Plain() { sqlite3_close(db_); }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;

    std::string Value(const std::string& sql) const
    {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr)) << sql;
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* db_ = nullptr;
};

void Exec(XSqlDatabase& db, const std::string& sql)
{
    XStr error;
    EXPECT_TRUE(ExecSQL(db, XStr(sql.c_str(), true), error)) << sql << ": " << error.ToUtf8();
}

// 600 rows of about 1 kB in a table with an index: several hundred pages.
void MakeTable(XSqlDatabase& db)
{
    Exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
    Exec(db, "CREATE INDEX tb ON t(b);");
    Exec(db, "BEGIN;");
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
             "INSERT INTO t SELECT i, printf('%04d', i) || hex(randomblob(500)) FROM n;");
    Exec(db, "COMMIT;");
}

// Rewrites every row and adds as many again: every page of the table and
// the index changes.
void ChangeEverything(XSqlDatabase& db)
{
    Exec(db, "UPDATE t SET b = hex(randomblob(500)) || b;");
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 601 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
             "INSERT INTO t SELECT i, hex(randomblob(500)) FROM n;");
}

// What the checks compare: the rows' content and the file's health.
std::string Content(const fs::path& path)
{
    Plain db(path);
    return db.Value("PRAGMA integrity_check;") + " " + db.Value("SELECT COUNT(*) FROM t;") + " " +
           db.Value("SELECT SUM(length(b)) FROM t;") + " " + db.Value("SELECT group_concat(substr(b, 1, 6)) FROM t;");
}

// Runs statements, in order, on a connection through the gathering VFS in a
// child process that then dies as a crash would: no rollback, no close, no
// flush. The child's exit status: 0 when every statement ran.
int RunInAChildThatDies(const fs::path& path, std::initializer_list<const char16_t*> statements)
{
    const pid_t child = testsupport::ForkWithOneThread("RunInAChildThatDies");
    if (child < 0)
        return -1;
    if (child == 0) {
        XSqlDatabase db;
        if (OpenDatabase(db, PathText(path), 0, XSqlOpen::CreateWhenMissing, XSqlJournal::Gathered) != SQLITE_OK)
            ::_exit(2);
        XStr error;
        for (const char16_t* sql : statements) {
            if (!ExecSQL(db, sql, error))
                ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

using SqliteGatheredJournal = testsupport::TempFolderTest;

TEST_F(SqliteGatheredJournal, CommitsAndRollbacksReadBackAsWithoutIt)
{
    ASSERT_NE(nullptr, GatheredJournalVfsName());
    struct Case {
        const char* name;
        // 10 pages make SQLite write changed pages into the file before the
        // transaction ends, as a large flush would; 5000 keep them all for
        // the commit, so the whole journal is gathered first.
        int cachePages;
        const char* end; // how the transaction ends
        bool changed;
    };
    const Case cases[] = {
        {.name = "committed, pages written early", .cachePages = 10, .end = "COMMIT;", .changed = true},
        {.name = "rolled back, pages written early", .cachePages = 10, .end = "ROLLBACK;", .changed = false},
        {.name = "committed, pages kept", .cachePages = 5000, .end = "COMMIT;", .changed = true},
        {.name = "rolled back, pages kept", .cachePages = 5000, .end = "ROLLBACK;", .changed = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir() / (std::string(c.name) + ".db");
        XSqlDatabase db;
        ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(path), 0, XSqlOpen::CreateWhenMissing, XSqlJournal::Gathered));
        Exec(db, "PRAGMA cache_size = " + std::to_string(c.cachePages) + ";");
        MakeTable(db);
        const std::string before = Content(path);

        Exec(db, "BEGIN;");
        ChangeEverything(db);
        XStr error;
        EXPECT_TRUE(ExecSQL(db, XStr(c.end, true), error)) << error.ToUtf8();
        CloseDatabase(db);

        const std::string after = Content(path);
        EXPECT_EQ(0u, before.rfind("ok 600 ", 0)) << before.substr(0, 40);
        if (c.changed)
            EXPECT_EQ(0u, after.rfind("ok 1200 ", 0)) << "not a healthy file of the changed rows";
        else
            EXPECT_EQ(before, after);
        EXPECT_FALSE(fs::exists(path.string() + "-journal"));
    }
}

TEST_F(SqliteGatheredJournal, AProcessThatDiesMidTransactionLeavesAJournalThatRestoresTheFile)
{
    const fs::path path = dir() / "died.db";
    {
        XSqlDatabase db;
        ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(path), 0, XSqlOpen::CreateWhenMissing, XSqlJournal::Gathered));
        MakeTable(db);
    }
    const std::string before = Content(path);
    const uintmax_t sizeBefore = fs::file_size(path);

    // The cache holds 10 pages: changing hundreds writes most of them into
    // the database file long before any commit.
    ASSERT_EQ(0, RunInAChildThatDies(path, {u"PRAGMA cache_size = 10;", u"BEGIN;",
                                            u"UPDATE t SET b = hex(randomblob(500)) || b;"}));
    ASSERT_TRUE(fs::exists(path.string() + "-journal")) << "the dead transaction left no journal";
    EXPECT_GT(fs::file_size(path), sizeBefore) << "the changed pages never reached the database file";

    EXPECT_EQ(before, Content(path)) << "the next connection did not restore the file";
}

// In the journal modes that keep the journal file after a commit, SQLite ends
// the transaction by zeroing the journal's header. A process that dies right
// after COMMIT must leave that header zeroed: a header still whole makes the
// journal hot, and the next connection would roll the committed transaction
// back.
TEST_F(SqliteGatheredJournal, ATransactionCommittedBeforeTheProcessDiesStaysCommitted)
{
    struct Case {
        const char* name;
        const char16_t* mode;
    };
    const Case cases[] = {
        {.name = "journal deleted", .mode = u"PRAGMA journal_mode = DELETE;"},
        {.name = "journal truncated", .mode = u"PRAGMA journal_mode = TRUNCATE;"},
        {.name = "journal kept", .mode = u"PRAGMA journal_mode = PERSIST;"},
        {.name = "exclusive locking", .mode = u"PRAGMA locking_mode = EXCLUSIVE;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir() / (std::string(c.name) + ".db");
        {
            XSqlDatabase db;
            ASSERT_EQ(SQLITE_OK,
                      OpenDatabase(db, PathText(path), 0, XSqlOpen::CreateWhenMissing, XSqlJournal::Gathered));
            MakeTable(db);
        }
        ASSERT_EQ(0u, Content(path).rfind("ok 600 ", 0));

        ASSERT_EQ(0, RunInAChildThatDies(
                         path, {c.mode, u"BEGIN;", u"UPDATE t SET b = hex(randomblob(500)) || b;",
                                u"WITH RECURSIVE n(i) AS (SELECT 601 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                                u"INSERT INTO t SELECT i, hex(randomblob(500)) FROM n;",
                                u"COMMIT;"}));

        const std::string after = Content(path);
        EXPECT_EQ(0u, after.rfind("ok 1200 ", 0)) << "the committed transaction was lost: " << after.substr(0, 40);
    }
}

} // namespace
