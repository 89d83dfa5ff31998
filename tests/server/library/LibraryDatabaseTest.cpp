#include "server/library/clsDBInterface.h"

#include "LibraryFixture.h"
#include "LibraryTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;
using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;

namespace {

class LibraryDatabase : public LibraryTest {
protected:
    fs::path MainPath() const { return InstanceDir(0) / "FerndexMainDBv8.bin"; }

    // A library of one track with an artist, written as the scanner does.
    void WriteLibrary(int64_t updateId)
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/a.flac").Set(u"artist", {u"Juno Barrow"}));
        if (updateId >= 0)
            library.SetLibraryUpdateId(updateId);
    }
};

TEST_F(LibraryDatabase, AMissingOrEmptyMediaDatabaseIsNotOpenedNorCreated)
{
    struct Case {
        const char* name;
        bool emptyFile;
    };
    for (const Case c : {Case{"missing", false}, Case{"0 bytes", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(MainPath());
        if (c.emptyFile)
            WriteBytes(MainPath(), "");
        clsDBInterface db;

        std::lock_guard lock(BrowseMutex);
        EXPECT_FALSE(db.OpenMainDB(true));
        EXPECT_FALSE(db.OpenMainDB(false));

        EXPECT_FALSE(db.MainDB.IsOpen());
        EXPECT_EQ(c.emptyFile, fs::exists(MainPath()));
        if (c.emptyFile) {
            EXPECT_EQ(0u, fs::file_size(MainPath()));
        }
        EXPECT_FALSE(fs::exists(Instance() / "catastrophic.txt")) << "no message for a library not made yet";
        EXPECT_EQ(-1, db.SortTables.Generation);
    }
}

// The server child writes the media database only under its write lock:
// opening its connections (its own and a read connection) and loading the
// sort tables leave the file as it was, so the first request of a child never
// waits for a scanner's commit to write, nor holds one up.
TEST_F(LibraryDatabase, OpeningTheConnectionsWritesNothing)
{
    WriteLibrary(1);
    const std::string before = ReadBytes(MainPath().string());
    clsDBInterface db;

    {
        std::lock_guard lock(BrowseMutex);
        ASSERT_TRUE(db.OpenMainDB(true));
        ASSERT_EQ(1, db.SortTables.Generation);
    }
    std::unique_ptr<MediaReadConnection> connection = db.ReadConnections.Take(db.MainDBPath);
    ASSERT_TRUE(connection);
    db.ReadConnections.Give(std::move(connection));

    // Compared as a whole: a header write changes at least the file change
    // counter, and printing two database files would drown the message.
    EXPECT_TRUE(before == ReadBytes(MainPath().string())) << "the media database was written";

    // A child started while the scanner holds its write transaction open
    // reads the committed library at once; it does not wait out its busy
    // time-out for the writer, and the writer then commits.
    XSqlDatabase writer;
    ASSERT_EQ(0, OpenDatabase(writer, XStr(MainPath().c_str(), true), 0, XSqlOpen::ExistingOnly));
    XStr error;
    ASSERT_TRUE(ExecSQL(writer, u"BEGIN IMMEDIATE; UPDATE QuarnTable SET FileWriteTime = FileWriteTime + 1;", error))
        << error.ToUtf8();
    std::atomic<bool> opened = false;
    clsDBInterface child;
    std::future<void> open = std::async(std::launch::async, [&] {
        {
            std::lock_guard lock(BrowseMutex);
            if (!child.OpenMainDB(true))
                return;
        }
        std::unique_ptr<MediaReadConnection> pooled = child.ReadConnections.Take(child.MainDBPath);
        if (!pooled)
            return;
        child.ReadConnections.Give(std::move(pooled));
        opened = true;
    });
    const bool openedWhileWriting = concurrencytest::Eventually([&] {
        return open.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    });
    const bool committed = ExecSQL(writer, u"COMMIT;", error);
    if (!committed)
        (void)ExecSQLIgnoreText(writer, u"ROLLBACK;");
    open.wait();
    EXPECT_TRUE(openedWhileWriting) << "the child's first open waits for the writer";
    EXPECT_TRUE(opened.load());
    EXPECT_TRUE(committed) << error.ToUtf8();
    EXPECT_EQ(1, child.SortTables.Generation);
    EXPECT_GT(child.SortTables.LastTrackRowId, 0);
}

// What the scanner does to the library the child reads, from a process of
// its own (a forked copy of this one would share this process's idea of
// which locks it holds): one write, committed without waiting for readers.
// 0 when it committed, 1 when its commit was refused because the file is
// locked, 2 for any other failure.
int CommitInAnotherProcess(const fs::path& database)
{
    static constexpr const char* kWriter = R"(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
try:
    db.execute("BEGIN IMMEDIATE")
    db.execute("UPDATE QuarnTable SET PlayCount = PlayCount + 1")
    db.execute("COMMIT")
except sqlite3.OperationalError as e:
    # Rolled back, so that no hot journal is left behind for the readers.
    if db.in_transaction:
        db.execute("ROLLBACK")
    sys.exit(1 if e.sqlite_errorcode == sqlite3.SQLITE_BUSY else 2)
)";
    const testsupport::ProgramRun writer = testsupport::RunProgram("/usr/bin/python3", {"-c", kWriter, database});
    EXPECT_TRUE(writer.exitCode == 0 || writer.exitCode == 1) << writer.exitCode << ": " << writer.err;
    return writer.exitCode;
}

// The read locks of a server child's connections are the POSIX locks of
// the whole process on the media database file, and closing any descriptor
// of the file drops them all. Opening another connection, which sizes the
// file first, then let the scanner commit into the middle of a page's read:
// the page met a track's new row without the link rows that came with it
// (a track listed without its album, artists and genre) or a torn table
// (a read that failed, a Browse answered 800), mostly just after a restart,
// when every page opens a connection of its own. While one connection
// reads, a commit from another process is refused whatever the child opens.
TEST_F(LibraryDatabase, OpeningAConnectionKeepsTheReadLocksOfTheOthers)
{
    WriteLibrary(1);
    const XStr path(MainPath().c_str(), true);
    struct Case {
        const char* name;
        std::function<void(clsDBInterface&)> open;
    };
    const Case cases[] = {
        {"a second read connection", [&path](clsDBInterface& db) { EXPECT_TRUE(db.ReadConnections.Take(path)); }},
        {"the library object's first open",
         [](clsDBInterface& db) {
             std::lock_guard lock(BrowseMutex);
             EXPECT_TRUE(db.OpenMainDB(true));
         }},
        {"the album-art rows' first look-up",
         [](clsDBInterface& db) {
             ArtLocation location;
             EXPECT_FALSE(db.ArtRows.Find(1, location)) << "the library has no art";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clsDBInterface db;
        std::unique_ptr<MediaReadConnection> reader = db.ReadConnections.Take(path);
        ASSERT_TRUE(reader);
        std::optional<XSqlReadTransaction> read(std::in_place, reader->Database);
        XSqlStatement tracks;
        ASSERT_TRUE(XSqlStatement::Prepare(tracks, u"SELECT COUNT(*) FROM QuarnTable;", reader->Database));
        ASSERT_TRUE(tracks.Step());
        ASSERT_EQ(1, CommitInAnotherProcess(MainPath())) << "a commit goes through while a connection reads";

        c.open(db);

        EXPECT_EQ(1, CommitInAnotherProcess(MainPath())) << "a commit went through while a connection reads";
        tracks.Reset();
        read.reset();
        EXPECT_EQ(0, CommitInAnotherProcess(MainPath())) << "no commit once nothing reads";
        db.ReadConnections.Give(std::move(reader));
    }
}

TEST_F(LibraryDatabase, AMediaDatabaseMadeLaterOpensAtTheNextCall)
{
    clsDBInterface db;
    std::lock_guard lock(BrowseMutex);
    ASSERT_FALSE(db.OpenMainDB(true));

    WriteLibrary(4);

    EXPECT_TRUE(db.OpenMainDB(true));
    EXPECT_EQ(4, db.LibraryUpdateId);
    EXPECT_EQ(4, db.SortTables.Generation);
    EXPECT_GT(db.Fields.GetCount(), 5);
}

TEST_F(LibraryDatabase, WithoutALibraryUpdateIdRowTheGenerationIsZeroAndLoadsOnce)
{
    WriteLibrary(-1);
    clsDBInterface db;
    std::lock_guard lock(BrowseMutex);

    ASSERT_TRUE(db.OpenMainDB(true));
    const SortTableValues* loaded = db.SortTables.ValueTables.at(0).get();
    ASSERT_TRUE(db.OpenMainDB(true));

    EXPECT_EQ(u"", Text(db.GetLibraryUpdateId()));
    EXPECT_EQ(0, db.LibraryUpdateId);
    EXPECT_EQ(0, db.SortTables.Generation);
    EXPECT_EQ(loaded, db.SortTables.ValueTables.at(0).get()) << "the same generation is not loaded again";
    const int64_t artist = db.SortTables.FindTable(u"artist");
    ASSERT_GE(artist, 0);
    XStrList stored;
    db.SortTables.GetTrackEntries(1, artist, true, &stored, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(std::vector<std::string>{"Juno Barrow"}, testsupport::ItemsUtf8(stored));
}

// LibraryUpdateId is the generation of the sort tables: an open without a
// reload, or a reload that cannot read the tables, leaves both where they
// are, and only SystemUpdateID tells of the database's newer generation.
TEST_F(LibraryDatabase, TheGenerationMovesOnlyWithTheTables)
{
    struct Case {
        const char* name;
        bool reload;
        bool unreadableTable;
    };
    for (const Case c : {Case{"open without reload", false, false}, Case{"a reload that fails", true, true}}) {
        SCOPED_TRACE(c.name);
        WriteLibrary(2);
        clsDBInterface db;
        std::lock_guard lock(BrowseMutex);
        ASSERT_TRUE(db.OpenMainDB(true));
        ASSERT_EQ(2, db.SortTables.Generation);
        {
            LibraryFixture library(Instance());
            library.SetLibraryUpdateId(3);
            if (c.unreadableTable) {
                XStr error;
                ASSERT_TRUE(ExecSQL(library.Db(), XStr(u"DROP TABLE t_genre_to_quarn;"), error)) << error.ToUtf8();
            }
        }

        ASSERT_TRUE(db.OpenMainDB(c.reload));

        EXPECT_EQ(2, db.SortTables.Generation);
        EXPECT_EQ(2, db.LibraryUpdateId);
        EXPECT_EQ(u"3", Text(db.GetLibraryUpdateId()));
        EXPECT_EQ(3, db.ReadSystemUpdateId());
        fs::remove(MainPath());
    }
}

// An allocation that fails while the sort tables or the search titles of a
// new generation are read (tens of megabytes of a big library) throws
// through the load: the read transaction on MainDB ends with it, a writer
// commits at once, and the next request reads the new generation.
TEST_F(LibraryDatabase, AnExceptionWhileTheTablesOrTitlesLoadLeavesNoReadTransaction)
{
    struct Case {
        const char* name;
        std::function<void()> LibraryLoadHooks::*hook;
    };
    for (const Case& c : {Case{"sort tables", &LibraryLoadHooks::tableRead},
                          Case{"search titles", &LibraryLoadHooks::titlesRead}}) {
        SCOPED_TRACE(c.name);
        fs::remove(MainPath());
        WriteLibrary(1);
        clsDBInterface db;
        std::lock_guard lock(BrowseMutex);
        ASSERT_TRUE(db.OpenMainDB(true));
        {
            LibraryFixture library(Instance());
            library.SetLibraryUpdateId(2);
        }
        if (c.hook == &LibraryLoadHooks::titlesRead) {
            ASSERT_TRUE(db.OpenMainDB(true));
        }
        TestLibraryLoadHooks().*c.hook = [] { throw std::bad_alloc(); };
        CallOnDestroy unhook([&c] { TestLibraryLoadHooks().*c.hook = nullptr; });

        if (c.hook == &LibraryLoadHooks::tableRead)
            EXPECT_THROW(db.OpenMainDB(true), std::bad_alloc);
        else
            EXPECT_THROW(db.LoadTrackTitles(), std::bad_alloc);

        TestLibraryLoadHooks().*c.hook = nullptr;
        EXPECT_FALSE(IsInTransaction(db.MainDB));
        EXPECT_FALSE(HoldsReadLock(db.MainDB));
        XSqlDatabase writer;
        ASSERT_EQ(0, OpenDatabase(writer, XStr(MainPath().c_str(), true), 0));
        EXPECT_TRUE(ExecSQLIgnoreText(writer, u"UPDATE QuarnTable SET PlayCount = PlayCount + 1;"))
            << "a writer commits without waiting";
        writer.Close();
        ASSERT_TRUE(db.OpenMainDB(true));
        EXPECT_EQ(2, db.SortTables.Generation);
        EXPECT_EQ(2, db.LibraryUpdateId);
        EXPECT_TRUE(db.LoadTrackTitles());
        EXPECT_EQ(2, db.SearchTitles->Generation);
        EXPECT_EQ(1u, db.SearchTitles->RowIds.size());
    }
}

TEST_F(LibraryDatabase, TheFieldListIsReadOnceWithEmptyPiecesKept)
{
    WriteLibrary(1);
    {
        LibraryFixture library(Instance());
        ASSERT_TRUE(ExecSQLIgnoreText(library.Db(), u"UPDATE FdxDBColumns SET Columns = 'artist;;year,INTEGER';"));
    }
    WriteSettings({{u"TundoDebug", u"1"}});
    clsDBInterface db;
    std::lock_guard lock(BrowseMutex);

    ASSERT_TRUE(db.OpenMainDB(false));
    {
        LibraryFixture library(Instance());
        ASSERT_TRUE(ExecSQLIgnoreText(library.Db(), u"UPDATE FdxDBColumns SET Columns = 'genre';"));
    }
    ASSERT_TRUE(db.OpenMainDB(false));

    ASSERT_EQ(7, db.Fields.GetCount()) << "five fixed columns, artist and year";
    EXPECT_EQ(u"artist", Text(db.Fields.At(5)->name));
    EXPECT_EQ(u"year", Text(db.Fields.At(6)->name));
    EXPECT_EQ(1u, CountOf(DebugLogText(), "Field list line refused: ")) << "the empty piece between the semicolons";
}

TEST_F(LibraryDatabase, TheCacheDatabaseIsPrivateWithItsTwoTablesAndOneTransaction)
{
    clsDBInterface db;
    std::lock_guard lock(BrowseMutex);

    ASSERT_TRUE(db.OpenCacheDB(true));
    ASSERT_TRUE(db.OpenCacheDB(true));

    EXPECT_TRUE(db.CacheTransactionOpen);
    EXPECT_TRUE(IsInTransaction(db.CacheDB));
    struct stat st {};
    ASSERT_EQ(0, ::stat((Instance() / "TundoCacheDatav2.bin").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    XSqlStatement tables;
    ASSERT_TRUE(XSqlStatement::Prepare(tables, u"SELECT type, name, sql FROM sqlite_master ORDER BY name;", db.CacheDB));
    std::vector<std::string> schema;
    while (tables.Step())
        schema.push_back(tables.ColumnText(0).ToUtf8() + " " + tables.ColumnText(1).ToUtf8() + ": " +
                         tables.ColumnText(2).ToUtf8());
    const std::vector<std::string> expected = {
        "table ContainerIDs: CREATE TABLE ContainerIDs( iId INTEGER PRIMARY KEY, Container NVARCHAR )",
        "table FixedURLs: CREATE TABLE FixedURLs (iId INTEGER PRIMARY KEY, ShownText TEXT, FileSize INTEGER, "
        "LengthMS INTEGER, URL TEXT UNIQUE NOT NULL, ArtWorkURL TEXT, RadioAudioFormat TEXT, IsRadioTime INTEGER)",
        "index sqlite_autoindex_FixedURLs_1: ",
    };
    EXPECT_EQ(expected, schema);
    XSqlStatement busy;
    ASSERT_TRUE(XSqlStatement::Prepare(busy, u"PRAGMA busy_timeout;", db.CacheDB));
    ASSERT_TRUE(busy.Step());
    EXPECT_EQ(10000, busy.ColumnInt(0));
}

TEST_F(LibraryDatabase, ACacheDatabaseThatCannotBeOpenedIsReportedAndTriedAgain)
{
    const fs::path cachePath = Instance() / "TundoCacheDatav2.bin";
    fs::create_directory(cachePath);
    clsDBInterface db;
    std::lock_guard lock(BrowseMutex);

    EXPECT_FALSE(db.OpenCacheDB(false));
    EXPECT_TRUE(Holds(ReadBytes(Instance() / "catastrophic.txt"), "Could not open cache data file"));
    fs::remove(cachePath);
    EXPECT_TRUE(db.OpenCacheDB(false));
}

} // namespace
