#include "server/library/clsDBInterface.h"

#include "LibraryFixture.h"
#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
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

TEST_F(LibraryDatabase, AnOpenWithoutReloadReadsTheGenerationButNeverLoadsTheTables)
{
    WriteLibrary(2);
    clsDBInterface db;
    std::lock_guard lock(BrowseMutex);
    ASSERT_TRUE(db.OpenMainDB(true));
    ASSERT_EQ(2, db.SortTables.Generation);
    {
        LibraryFixture library(Instance());
        library.SetLibraryUpdateId(3);
    }

    ASSERT_TRUE(db.OpenMainDB(false));

    EXPECT_EQ(3, db.LibraryUpdateId);
    EXPECT_EQ(u"3", Text(db.GetLibraryUpdateId()));
    EXPECT_EQ(2, db.SortTables.Generation);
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
