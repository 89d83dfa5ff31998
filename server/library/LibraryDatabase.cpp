// The connections of the library object: the media database that the
// scanner writes and the server child reads (one connection under
// BrowseMutex; the read connections for work outside it are in
// MediaReadConnections.cpp), and the child's own cache database.
#include "server/library/clsDBInterface.h"

#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "server/common/DataFolder.h"

namespace {

constexpr const char16_t* kCacheDatabaseFileName = u"TundoCacheDatav2.bin";
// How long a statement on the media database waits while the scanner commits.
constexpr int kMainBusyTimeoutMs = 60000;
constexpr int kCacheBusyTimeoutMs = 10000;

// The page cache of the server child's media database connection, set
// after the connection pragmas: a listing of a big container reads every
// track row once, and a cache of 5000 pages then keeps up to 20 MB of the
// database in the child for good, which the system's file cache holds
// anyway. 1 MiB (256 pages) keeps the track table's inner pages, which
// reading listed tracks back by row id uses: a library of 200,000 tracks
// has 33 of them.
constexpr const char16_t* kMainPageCachePragma = u"PRAGMA cache_size=-1024;";

// Splits the stored columns text at ";" (empty pieces kept).
XStrList SplitColumnsText(const XStr& columns)
{
    XStrList lines;
    lines.Split(columns.GetText(), u";");
    return lines;
}

} // namespace

bool clsDBInterface::ReadLibraryUpdateId(int32_t& generation)
{
    // Prepared once and kept; reset after every read so that it holds no
    // read snapshot of the media database between requests.
    if (!UpdateIdStatement) {
        auto select = std::make_unique<XSqlStatement>();
        if (!XSqlStatement::Prepare(*select, u"SELECT value FROM FdxConfig WHERE key = ?", MainDB))
            return false;
        UpdateIdStatement = std::move(select);
    }
    XSqlStatement& select = *UpdateIdStatement;
    CallOnDestroy reset([&select] { select.Reset(); });
    (void)select.BindText(XStr(u"LibraryUpdateID"));
    if (select.Step()) {
        generation = static_cast<int32_t>(ParseInt64(select.ColumnText(0)));
        return true;
    }
    if (!select.IsDone())
        return false;
    generation = 0;
    return true;
}

int32_t clsDBInterface::ReadSystemUpdateId()
{
    int32_t generation = 0;
    if (OpenMainDB(false) && ReadLibraryUpdateId(generation))
        return generation;
    return LibraryUpdateId;
}

XStr clsDBInterface::GetLibraryUpdateId()
{
    XSqlStatement select;
    if (!XSqlStatement::Prepare(select, u"SELECT value FROM FdxConfig WHERE key = ?", MainDB))
        return XStr();
    (void)select.BindText(XStr(u"LibraryUpdateID"));
    return select.Step() ? select.ColumnText(0) : XStr();
}

void clsDBInterface::LoadFieldsOnce()
{
    if (Fields.GetCount() > 0)
        return;
    const XStr columns = ReadStoredColumnsText(MainDB);
    if (columns.Equals(u"_noresults_"))
        return;
    XStrList refused;
    (void)Fields.Load(SplitColumnsText(columns), true, &refused);
    // The scanner refuses such lines before it stores them; one found here
    // was put into the database by something else and is never used in SQL.
    for (int64_t i = 0; i < refused.GetCount(); ++i)
        DebugPrint(u"Field list line refused: %s", refused.At(i));
}

bool clsDBInterface::OpenMainDB(bool reloadSortTables)
{
    if (!MainDB.IsOpen()) {
        const XStr path = GetCollectionFilePath(kMediaDatabaseFileName);
        // The scanner makes the media database; a missing or empty file is
        // not one yet, and is neither opened nor created here. Sized without
        // a descriptor of its own: closing one would drop the read locks of
        // the read connections and the album-art rows' connection, whose
        // reads the scanner could then commit into.
        if (path.IsEmpty() || GetFileSizeWithoutOpening(path) == 0) {
            MainDBOpenFailure = XSqlFailure();
            return false;
        }
        if (const int opened = OpenDatabase(MainDB, path, kMainBusyTimeoutMs, XSqlOpen::ExistingOnly); opened != 0) {
            MainDBOpenFailure = XSqlFailure::OfResult(opened);
            LogCatastrophic(XStr(u"Could not open main database file"));
            return false;
        }
        MainDBOpenFailure = XSqlFailure();
        ApplyConnectionPragmas(MainDB);
        (void)ExecSQLIgnoreText(MainDB, kMainPageCachePragma);
        MainDBPath = path;
    }
    LoadFieldsOnce();
    // LibraryUpdateId is the generation of the sort tables and moves only
    // with them: a request reads the tables of the generation it answers
    // with, and pages keep telling one generation's listings from
    // another's. Without a reload it stays where it is (the database's own
    // generation, for SystemUpdateID, is ReadSystemUpdateId's).
    if (!reloadSortTables)
        return true;
    // One read transaction: the generation and every table come from the same
    // committed state, even while the scanner commits a new one. It ends
    // however the load ends (an allocation that fails while tens of
    // megabytes of tables are read throws through here): a read lock left
    // on MainDB would hold up every commit of the scanner for good.
    XSqlReadTransaction transaction(MainDB);
    int32_t generation = 0;
    if (ReadLibraryUpdateId(generation)) {
        // Tables that cannot be read keep the previous ones, and their
        // generation, for the next request to try again.
        if (LoadSortTables(SortTables, generation, MainDB, Fields))
            LibraryUpdateId = SortTables.Generation;
        else
            TraceLine(XStr(u"Sort tables could not be read; kept the previous ones"));
    }
    return true;
}

bool clsDBInterface::RecoverMainDB(const XSqlFailure& failure)
{
    // Nothing of MainDB's may go on holding a read lock or a snapshot of the
    // state the failure met.
    if (UpdateIdStatement)
        UpdateIdStatement->Reset();
    for (auto& statement : ListedTrackStatements) {
        if (statement)
            statement->Reset();
    }
    if (IsInTransaction(MainDB))
        (void)ExecSQLIgnoreText(MainDB, u"ROLLBACK;");
    if (MainDB.IsOpen()) {
        if (!failure.FreshConnectionMayCure())
            return false;
        // Closed through SQLite alone, which keeps the file's descriptor
        // while another connection of this process holds a lock on it. The
        // sort tables and the field list stay: they are of the library's
        // generation, which the next reload compares.
        UpdateIdStatement.reset();
        for (auto& statement : ListedTrackStatements)
            statement.reset();
        MainDB.Close();
        // Idle read connections may read the file the failure was met on
        // (one renamed over keeps being read through them): they are opened
        // afresh too.
        ReadConnections.DropIdle();
    }
    if (!OpenMainDB(false)) {
        DebugPrint(u"The media database could not be opened again after %s", failure.Describe());
        return false;
    }
    DebugPrint(u"The media database was opened again after %s", failure.Describe());
    return true;
}

bool clsDBInterface::OpenCacheDB(bool beginTransaction)
{
    if (!CacheDB.IsOpen()) {
        const XStr path = GetCollectionFilePath(kCacheDatabaseFileName);
        // Made here first so that it is private to the user (SQLite would
        // make it readable by everyone); its journal takes the same mode.
        XFile file;
        const bool made = !path.IsEmpty() && file.OpenPath(path, XFile::kRead | XFile::kWrite, XFileDisposition::OpenAlways);
        file.Close();
        if (!made || OpenDatabase(CacheDB, path, kCacheBusyTimeoutMs, XSqlOpen::ExistingOnly) != 0) {
            LogCatastrophic(XStr(u"Could not open cache data file"));
            return false;
        }
        ApplyConnectionPragmas(CacheDB);
        (void)ExecSQLIgnoreText(CacheDB, u"CREATE TABLE IF NOT EXISTS ContainerIDs( iId INTEGER PRIMARY KEY, Container NVARCHAR );");
        (void)ExecSQLIgnoreText(CacheDB, u"CREATE TABLE IF NOT EXISTS FixedURLs (iId INTEGER PRIMARY KEY, ShownText TEXT, FileSize INTEGER, LengthMS INTEGER, URL TEXT UNIQUE NOT NULL, ArtWorkURL TEXT, RadioAudioFormat TEXT, IsRadioTime INTEGER);");
        CacheTransactionOpen = false;
    }
    if (beginTransaction && !CacheTransactionOpen) {
        (void)ExecSQLIgnoreText(CacheDB, u"BEGIN TRANSACTION;");
        CacheTransactionOpen = true;
    }
    return true;
}
