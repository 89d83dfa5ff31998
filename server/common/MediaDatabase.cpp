/*
 * Creates the tables of the media database, reads and writes its configuration values, guards its
 * writers with a named mutex and computes art keys. Schema creation passes its statements through
 * one runner that collects failures instead of stopping, and derives the variable tables and
 * columns from the field list. The columns text and the revision are stored in the database
 * itself, where ReadStoredColumnsText and ReadConfigValue can find them later. The write functions
 * do not take the lock themselves; a caller acquires it around them.
 */
#include "server/common/MediaDatabase.h"

#include "foundation/core/KTException.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/threads/KTThread.h"
#include "foundation/threads/XMutex.h"
#include "server/common/MediaReadLocks.h"

#include <zlib.h>

#include <limits>

namespace {

// Left without its closing bracket on purpose: CreateMediaDatabaseSchema appends the typed fields
// and then ");".
constexpr const char16_t* kMainTableStart =
    u"CREATE TABLE QuarnTable( id INTEGER PRIMARY KEY AUTOINCREMENT, iId INTEGER NOT NULL UNIQUE, RootFolderID "
    u"INTEGER NOT NULL, FileCreateTime INTEGER NOT NULL, FileWriteTime INTEGER NOT NULL, PlayCount INTEGER NOT NULL, "
    u"FileName TEXT NOT NULL, MainArtSizeCRC INTEGER, QuickBrowseArtSizeCRC INTEGER, ArtFileName TEXT, "
    u"ArtFileWriteTime INTEGER, FolderHash INTEGER NOT NULL";

// Runs the statements of the schema, each by itself, keeping the failures.
class SchemaRunner {
public:
    explicit SchemaRunner(XSqlDatabase& db) : db_(db) {}

    void Exec(const XStr& sql)
    {
        XStr error;
        if (!ExecSQL(db_, sql, error))
            failures_.push_back({sql, error});
    }

    // A statement with its values bound, in order.
    void ExecBound(const XStr& sql, std::initializer_list<XStr> values)
    {
        // The && chain stops binding at the first failure, and the statement is then not stepped,
        // so a half-bound row is never inserted.
        XSqlStatement statement;
        bool done = XSqlStatement::Prepare(statement, sql, db_);
        for (const XStr& value : values)
            done = done && statement.BindText(value);
        if (done) {
            (void)statement.Step();
            // An INSERT returns no row, so a successful step leaves the statement done; anything
            // else is recorded as a failure.
            done = statement.IsDone();
        }
        if (!done)
            failures_.push_back({sql, GetLastErrorText(db_)});
    }

    // Moves the list out, so it is meant to be called once, after the last statement.
    std::vector<SchemaStatementFailure> Take() { return std::move(failures_); }

private:
    // Only a reference: the database must outlive the runner.
    XSqlDatabase& db_;
    std::vector<SchemaStatementFailure> failures_;
};

} // namespace

std::vector<SchemaStatementFailure> CreateMediaDatabaseSchema(XSqlDatabase& db, const XDbFieldList& fields)
{
    SchemaRunner run(db);
    // The table has to exist before the next statement is prepared, since SQLite checks table
    // names while preparing. The same holds for FdxConfig at the end.
    run.Exec(u"CREATE TABLE FdxDBColumns( iId INTEGER PRIMARY KEY AUTOINCREMENT, Columns TEXT);");
    run.ExecBound(u"INSERT INTO FdxDBColumns VALUES(null,?);", {fields.GetColumnsText()});

    XStr mainTable(kMainTableStart);
    // Adds the typed fields only; a field named Year of type INTEGER contributes , "Year" INTEGER.
    // Browse fields get tables of their own in the second loop.
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XDbField& field = *fields.At(i);
        if (!field.browse)
            mainTable += XStr::Formatted(u", %s %s", QuoteSqlIdentifier(field.sqlName), field.type);
    }
    mainTable += u");";
    run.Exec(mainTable);
    run.Exec(u"CREATE INDEX QuarnTable_iIdIDX ON QuarnTable (iId);");
    run.Exec(u"CREATE INDEX QuarnTable_FolderHashIDX ON QuarnTable (FolderHash);");
    run.Exec(u"CREATE TABLE Art( SizeCRC INTEGER PRIMARY KEY, OffsetInArtStore INTEGER, Path TEXT );");
    run.Exec(u"CREATE TABLE UpStreamArt( id INTEGER PRIMARY KEY AUTOINCREMENT, Element TEXT COLLATE NOCASE, SizeCRC "
             u"INTEGER, ArtFrom INTEGER );");
    run.Exec(u"CREATE INDEX UpStreamArt_ElementIDX ON UpStreamArt (Element COLLATE NOCASE);");

    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XDbField& field = *fields.At(i);
        if (!field.browse)
            continue;
        // A browse field that owns no value table still gets its link table and both link indexes
        // below.
        if (field.ownsTable) {
            const XStr table = QuoteSqlIdentifier(field.tableName);
            // The album table also carries what the album lists need.
            const char16_t* extra =
                EqualsNoCase(field.name.GetText(), u"album")
                    ? u", albumartistidx INTEGER, trackcount INTEGER, albumpathhash INTEGER"
                    : u"";
            run.Exec(XStr::Formatted(u"CREATE TABLE %s( iId INTEGER PRIMARY KEY AUTOINCREMENT, storedvalue TEXT "
                                     u"COLLATE NOCASE, sortvalue TEXT COLLATE NOCASE%s);",
                                     table, extra));
            run.Exec(XStr::Formatted(u"CREATE INDEX %s ON %s (storedvalue COLLATE NOCASE);",
                                     QuoteSqlIdentifier(field.tableName + u"_StoredValueIDX"), table));
        }
        // Each link row pairs an id with a t_id. Both columns are indexed, so links can be looked
        // up from either side without scanning the table.
        const XStr link = QuoteSqlIdentifier(field.linkTableName);
        run.Exec(XStr::Formatted(u"CREATE TABLE %s( id INTEGER, t_id INTEGER, entryorder INTEGER);", link));
        run.Exec(XStr::Formatted(u"CREATE INDEX %s ON %s (id);", QuoteSqlIdentifier(field.linkTableName + u"_idIDX"),
                                 link));
        run.Exec(XStr::Formatted(u"CREATE INDEX %s ON %s (t_id);",
                                 QuoteSqlIdentifier(field.linkTableName + u"_t_idIDX"), link));
    }

    // The revision row is written even when earlier statements failed, so its presence does not
    // prove a complete schema. The caller has to look at the returned list, which is empty only
    // when every statement succeeded.
    run.Exec(u"CREATE TABLE FdxConfig( key TEXT UNIQUE PRIMARY KEY NOT NULL, value TEXT );");
    run.ExecBound(u"INSERT OR REPLACE INTO FdxConfig (key, value) VALUES (?, ?)",
                  {XStr(u"Revision"), XStr(kMediaDatabaseRevision)});
    return run.Take();
}

XStr ReadConfigValue(XSqlDatabase& db, const char16_t* key)
{
    XSqlStatement statement;
    if (!XSqlStatement::Prepare(statement, u"SELECT value FROM FdxConfig WHERE key = ?", db))
        return XStr();
    (void)statement.BindText(XStr(key));
    // No row means the key is not there. The caller cannot tell this from a stored empty text, as
    // both give an empty result.
    if (!statement.Step())
        return XStr();
    return statement.ColumnText(0);
}

bool WriteConfigValue(XSqlDatabase& db, const char16_t* key, const XStr& value)
{
    // The key column is unique, so OR REPLACE swaps the row of an existing key and a second write
    // of the same key adds no duplicate.
    XSqlStatement statement;
    if (!XSqlStatement::Prepare(statement, u"INSERT OR REPLACE INTO FdxConfig (key, value) VALUES (?, ?)", db))
        return false;
    if (!statement.BindText(XStr(key)) || !statement.BindText(value))
        return false;
    (void)statement.Step();
    return statement.IsDone();
}

XStr ReadStoredColumnsText(XSqlDatabase& db)
{
    XSqlStatement statement;
    (void)XSqlStatement::Prepare(statement, u"SELECT Columns FROM FdxDBColumns;", db);
    // The result of Prepare is not needed: when the table is missing, QueryValue is given the
    // unprepared statement and supplies the "_noresults_" text.
    return QueryValue(statement, u"Columns");
}

// The mutex object is made here and kept for the lifetime of the lock, so the other methods use
// mutex_ without a null test. A failed Create is not reported; IsAvailable shows it and Acquire
// tries again.
MediaDatabaseWriteLock::MediaDatabaseWriteLock()
    : mutex_(std::make_unique<XMutex>())
{
    (void)mutex_->Create(kMediaDatabaseWriteMutexName);
}

// Defined here, where XMutex is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
MediaDatabaseWriteLock::~MediaDatabaseWriteLock() = default;

bool MediaDatabaseWriteLock::IsAvailable() const
{
    return mutex_->IsValid();
}

// Returns true only with the mutex held. The abort check runs after a wait that did not get the
// mutex, so a throw leaves nothing to release, and a free mutex is taken even if a stop was
// already requested. While another holder keeps it, a stop request is noticed after about 50 ms at
// most.
bool MediaDatabaseWriteLock::Acquire()
{
    // Its holder may be a writer whose commit waits for the caller's read
    // lock to end.
    AssertNoMediaReadLock("the media database's write lock");
    // A lock that could not be made before (the runtime folder was unusable)
    // is tried again at each use; until it exists nothing is held.
    if (!mutex_->IsValid() && mutex_->Create(kMediaDatabaseWriteMutexName) == XMutex::CreateResult::failed)
        return false;
    // Short timed waits, so that a stop request is seen between them.
    while (!mutex_->Wait(50))
        KT::checkAbort();
    return true;
}

void MediaDatabaseWriteLock::Release()
{
    (void)mutex_->Release();
}

bool MediaDatabaseWriteLock::IsHeld() const
{
    return mutex_->IsOwned();
}

uint64_t SizeCRC(const void* bytes, uint64_t length)
{
    // A longer image would need more than the 32 bits the key has for the length, and the cast for
    // zlib would cut it short.
    if (length == 0 || length > std::numeric_limits<uint32_t>::max())
        return 0;
    // zlib takes at most 4 GiB - 1 bytes a call; the length was checked.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(bytes), static_cast<uInt>(length));
    // uLong can be 64 bits wide, so the mask keeps the checksum out of the length half. The 9
    // bytes "123456789" have the CRC-32 CBF43926, which gives the key 0x00000009CBF43926;
    // ArtKeyLength shifts it back to 9.
    return (length << 32) | (crc & 0xFFFFFFFFu);
}
