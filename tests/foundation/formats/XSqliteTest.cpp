/*
 * These tests run the SQLite wrapper against real files in a temporary folder and check the rules
 * that turn a configured field list into SQL names. The field tests need no database: text lines
 * go into a field list, and the accepted fields, their table names and the refused lines are
 * compared. The database tests open one or more connections, prepare and step statements, and look
 * at result codes, locks and transactions. Several need two connections to one file, one holding a
 * lock while the other meets it. Many store an answer at the moment it is true and compare it at
 * the end, because later steps change the state.
 */
#include "foundation/formats/XSqlite.h"

#include "foundation/core/XStrList.h"
#include "foundation/threads/KTThread.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <new>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Makes an owned copy, so the result stays valid when the argument is a temporary, as with column
// texts.
std::u16string Text(const XStr& s)
{
    return std::u16string(s.View());
}

XStr PathText(const fs::path& p)
{
    return XStr(p.string().c_str(), true);
}

class XSqlite : public testsupport::TempFolderTest {
protected:
    // This is set while the fixture is constructed, before SetUp runs, so the base class must have
    // its folder ready by then. GoogleTest constructs a new fixture for every test.
    const fs::path dir_ = dir();
};

// An ASSERT in here returns only from this helper; the calling test goes on with whatever file
// exists by then.
void MakeHealthyDatabase(const fs::path& path)
{
    XSqlDatabase db;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(path), 0));
    XStr error;
    ASSERT_TRUE(ExecSQL(db, u"CREATE TABLE t(a INTEGER, b TEXT);", error)) << error.ToUtf8();
    XStr insert;
    // Each text has 43 characters, so 400 rows put at least 17200 bytes into the table alone. The
    // damage test overwrites the file up to byte 16392 and relies on that size to hit existing
    // pages.
    for (int i = 0; i < 400; ++i) {
        XSqlStatement statement;
        ASSERT_TRUE(XSqlStatement::Prepare(statement, u"INSERT INTO t(a, b) VALUES(?, ?)", db));
        // The bind calls take no position: each one fills the next placeholder. The number goes in
        // as text, and SQLite converts it because the column has integer affinity.
        ASSERT_TRUE(statement.BindText(XStr(static_cast<int32_t>(i))));
        ASSERT_TRUE(statement.BindText(XStr(u"some text that fills the pages of the table")));
        // Step returns true only for a row. An INSERT has none, so false alone does not tell
        // success from failure, and the result code has to be checked as well.
        EXPECT_FALSE(statement.Step());
        EXPECT_EQ(SQLITE_DONE, statement.GetLastResult());
    }
    ASSERT_TRUE(ExecSQL(db, u"CREATE INDEX tb ON t(b);", error)) << error.ToUtf8();
}

} // namespace

// Each single quote is doubled, also one that already stands next to another, so two quotes become
// four.
TEST(XSqliteText, EscapeSqlQuotes)
{
    struct Case {
        const char16_t* in;
        const char16_t* out;
    };
    const Case cases[] = {{u"rock'n'roll", u"rock''n''roll"}, {u"plain", u"plain"}, {u"", u""}, {u"''", u"''''"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.in).ToUtf8());
        EXPECT_EQ(std::u16string(c.out), Text(EscapeSqlQuotes(XStr(c.in))));
    }
}

// A blank becomes "_s_", one for each blank, so "a  b" gives "a_s__s_b". The number picks the kind
// of table: 0 is the table with the values, 1 the link table, and the 7 tried here gives the plain
// name with "t_" in front. For kind 0, "album artist" and "composer" share t_artist. That rule is
// case-exact, so "Composer" gets a table of its own.
TEST(XSqliteText, FieldAndTableNames)
{
    struct Case {
        const char16_t* name;
        const char16_t* sql;
        const char16_t* table;
        const char16_t* link;
        const char16_t* other;
    };
    const Case cases[] = {
        {u"movement name", u"movement_s_name", u"t_movement_s_name", u"t_movement_s_name_to_quarn", u"t_movement_s_name"},
        {u"a  b", u"a_s__s_b", u"t_a_s__s_b", u"t_a_s__s_b_to_quarn", u"t_a_s__s_b"},
        {u"album artist", u"album_s_artist", u"t_artist", u"t_album_s_artist_to_quarn", u"t_album_s_artist"},
        {u"composer", u"composer", u"t_artist", u"t_composer_to_quarn", u"t_composer"},
        {u"Composer", u"Composer", u"t_Composer", u"t_Composer_to_quarn", u"t_Composer"},
        {u"album", u"album", u"t_album", u"t_album_to_quarn", u"t_album"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.name).ToUtf8());
        EXPECT_EQ(std::u16string(c.sql), Text(FieldNameToSql(XStr(c.name))));
        EXPECT_EQ(std::u16string(c.table), Text(TableNameForField(XStr(c.name), 0)));
        EXPECT_EQ(std::u16string(c.link), Text(TableNameForField(XStr(c.name), 1)));
        EXPECT_EQ(std::u16string(c.other), Text(TableNameForField(XStr(c.name), 7)));
    }
}

// An empty list joins to an empty text. A double quote inside an identifier is doubled, so it
// cannot end the quoted name early.
TEST(XSqliteText, JoinWithCommasAndQuotedIdentifiers)
{
    XStrList list;
    list.Add(u"a");
    list.Add(u"b c");
    XStrList empty;

    EXPECT_EQ(u"a, b c", Text(JoinWithCommas(list)));
    EXPECT_EQ(u"", Text(JoinWithCommas(empty)));
    EXPECT_EQ(u"\"t_album\"", Text(QuoteSqlIdentifier(XStr(u"t_album"))));
    EXPECT_EQ(u"\"a\"\"b\"", Text(QuoteSqlIdentifier(XStr(u"a\"b"))));
}

TEST(XDbFieldList, DefaultListWithFixedColumns)
{
    XStrList lines;
    // The exact count of 23 below also shows that the defaults replace what the list held before.
    lines.Add(u"stale");
    GetDefaultDatabaseFields(lines);
    XDbFieldList fields;

    const int refused = fields.Load(lines, true);

    EXPECT_EQ(0, refused);
    ASSERT_EQ(23, lines.GetCount());
    EXPECT_EQ(u"artist", Text(lines.At(0)));
    EXPECT_EQ(u"style", Text(lines.At(22)));
    // The fixed columns take the places 0 to 4 and the 23 lines follow, which makes 28.
    ASSERT_EQ(28, fields.GetCount());
    EXPECT_EQ(u"id", Text(fields.At(0)->name));
    EXPECT_EQ(u"QuickBrowseArtSizeCRC", Text(fields.At(4)->name));
    EXPECT_EQ(u"INTEGER", Text(fields.At(4)->type));
    EXPECT_FALSE(fields.At(4)->browse);

    // A line without a type makes a browse field, whose SQL name is also the name of its value
    // table; the link table adds its ending to that.
    const XDbField& album = fields.Find(u"album");
    EXPECT_TRUE(album.browse);
    EXPECT_TRUE(album.ownsTable);
    EXPECT_EQ(u"t_album", Text(album.sqlName));
    EXPECT_EQ(u"t_album", Text(album.tableName));
    EXPECT_EQ(u"t_album_to_quarn", Text(album.linkTableName));

    // The lookup ignores case but returns the name as configured. The values live in the shared
    // t_artist, so the field does not own its table, though it has its own link table.
    const XDbField& albumArtist = fields.Find(u"ALBUM ARTIST");
    EXPECT_EQ(u"album artist", Text(albumArtist.name));
    EXPECT_EQ(u"t_album_s_artist", Text(albumArtist.sqlName));
    EXPECT_EQ(u"t_artist", Text(albumArtist.tableName));
    EXPECT_EQ(u"t_album_s_artist_to_quarn", Text(albumArtist.linkTableName));
    EXPECT_FALSE(albumArtist.ownsTable);

    // A typed field is a plain column: its SQL name has no "t_" in front and its table name is
    // empty.
    const XDbField& number = fields.Find(u"movement number");
    EXPECT_FALSE(number.browse);
    EXPECT_EQ(u"movement_s_number", Text(number.sqlName));
    EXPECT_EQ(u"INTEGER", Text(number.type));
    EXPECT_EQ(u"", Text(number.tableName));
}

// Find returns a reference, so it needs something to return for an unknown name. Both misses yield
// the same blank object, which is not counted among the fields.
TEST(XDbFieldList, FindFallsBackToTheBlankField)
{
    XStrList lines;
    GetDefaultDatabaseFields(lines);
    XDbFieldList fields;
    ASSERT_EQ(0, fields.Load(lines, false));

    const XDbField& missing = fields.Find(u"no such field");
    const XDbField& null = fields.Find(nullptr);

    EXPECT_EQ(u"(blank)", Text(missing.name));
    EXPECT_EQ(u"BLANK", Text(missing.type));
    EXPECT_EQ(&missing, &null);
    EXPECT_EQ(23, fields.GetCount());
}

// Whatever follows the comma is kept exactly, so ", TEXT" gives the type " TEXT" with its blank.
// The presence of a type decides whether a field is a column or a browse field.
TEST(XDbFieldList, LinesAreSplitAtTheFirstCommaWithoutTrimming)
{
    XStrList lines;
    lines.Add(u"title, TEXT");
    lines.Add(u"mood");
    XDbFieldList fields;

    ASSERT_EQ(0, fields.Load(lines, false));

    ASSERT_EQ(2, fields.GetCount());
    EXPECT_EQ(u" TEXT", Text(fields.At(0)->type));
    EXPECT_FALSE(fields.At(0)->browse);
    EXPECT_TRUE(fields.At(1)->browse);
    EXPECT_EQ(u"t_mood", Text(fields.At(1)->sqlName));
}

TEST(XDbFieldList, LinesThatWouldChangeTheSqlAreRefused)
{
    struct Case {
        const char16_t* line;
        bool accepted;
    };
    // Each line is loaded after a valid "album", so a refusal must leave one field and not empty
    // the list. Quotes, brackets, semicolons, control characters and an empty name are refused,
    // while round brackets and accented letters pass. The line "year,INTEGER,x" fails because
    // everything after the first comma is the type.
    const Case cases[] = {
        {u"genre\"; DROP TABLE QuarnTable; --", false},
        {u"genre;", false},
        {u"it's", false},
        {u"a\"b", false},
        {u"tab\there", false},
        {u"`x`", false},
        {u"[x]", false},
        {u",TEXT", false},
        {u"year,INTEGER); DROP TABLE t; --", false},
        {u"year,INTEGER,x", false},
        {u"year,INTEGER'", false},
        {u"movement number,INTEGER", true},
        {u"\u00e9poque", true},
        {u"label (print)", true},
        {u"weight,NUMERIC(10)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.line).ToUtf8());
        XStrList lines;
        lines.Add(u"album");
        lines.Add(c.line);
        XDbFieldList fields;

        const int refused = fields.Load(lines, false);

        EXPECT_EQ(c.accepted ? 0 : 1, refused);
        EXPECT_EQ(c.accepted ? 2 : 1, fields.GetCount());
    }
}

TEST(XDbFieldList, LinesWhoseNamesRepeatAnotherFieldOrAFixedNameAreRefused)
{
    struct Case {
        const char16_t* line;
        bool accepted;
    };
    // After "artist" (tables t_artist, t_artist_to_quarn) and "year,INTEGER".
    const Case cases[] = {
        {u"Artist", false},                    // t_Artist is t_artist to SQLite
        {u"artist,TEXT", true},                // a column named artist
        {u"t_artist,TEXT", false},             // the column would carry a table's name
        {u"artist_to_quarn", false},           // its value table is artist's link table
        {u"YEAR,TEXT", false},                 // a second column year
        {u"year", true},                       // a browse field t_year
        {u"playcount,INTEGER", false},         // a fixed column of the main table
        {u"FileName", true},                   // a browse field t_FileName
        {u"iid,INTEGER", false},
        {u"composer", true},                   // shares t_artist, owns t_composer_to_quarn
        {u"album artist", true},
        {u"album_s_artist", false},            // the same SQL name as album artist
        {u"artist_StoredValueIDX,TEXT", true}, // a column; the index is t_artist_StoredValueIDX
        {u"movement number,INTEGER", true},
        {u"movement_s_number,INTEGER", false}, // the same column as movement number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.line).ToUtf8());
        XStrList lines;
        lines.Add(u"artist");
        lines.Add(u"year,INTEGER");
        // These two rows clash with a name that is not in the basic list, so that name is added
        // first. The order matters: the earlier line keeps the name and the later one is refused.
        if (XStr(c.line).Equals(u"album_s_artist"))
            lines.Add(u"album artist");
        if (XStr(c.line).Equals(u"movement_s_number,INTEGER"))
            lines.Add(u"movement number,INTEGER");
        lines.Add(c.line);
        XDbFieldList fields;
        XStrList refused;

        const int count = fields.Load(lines, false, &refused);

        EXPECT_EQ(c.accepted ? 0 : 1, count);
        ASSERT_EQ(count, refused.GetCount());
        // A refused line is handed back whole, with its type, so the caller can show what was left
        // out.
        if (!c.accepted) {
            EXPECT_EQ(std::u16string(c.line), Text(refused.At(0)));
        }
        EXPECT_EQ(lines.GetCount() - count, fields.GetCount());
    }
}

// With the fixed columns loaded, their five entries come first and the accepted "genre" lands at
// place 5. The line naming a fixed column is dropped, which leaves six fields.
TEST(XDbFieldList, TheServerSideLoadWithFixedColumnsRefusesTheirNames)
{
    XStrList lines;
    lines.Add(u"MainArtSizeCRC,INTEGER");
    lines.Add(u"genre");
    XDbFieldList fields;

    EXPECT_EQ(1, fields.Load(lines, true));

    EXPECT_EQ(6, fields.GetCount());
    EXPECT_EQ(u"genre", Text(fields.At(5)->name));
}

// Of the 1991 lines two are refused, leaving 1988 typed columns and "genre". SQLite allows 2000
// columns in a table by default, and the load stops below that. A browse field lives in tables of
// its own, so it is still accepted after the columns are used up.
TEST(XDbFieldList, TypedColumnsStopAtSQLitesColumnLimit)
{
    XStrList lines;
    for (int i = 0; i < 1990; ++i)
        lines.Add(XStr::Formatted(u"c%d,INTEGER", i).GetText());
    lines.Add(u"genre");
    XDbFieldList fields;

    const int refused = fields.Load(lines, false);

    EXPECT_EQ(2, refused);
    EXPECT_EQ(1989, fields.GetCount());
    EXPECT_TRUE(fields.Find(u"genre").browse);
}

// The text is built from the accepted fields, so "bad;" is missing from it. An empty type is
// written without its comma, turning "mood," into "mood", while the blank in ", TEXT" is kept.
TEST(XDbFieldList, ColumnsTextListsTheFieldsWithTheirTypes)
{
    XStrList lines;
    lines.Add(u"artist");
    lines.Add(u"title, TEXT");
    lines.Add(u"mood,");
    lines.Add(u"bad;");
    lines.Add(u"movement number,INTEGER");
    XDbFieldList fields;
    XDbFieldList empty;

    (void)fields.Load(lines, false);

    EXPECT_EQ(u"artist;title, TEXT;mood;movement number,INTEGER", Text(fields.GetColumnsText()));
    EXPECT_EQ(u"", Text(empty.GetColumnsText()));
}

// A type may be empty or consist of words, with one or two numbers in round brackets at the end.
// Words that begin a constraint or a default are refused, since they would add a rule to the
// column. A ten-digit number, a third number, a leading digit and a letter outside ASCII are
// refused too, while a negative number and blanks around it pass.
TEST(XSqliteText, FieldTypesAreTypesAndNothingMore)
{
    struct Case {
        const char16_t* type;
        bool valid;
    };
    const Case cases[] = {
        {u"", true},
        {u"TEXT", true},
        {u" INTEGER ", true},
        {u"NUMERIC(10)", true},
        {u"DECIMAL(10, 2)", true},
        {u"VARCHAR ( -5 )", true},
        {u"UNSIGNED BIG INT", true},
        {u"double_precision2", true},
        {u"INTEGER PRIMARY KEY", false},
        {u"TEXT NOT NULL", false},
        {u"TEXT DEFAULT 5", false},
        {u"TEXT COLLATE NOCASE", false},
        {u"INTEGER REFERENCES Art", false},
        {u"TEXT CHECK(0)", false},
        {u"TEXT AS (1)", false},
        {u"SELECT", false},
        {u"2TEXT", false},
        {u"(10)", false},
        {u"NUMERIC(10", false},
        {u"NUMERIC(10))", false},
        {u"NUMERIC(1,2,3)", false},
        {u"NUMERIC(1234567890)", false},
        {u"NUMERIC(x)", false},
        {u"INTEGER); DROP TABLE t; --", false},
        {u"TÉXT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.type).ToUtf8());
        EXPECT_EQ(c.valid, IsValidDbFieldType(XStr(c.type)));
    }
}

TEST_F(XSqlite, QuotedFieldIdentifiersStayIdentifiers)
{
    XStrList lines;
    lines.Add(u"label (print)");
    lines.Add(u"\u00e9poque,TEXT");
    XDbFieldList fields;
    ASSERT_EQ(0, fields.Load(lines, false));
    XSqlDatabase db;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "fields.db"), 0));

    XStr error;
    const XStr table = QuoteSqlIdentifier(fields.At(0)->tableName);
    // Both names are quoted, which is what lets round brackets and accents through. The type is
    // appended as it stands, so the statement relies on the check made when the list was loaded.
    XStr sql = u"CREATE TABLE ";
    sql += table;
    sql += u"(";
    sql += QuoteSqlIdentifier(fields.At(1)->sqlName);
    sql += u" ";
    sql += fields.At(1)->type;
    sql += u");";

    ASSERT_TRUE(ExecSQL(db, sql, error)) << error.ToUtf8();
    XSqlStatement count;
    ASSERT_TRUE(XSqlStatement::Prepare(count, u"SELECT name FROM sqlite_master WHERE type = 'table'", db));
    EXPECT_EQ(u"t_label_s_(print)", Text(QueryValue(count, u"name")));
    // The second call moves on to the next row. Finding none proves that the statement created a
    // single table.
    EXPECT_EQ(u"_noresults_", Text(QueryValue(count, u"name")));
}

TEST_F(XSqlite, OpenExecAndStatements)
{
    XSqlDatabase db;
    const XStr path = PathText(dir_ / "main.db");

    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, path, 1000));
    sqlite3* first = db.Get();
    // Opening a database that is already open succeeds without doing anything: the connection
    // stays the same and the second path is not created. To switch files, the caller has to close
    // first.
    EXPECT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "other.db"), 0));
    EXPECT_EQ(first, db.Get());
    EXPECT_FALSE(fs::exists(dir_ / "other.db"));

    // The old text shows that a successful call clears the error, so it can be read without
    // resetting it before each call.
    XStr error(u"stale");
    ASSERT_TRUE(ExecSQL(db, u"CREATE TABLE t(a INTEGER, b TEXT);", error));
    EXPECT_EQ(u"", Text(error));
    EXPECT_FALSE(ExecSQL(db, u"CREATE TABLE t(a);", error));
    EXPECT_NE(std::u16string::npos, Text(error).find(u"already exists"));
    EXPECT_FALSE(ExecSQLIgnoreText(db, u"NOT SQL"));

    {
        XSqlStatement insert;
        ASSERT_TRUE(XSqlStatement::Prepare(insert, u"INSERT INTO t(a, b) VALUES(?, ?)", db));
        // The number does not fit into 32 bits. Bound as text, it comes back as an integer because
        // of the column's affinity.
        ASSERT_TRUE(insert.BindText(XStr(u"5000000000")));
        ASSERT_TRUE(insert.BindText(XStr(u"Bj\u00f6rk's \U0001F3B5")));
        EXPECT_FALSE(insert.Step());
    }
    XSqlStatement select;
    ASSERT_TRUE(XSqlStatement::Prepare(select, u"SELECT a, b FROM t", db));
    ASSERT_TRUE(select.Step());
    EXPECT_EQ(5000000000, select.ColumnInt64(0));
    EXPECT_EQ(u"Bj\u00f6rk's \U0001F3B5", Text(select.ColumnText(1)));
    EXPECT_EQ(u"", Text(select.ColumnText(-1)));
    EXPECT_FALSE(select.Step());

    // A failed Prepare leaves the statement empty, and QueryValue then answers as it does for a
    // query without rows. A caller that must tell the two apart has to check Prepare.
    XSqlStatement bad;
    EXPECT_FALSE(XSqlStatement::Prepare(bad, u"SELECT nothing FROM nowhere", db));
    EXPECT_TRUE(bad.IsEmpty());
    EXPECT_EQ(u"_noresults_", Text(QueryValue(bad, u"x")));
    XSqlStatement none;
    ASSERT_TRUE(XSqlStatement::Prepare(none, u"SELECT a FROM t WHERE a = 1", db));
    EXPECT_EQ(u"_noresults_", Text(QueryValue(none, u"a")));

    CloseDatabase(db);
    EXPECT_FALSE(db.IsOpen());
    // Closing a closed database has no effect, so cleanup code may call it again.
    CloseDatabase(db);
}

// SQLite creates a missing file but not a missing folder. The failed open must leave no half-open
// connection behind.
TEST_F(XSqlite, OpenInAMissingFolderFailsAndStaysClosed)
{
    XSqlDatabase db;

    const int rc = OpenDatabase(db, PathText(dir_ / "missing" / "x.db"), 0);

    EXPECT_EQ(SQLITE_CANTOPEN, rc);
    EXPECT_FALSE(db.IsOpen());
}

TEST_F(XSqlite, CheckDatabaseAnswers)
{
    const fs::path healthy = dir_ / "healthy.db";
    MakeHealthyDatabase(healthy);

    const fs::path random = dir_ / "random.bin";
    {
        // The fixed seed gives the same bytes on every run, so the outcome cannot vary.
        std::mt19937 gen(7);
        std::ofstream out(random, std::ios::binary);
        for (int i = 0; i < 8192; ++i)
            out.put(static_cast<char>(gen()));
    }
    // A database whose header is fine but whose table and index pages are
    // overwritten.
    const fs::path damaged = dir_ / "damaged.db";
    MakeHealthyDatabase(damaged);
    {
        // Opening for both reading and writing keeps the existing content; with writing alone the
        // stream would empty the file. The first 4096 bytes stay as they are, and 12288 bytes are
        // overwritten from 8 bytes into the second page, counting pages of SQLite's default size.
        std::fstream io(damaged, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(4096 + 8);
        for (int i = 0; i < 3 * 4096; ++i)
            io.put(static_cast<char>(0x5a));
    }

    EXPECT_TRUE(CheckDatabase(PathText(healthy)));
    EXPECT_FALSE(CheckDatabase(PathText(random)));
    EXPECT_FALSE(CheckDatabase(PathText(damaged)));
    // A file that cannot be opened is no proof of damage, so the answer is still true. A caller
    // must not read it as "the database exists".
    EXPECT_TRUE(CheckDatabase(PathText(dir_ / "no-folder" / "x.db")));
}

TEST_F(XSqlite, CheckDatabaseOfALockedFileIsNotDamage)
{
    const fs::path path = dir_ / "locked.db";
    MakeHealthyDatabase(path);
    XSqlDatabase holder;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(holder, PathText(path), 0));
    XStr error;
    // The exclusive transaction keeps every other connection from reading, and it stays open until
    // the COMMIT at the end of the test.
    ASSERT_TRUE(ExecSQL(holder, u"PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES(1, 'x');",
                        error))
        << error.ToUtf8();

    // The file really is locked for a second connection.
    XSqlDatabase probe;
    // SQLite does not read the file when it opens it, so this succeeds despite the lock.
    ASSERT_EQ(SQLITE_OK, OpenDatabase(probe, PathText(path), 0));
    XSqlStatement check;
    // The lock may be met while preparing, which reads the schema, or at the first step. The code
    // is kept in either case, and the mask reduces an extended code to its basic one.
    if (XSqlStatement::Prepare(check, u"PRAGMA quick_check", probe)) {
        EXPECT_FALSE(check.Step());
    }
    EXPECT_EQ(SQLITE_BUSY, check.GetLastResult() & 0xff);

    const bool whileLocked = CheckDatabase(PathText(path));

    EXPECT_TRUE(whileLocked);
    ASSERT_TRUE(ExecSQL(holder, u"COMMIT;", error));
}

// A connection that is not open counts as outside a transaction, so callers need no check of their
// own. The answer follows BEGIN and ROLLBACK although both are sent as plain SQL.
TEST_F(XSqlite, IsInTransactionFollowsTheConnection)
{
    XSqlDatabase db;
    const bool closed = IsInTransaction(db);
    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "t.db"), 0));
    const bool fresh = IsInTransaction(db);
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"BEGIN;"));
    const bool begun = IsInTransaction(db);
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"ROLLBACK;"));

    EXPECT_FALSE(closed);
    EXPECT_FALSE(fresh);
    EXPECT_TRUE(begun);
    EXPECT_FALSE(IsInTransaction(db));
    EXPECT_EQ(u"database not open", Text(GetLastErrorText(*std::make_unique<XSqlDatabase>())));
}

// A failure watch keeps the first failure made on its thread while it lives,
// with SQLite's extended code, whichever call made it: an outer watch sees
// what an inner one saw, and a failure on another thread is not theirs.
TEST_F(XSqlite, AFailureWatchKeepsTheFirstFailureOfItsThread)
{
    XSqlDatabase db;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "t.db"), 0));
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"CREATE TABLE t(a INTEGER UNIQUE);"));
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"INSERT INTO t VALUES(1);"));
    // The results are copied out of the watches so that they can be compared after the watches
    // have ended.
    XSqlFailure outerFirst;
    XSqlFailure innerFirst;
    XSqlFailure afterForget;
    bool sawOtherThread = false;
    {
        XSqlFailureWatch outer;
        {
            // Successful calls come first, to show that they are not recorded.
            XSqlStatement ok;
            ASSERT_TRUE(XSqlStatement::Prepare(ok, u"SELECT a FROM t;", db));
            ASSERT_TRUE(ok.Step());
        }
        {
            // Two calls fail while both watches live, first on the unique column and then on the
            // missing table. Both watches must report the first, as code 2067, which is the basic
            // code 19 plus 8 times 256.
            XSqlFailureWatch inner;
            XSqlStatement duplicate;
            ASSERT_TRUE(XSqlStatement::Prepare(duplicate, u"INSERT INTO t VALUES(1);", db));
            EXPECT_FALSE(duplicate.Step());
            XSqlStatement missing;
            EXPECT_FALSE(XSqlStatement::Prepare(missing, u"SELECT b FROM nowhere;", db));
            innerFirst = inner.First();
        }
        // The other thread uses the same connection, so a watch tied to the connection rather than
        // the thread would record this failure. The join comes before the next read, which keeps
        // the plain bool free of a race.
        std::thread([&db, &sawOtherThread, &outer] {
            EXPECT_FALSE(ExecSQLIgnoreText(db, u"SELECT x FROM nowhere;"));
            sawOtherThread = outer.First().Message.ToUtf8().find("nowhere") != std::string::npos;
        }).join();
        outerFirst = outer.First();
        // Forgetting lets the watch record again. The COMMIT without a transaction then becomes
        // its first failure, with code 1.
        outer.Forget();
        EXPECT_FALSE(ExecSQLIgnoreText(db, u"COMMIT;"));
        afterForget = outer.First();
    }
    XSqlFailureWatch late;
    EXPECT_FALSE(late.First().Failed()) << "nothing failed while it lived";

    EXPECT_EQ(SQLITE_CONSTRAINT_UNIQUE, innerFirst.Code);
    EXPECT_EQ(u"SQLite error 2067 (UNIQUE constraint failed: t.a)", Text(innerFirst.Describe()));
    EXPECT_EQ(db.Get(), innerFirst.Connection);
    EXPECT_FALSE(innerFirst.InTransaction);
    EXPECT_EQ(SQLITE_CONSTRAINT_UNIQUE, outerFirst.Code);
    EXPECT_FALSE(sawOtherThread);
    EXPECT_EQ(u"SQLite error 1 (cannot commit - no transaction is active)", Text(afterForget.Describe()));
    EXPECT_EQ(u"no SQLite error", Text(XSqlFailure().Describe()));
}

// The failures a connection opened afresh on the file may not meet again.
TEST(XSqliteFailure, AFreshConnectionMayCureWhatTheFileOrItsPlaceCaused)
{
    // The decision needs the extended code: a read-only error because the file was moved is in
    // this list, while the plain read-only error is in the next one.
    for (const int code : {SQLITE_CORRUPT, SQLITE_CORRUPT_INDEX, SQLITE_NOTADB, SQLITE_IOERR, SQLITE_IOERR_SHORT_READ,
                           SQLITE_CANTOPEN, SQLITE_SCHEMA, SQLITE_READONLY_DBMOVED}) {
        XSqlFailure failure;
        failure.Code = code;
        EXPECT_TRUE(failure.FreshConnectionMayCure()) << code;
    }
    // Being busy, a full disk, missing memory or a broken constraint would meet a new connection
    // just the same. Code 0 means that nothing failed, so there is nothing to cure.
    for (const int code : {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_FULL, SQLITE_NOMEM, SQLITE_INTERRUPT, SQLITE_READONLY,
                           SQLITE_READONLY_ROLLBACK, SQLITE_CONSTRAINT_TRIGGER, SQLITE_ERROR, SQLITE_AUTH, 0}) {
        XSqlFailure failure;
        failure.Code = code;
        EXPECT_FALSE(failure.FreshConnectionMayCure()) << code;
    }
    // A failure can also be made from a bare result code, without a connection; its message is
    // then SQLite's general text for that code.
    EXPECT_EQ(u"SQLite error 14 (unable to open database file)", Text(XSqlFailure::OfResult(SQLITE_CANTOPEN).Describe()));
}

// A read lock is what holds up another connection's commit: it is taken
// by the first read, kept by a statement left on a row or by an open
// transaction, and given back by a reset or the transaction's end.
TEST_F(XSqlite, HoldsReadLockFollowsWhatHoldsUpAWriter)
{
    XSqlDatabase db;
    const bool closed = HoldsReadLock(db);
    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "t.db"), 0));
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"));
    const bool idle = HoldsReadLock(db);
    XSqlStatement select;
    ASSERT_TRUE(XSqlStatement::Prepare(select, u"SELECT a FROM t;", db));
    const bool prepared = HoldsReadLock(db);
    // The statement now stands on the first of two rows. It is not finished, so its lock stays
    // until the reset.
    ASSERT_TRUE(select.Step());
    const bool onARow = HoldsReadLock(db);
    select.Reset();
    const bool reset = HoldsReadLock(db);
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"BEGIN;"));
    const bool begun = HoldsReadLock(db);
    // The same step and reset as before, but inside a transaction: now the reset does not give
    // back the lock, and only the COMMIT does.
    ASSERT_TRUE(select.Step());
    select.Reset();
    const bool readInTransaction = HoldsReadLock(db);
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"COMMIT;"));

    EXPECT_FALSE(closed);
    EXPECT_FALSE(idle);
    EXPECT_FALSE(prepared);
    EXPECT_TRUE(onARow);
    EXPECT_FALSE(reset);
    EXPECT_FALSE(begun) << "a BEGIN takes no lock until it reads";
    EXPECT_TRUE(readInTransaction) << "the transaction keeps what its reads took";
    EXPECT_FALSE(HoldsReadLock(db));
}

// A read transaction ends on every way out of its scope, an exception's
// too, and a transaction it finds left open is rolled back rather than read
// inside: either way no read lock outlives the reads, and a writer on
// another connection commits.
TEST_F(XSqlite, AReadTransactionEndsOnEveryWayOutAndRollsBackOneLeftOpen)
{
    XSqlDatabase db;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "t.db"), 0));
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"CREATE TABLE t(a); INSERT INTO t VALUES(1);"));
    XSqlDatabase writer;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(writer, PathText(dir_ / "t.db"), 0));
    XSqlStatement select;
    ASSERT_TRUE(XSqlStatement::Prepare(select, u"SELECT COUNT(*) FROM t;", db));
    // The reset keeps the statement from holding a lock of its own, so any lock seen after a count
    // belongs to the transaction.
    const auto count = [&select] {
        EXPECT_TRUE(select.Step());
        const int32_t n = select.ColumnInt(0);
        select.Reset();
        return n;
    };

    bool lockedInside = false;
    // The exception leaves the scope with the transaction still open, so only its destructor can
    // end it. The writer's insert right afterwards fails if the read lock has stayed.
    try {
        XSqlReadTransaction transaction(db);
        ASSERT_TRUE(transaction.IsOpen());
        EXPECT_FALSE(transaction.RolledBackLeftOver());
        EXPECT_EQ(1, count());
        lockedInside = HoldsReadLock(db);
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    const bool openAfterTheThrow = IsInTransaction(db);
    const bool writerAfterTheThrow = ExecSQLIgnoreText(writer, u"INSERT INTO t VALUES(2);");

    // Code that began a transaction and read in it, then left it open.
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"BEGIN;"));
    EXPECT_EQ(2, count());
    // Without a waiting time the blocked insert fails at once. It must leave no row behind, and
    // the count of 2 further down confirms that.
    ASSERT_TRUE(ExecSQLIgnoreText(writer, u"PRAGMA busy_timeout = 0;"));
    const bool writerHeldUp = !ExecSQLIgnoreText(writer, u"INSERT INTO t VALUES(3);");
    bool rolledBack = false;
    int32_t seen = 0;
    {
        // The old transaction is rolled back before a new one begins. Both facts are reported
        // separately: that something was left over, and that reading can start.
        XSqlReadTransaction transaction(db);
        rolledBack = transaction.RolledBackLeftOver();
        ASSERT_TRUE(transaction.IsOpen());
        seen = count();
    }

    EXPECT_TRUE(lockedInside);
    EXPECT_FALSE(openAfterTheThrow);
    EXPECT_TRUE(writerAfterTheThrow);
    EXPECT_TRUE(writerHeldUp) << "the transaction left open holds its read lock";
    EXPECT_TRUE(rolledBack);
    EXPECT_EQ(2, seen);
    EXPECT_FALSE(IsInTransaction(db));
    EXPECT_TRUE(ExecSQLIgnoreText(writer, u"INSERT INTO t VALUES(3);"));
}

// In the first row the conflict ends the transaction, so the insert of 3 runs on its own and is
// stored although 1 is lost. With the guard that insert is refused and the table stays empty. If
// SQLite does not roll back, the guard changes nothing and all three rows are committed.
TEST_F(XSqlite, ATransactionGuardKeepsABatchSQLiteRolledBackFromLandingPiecemeal)
{
    struct Case {
        const char* name;
        bool guarded;
        // Whether SQLite rolls the transaction back on its own midway ("OR
        // ROLLBACK" does on a conflict, as a full disk may).
        bool rollsBack;
        bool rolledBack;   // what the guard tells
        std::string rows;  // the rows in the table at the end
    };
    const Case cases[] = {
        {"unguarded, rolled back: the rest lands by itself", false, true, false, "3"},
        {"guarded, rolled back: nothing lands", true, true, true, ""},
        {"guarded, not rolled back: the commit after the guard lands it all", true, false, false, "1,2,3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a new file; for the first one there is nothing to remove, which is
        // not an error.
        fs::remove(dir_ / "g.db");
        XSqlDatabase db;
        ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "g.db"), 0));
        ASSERT_TRUE(ExecSQLIgnoreText(db, u"CREATE TABLE t (x INTEGER PRIMARY KEY);"));
        // The transaction begins before the guard is made, because the guard watches a transaction
        // already under way.
        ASSERT_TRUE(ExecSQLIgnoreText(db, u"BEGIN;"));
        std::optional<XSqlTransactionGuard> guard;
        if (c.guarded)
            guard.emplace(db);

        ASSERT_TRUE(ExecSQLIgnoreText(db, u"INSERT INTO t VALUES (1);"));
        const bool conflicted = !ExecSQLIgnoreText(db, c.rollsBack ? u"INSERT OR ROLLBACK INTO t VALUES (1);"
                                                                     : u"INSERT INTO t VALUES (2);");
        const bool lastLanded = ExecSQLIgnoreText(db, u"INSERT INTO t VALUES (3);");
        // The answer is read before the guard is destroyed. The commit follows after that, and
        // only if a transaction is still open, since SQLite refuses a COMMIT without one.
        const bool rolledBack = guard && guard->WasRolledBack();
        guard.reset();
        if (IsInTransaction(db)) {
            ASSERT_TRUE(ExecSQLIgnoreText(db, u"COMMIT;"));
        }

        EXPECT_EQ(c.rollsBack, conflicted);
        EXPECT_EQ(!c.guarded || !c.rollsBack, lastLanded);
        EXPECT_EQ(c.rolledBack, rolledBack);
        std::string rows;
        XSqlStatement select;
        ASSERT_TRUE(XSqlStatement::Prepare(select, XStr(u"SELECT x FROM t ORDER BY x"), db));
        while (select.Step())
            rows += (rows.empty() ? "" : ",") + std::to_string(select.ColumnInt64(0));
        EXPECT_EQ(c.rows, rows);
    }
}

// The holder keeps the file locked throughout, so the waiting reads can end in just two ways. The
// first runs out of its 200 milliseconds; the second has ten minutes and is ended by the thread's
// aborter.
TEST_F(XSqlite, AnAbortableBusyWaitEndsOnItsTimeOrOnTheThreadsAbort)
{
    const XStr path = PathText(dir_ / "busy.db");
    XSqlDatabase holder;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(holder, path, 0));
    ASSERT_TRUE(ExecSQLIgnoreText(holder, u"CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);"));
    XSqlDatabase waiter;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(waiter, path, 0));

    SetAbortableBusyTimeout(waiter, 200);
    const auto start = std::chrono::steady_clock::now();
    const bool timedOutRead = ExecSQLIgnoreText(waiter, u"SELECT * FROM t;");
    const auto timedOut = std::chrono::steady_clock::now() - start;

    SetAbortableBusyTimeout(waiter, 600000);
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    // It starts as true so that a body that never ran cannot pass for an aborted read.
    bool abortedRead = true;
    KT::thread reader("busy reader", KT::thread::ownAborter);
    reader.start([&] {
        started = true;
        abortedRead = ExecSQLIgnoreText(waiter, u"SELECT * FROM t;");
        done = true;
    });
    // An abort before the body began would skip it: wait for the body, then
    // give the read time to reach its busy wait.
    ASSERT_TRUE(concurrencytest::Eventually([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool doneBeforeAbort = done;
    const auto asked = std::chrono::steady_clock::now();
    // The signal goes to the aborter of the reading thread. The join must come before abortedRead
    // is read, because that is a plain bool written by the other thread.
    reader.getAborter()->signal();
    reader.join();
    const auto afterAbort = std::chrono::steady_clock::now() - asked;

    EXPECT_FALSE(timedOutRead);
    EXPECT_GE(timedOut, std::chrono::milliseconds(200));
    // The holder commits only at the end: the read did not wait for it.
    EXPECT_LT(timedOut, std::chrono::seconds(30));
    EXPECT_FALSE(doneBeforeAbort);
    EXPECT_TRUE(done);
    EXPECT_FALSE(abortedRead);
    // Far below the ten minutes the read would wait, however loaded the
    // machine.
    EXPECT_LT(afterAbort, std::chrono::seconds(60));
    ASSERT_TRUE(ExecSQLIgnoreText(holder, u"COMMIT;"));
    // Once the lock is gone the same connection reads normally, so neither the timeout nor the
    // abort has left it unusable.
    EXPECT_TRUE(ExecSQLIgnoreText(waiter, u"SELECT * FROM t;"));
}

// An ordinary open would create the missing file. This mode reports that it cannot open it, and
// the same object can be used again once another connection has made the file.
TEST_F(XSqlite, AnOpenOfExistingFilesOnlyNeverCreatesOne)
{
    XSqlDatabase db;
    const fs::path path = dir_ / "absent.db";

    const int rc = OpenDatabase(db, PathText(path), 0, XSqlOpen::ExistingOnly);

    EXPECT_EQ(SQLITE_CANTOPEN, rc);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(fs::exists(path));
    XSqlDatabase maker;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(maker, PathText(path), 0));
    ASSERT_TRUE(ExecSQLIgnoreText(maker, u"CREATE TABLE t(a);"));
    EXPECT_EQ(SQLITE_OK, OpenDatabase(db, PathText(path), 0, XSqlOpen::ExistingOnly));
    EXPECT_TRUE(db.IsOpen());
}

TEST_F(XSqlite, AReadOnlyOpenReadsButNeitherWritesNorCreates)
{
    const fs::path path = dir_ / "readonly.db";
    XSqlDatabase absent;
    // The mode does not create a file either, so the writing connection has to make the table
    // before the reader can open it.
    EXPECT_NE(SQLITE_OK, OpenDatabase(absent, PathText(path), 0, XSqlOpen::ReadOnly));
    EXPECT_FALSE(fs::exists(path));
    XSqlDatabase maker;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(maker, PathText(path), 0));
    ASSERT_TRUE(ExecSQLIgnoreText(maker, u"CREATE TABLE t(a, b); INSERT INTO t VALUES(1, NULL);"));
    XSqlDatabase reader;

    ASSERT_EQ(SQLITE_OK, OpenDatabase(reader, PathText(path), 0, XSqlOpen::ReadOnly));

    XSqlStatement select;
    ASSERT_TRUE(XSqlStatement::Prepare(select, u"SELECT a, b FROM t;", reader));
    ASSERT_TRUE(select.Step());
    EXPECT_FALSE(select.ColumnIsNull(0));
    EXPECT_TRUE(select.ColumnIsNull(1));
    // The reset ends the read, so the refusal of the next insert comes from the open mode and not
    // from an unfinished statement.
    select.Reset();
    EXPECT_FALSE(ExecSQLIgnoreText(reader, u"INSERT INTO t VALUES(2, 2);"));
    XSqlStatement count;
    // The count is taken through the writing connection, to show that the refused insert left
    // nothing in the file.
    ASSERT_TRUE(XSqlStatement::Prepare(count, u"SELECT COUNT(*) FROM t;", maker));
    ASSERT_TRUE(count.Step());
    EXPECT_EQ(1, count.ColumnInt64(0));
    EXPECT_TRUE(XSqlStatement().ColumnIsNull(0)) << "no statement";
}

TEST_F(XSqlite, AResetStatementRunsAgainWithNewIntegerBindings)
{
    XSqlDatabase db;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "ints.db"), 0));
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"));
    XSqlStatement insert;
    ASSERT_TRUE(XSqlStatement::Prepare(insert, u"INSERT INTO t VALUES(?,?);", db));

    // The keys are the lowest 64-bit value, -1 and the highest, already in rising order. The
    // second loop can therefore walk the same list alongside ORDER BY. The text column holds the
    // same number, which also tests the conversion to text at both limits.
    for (int64_t key : {INT64_MIN, int64_t{-1}, int64_t{0x7FFFFFFFFFFFFFFF}}) {
        ASSERT_TRUE(insert.BindInt64(key));
        ASSERT_TRUE(insert.BindText(XStr::FromInt64(key)));
        EXPECT_FALSE(insert.Step());
        EXPECT_TRUE(insert.IsDone());
        // Besides making the statement ready to run, the reset starts the count of placeholders
        // over, so the next round binds the key first again.
        insert.Reset();
    }

    XSqlStatement select;
    ASSERT_TRUE(XSqlStatement::Prepare(select, u"SELECT k, v FROM t ORDER BY k;", db));
    for (int64_t key : {INT64_MIN, int64_t{-1}, int64_t{0x7FFFFFFFFFFFFFFF}}) {
        ASSERT_TRUE(select.Step());
        EXPECT_EQ(key, select.ColumnInt64(0));
        EXPECT_EQ(Text(XStr::FromInt64(key)), Text(select.ColumnText(1)));
    }
    EXPECT_FALSE(select.Step());

    // With nothing bound both values are NULL. For an INTEGER PRIMARY KEY, SQLite then picks an
    // unused key itself, so the insert succeeds and adds a row with an empty text column.
    EXPECT_FALSE(insert.Step()) << "run again after the reset, without new values";
    XSqlStatement cleared;
    ASSERT_TRUE(XSqlStatement::Prepare(cleared, u"SELECT COUNT(*) FROM t WHERE v IS NULL;", db));
    ASSERT_TRUE(cleared.Step());
    EXPECT_EQ(1, cleared.ColumnInt(0)) << "the reset cleared the bindings: the text went in as NULL";
}

// The cache hands out pointers to statements that it keeps, one for each SQL text. Asking again
// for a text returns the same object after a reset, so a caller must have finished with its
// earlier result by then.
TEST_F(XSqlite, AStatementCachePreparesEachTextOnceAndResetsItForReuse)
{
    XSqlDatabase db;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "cache.db"), 1000));
    XStr error;
    ASSERT_TRUE(ExecSQL(db, u"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);", error));
    XSqlStatementCache cache(db);
    const XStr insert(u"INSERT INTO t(v) VALUES(?)");
    const XStr select(u"SELECT v FROM t WHERE id = ?");

    XSqlStatement* first = cache.Get(insert);
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(first->BindText(XStr(u"one")));
    EXPECT_FALSE(first->Step());
    // The id is read before the next insert, because the connection remembers just the latest one.
    const int64_t firstId = GetLastInsertRowId(db);
    XSqlStatement* again = cache.Get(insert);
    ASSERT_TRUE(again->BindText(XStr(u"two"))) << "the bind counter starts over";
    EXPECT_FALSE(again->Step());
    XSqlStatement* read = cache.Get(select);
    ASSERT_TRUE(read->BindInt64(GetLastInsertRowId(db)));
    ASSERT_TRUE(read->Step());

    EXPECT_EQ(first, again);
    EXPECT_EQ(1, firstId);
    EXPECT_EQ(2, GetLastInsertRowId(db));
    EXPECT_EQ(u"two", Text(read->ColumnText(0)));
    // A text that cannot be prepared gives a null pointer, so the result must be checked before
    // use.
    EXPECT_EQ(nullptr, cache.Get(XStr(u"SELECT nothing FROM nowhere")));
    EXPECT_EQ(nullptr, cache.Get(XStr(u"SELECT nothing FROM nowhere"))) << "tried again, still refused";
}

// The names are available before any step, and the table here has no rows at all. An alias
// replaces the expression as the name, and case is kept as written. A position outside the
// columns, also a negative one, gives an empty name, and an unprepared statement has no columns.
TEST_F(XSqlite, ResultColumnsAreNamedAsTheDatabaseReportsThem)
{
    XSqlDatabase db;
    ASSERT_EQ(SQLITE_OK, OpenDatabase(db, PathText(dir_ / "names.db"), 0));
    ASSERT_TRUE(ExecSQLIgnoreText(db, u"CREATE TABLE t(iId INTEGER, \"movement name\" TEXT, \u00E9t\u00E9 TEXT);"));
    XSqlStatement select;
    ASSERT_TRUE(XSqlStatement::Prepare(select, u"SELECT iId, \"movement name\", \u00E9t\u00E9, 1+1 AS Two FROM t;", db));

    ASSERT_EQ(4, select.ColumnCount());
    EXPECT_EQ(u"iId", Text(select.ColumnName(0)));
    EXPECT_EQ(u"movement name", Text(select.ColumnName(1)));
    EXPECT_EQ(u"\u00E9t\u00E9", Text(select.ColumnName(2)));
    EXPECT_EQ(u"Two", Text(select.ColumnName(3)));
    EXPECT_EQ(u"", Text(select.ColumnName(4)));
    EXPECT_EQ(u"", Text(select.ColumnName(-1)));

    XSqlStatement empty;
    EXPECT_EQ(0, empty.ColumnCount());
    EXPECT_EQ(u"", Text(empty.ColumnName(0)));
}
