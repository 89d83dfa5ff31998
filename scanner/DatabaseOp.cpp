#include "scanner/DatabaseOp.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/threads/KTThread.h"
#include "scanner/LibraryContext.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/MediaReadLocks.h"

#include <vector>

namespace {

constexpr int kTries = 40;
constexpr double kRetryWaitSeconds = 0.05;
constexpr const char* kWriteWarning = "write";
// What the user is told when SQLite rolled a batch back on its own.
constexpr const char16_t* kRolledBack = u"SQLite rolled the changes back after a failed write; is the disk full?";

// Runs sql up to kTries times, kRetryWaitSeconds apart (a cancellable wait);
// stops early when stillWorthTrying says a further try cannot succeed.
template <typename Predicate>
bool ExecWithRetries(LibraryContext& context, const char16_t* sql, XStr& error, Predicate stillWorthTrying)
{
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (ExecSQL(context.db, XStr(sql), error))
            return true;
        if (attempt == kTries || !stillWorthTrying())
            return false;
        KT::waitAny({}, kRetryWaitSeconds);
    }
    return false;
}

// The folder the media database and the art store lie in.
XStr DataFolderText()
{
    return GetCollectionFolder(CurrentCollection.load());
}

void LogDuration(LibraryContext& context)
{
    DebugPrint(u"Database op took %u ms", context.clock.TickMs() - context.opStartTick);
}

} // namespace

void WarnOfFailedWrite(LibraryContext& context, const XStr& error)
{
    context.lastWriteError = error;
    context.warnings.Raise(kWriteWarning,
                           XStr::Formatted(u"The media database in %s could not be written (%s). The scanner keeps "
                                           u"the changes and writes them again later.",
                                           DataFolderText(), error));
}

XStr UnwrittenScanStatus(const XStr& error)
{
    return XStr::Formatted(u"Scan could not write to %s (%s) - the changes are scanned again later",
                           DataFolderText(), error);
}

bool BeginDatabaseOp(LibraryContext& context)
{
    DebugPrint(u"Starting database op");
    if (context.opOpen) {
        DebugPrint(u"A database op is already open; the new one is refused.");
        return false;
    }
    if (!context.db.IsOpen()) {
        DebugPrint(u"Database op without an open database");
        return false;
    }
    {
        // The lock's holder may be the server child's play count, whose
        // update waits for every read lock: the scanner's connection holds
        // none while it waits.
        const MediaConnectionUse use(context.db);
        (void)context.writeLock.Acquire();
    }
    XStr error;
    bool begun = false;
    try {
        begun = ExecWithRetries(context, u"BEGIN TRANSACTION;", error, [] { return true; });
    } catch (...) {
        // A stop request during the waits: nothing was begun.
        context.writeLock.Release();
        throw;
    }
    if (!begun) {
        // Without a transaction the writes would land one by one, and a
        // half-written batch could not be taken back: the caller writes
        // nothing now and keeps its batch.
        DebugPrint(u"Could not begin a database transaction: %s", error);
        context.writeLock.Release();
        WarnOfFailedWrite(context, error);
        return false;
    }
    context.opOpen = true;
    context.opGuard.emplace(context.db);
    context.opStartTick = context.clock.TickMs();
    context.opArtStoreLength = context.artStore.IsOpen() ? context.artStore.GetSize() : -1;
    return true;
}

bool EndDatabaseOp(LibraryContext& context)
{
    if (!context.opOpen)
        return false;
    XStr error;
    bool committed = false;
    // A statement that failed on a full disk may have made SQLite roll the
    // whole transaction back: the batch is lost (the guard kept the rest of
    // it from landing outside the transaction), and nothing can be committed.
    const bool lost = context.opGuard->WasRolledBack() || !IsInTransaction(context.db);
    context.opGuard.reset();
    if (lost) {
        error = XStr(kRolledBack);
    } else {
        try {
            // A commit that fails on a full disk may roll back too; then no
            // further COMMIT can succeed.
            committed = ExecWithRetries(context, u"COMMIT;", error, [&] { return IsInTransaction(context.db); });
        } catch (...) {
            AbandonDatabaseOp(context);
            throw;
        }
    }
    if (!committed) {
        DebugPrint(u"Could not commit the database op: %s", error);
        AbandonDatabaseOp(context);
        WarnOfFailedWrite(context, error);
        LogDuration(context);
        return false;
    }
    context.opOpen = false;
    context.writeLock.Release();
    context.warnings.Clear(kWriteWarning);
    LogDuration(context);
    return true;
}

void AbandonDatabaseOp(LibraryContext& context)
{
    if (!context.opOpen)
        return;
    context.opOpen = false;
    // Our own ROLLBACK and a closing connection need no guard.
    context.opGuard.reset();
    if (IsInTransaction(context.db)) {
        XStr error;
        if (!ExecSQL(context.db, u"ROLLBACK;", error)) {
            // Closing the connection rolls the transaction back for certain.
            DebugPrint(u"Could not roll back the database op (%s); the database is closed.", error);
            CloseDatabase(context.db);
        }
    }
    // Art appended for the batch would otherwise stay in the store unnamed.
    if (context.artStore.IsOpen() && context.opArtStoreLength >= 0 &&
        context.artStore.GetSize() > context.opArtStoreLength) {
        if (!context.artStore.SetLength(context.opArtStoreLength))
            DebugPrint(u"Could not cut the art store back to %s bytes", XStr::FromInt64(context.opArtStoreLength));
        // The next scan checks the store against the rows again.
        context.artStoreRecovered = false;
    }
    // The flag written inside the operation is gone with it, and so are the
    // rows it added.
    context.cleanFlagKnown = false;
    context.knownRows.Forget();
    context.writeLock.Release();
}

DatabaseOp::DatabaseOp(LibraryContext& context)
    : context_(context)
    , open_(BeginDatabaseOp(context))
{
}

DatabaseOp::~DatabaseOp()
{
    if (open_)
        AbandonDatabaseOp(context_);
}

bool DatabaseOp::Commit()
{
    if (!open_)
        return false;
    open_ = false;
    return EndDatabaseOp(context_);
}

size_t DropAllTables(LibraryContext& context)
{
    std::vector<XStr> tables;
    {
        XSqlStatement list;
        if (XSqlStatement::Prepare(list, u"SELECT name FROM sqlite_master WHERE type = 'table'", context.db)) {
            while (list.Step())
                tables.push_back(list.ColumnText(0));
        }
    }
    // SQLite's own tables cannot be dropped; those failures are expected.
    size_t dropped = 0;
    for (const XStr& table : tables) {
        if (ExecSQLIgnoreText(context.db, XStr::Formatted(u"DROP TABLE %s;", QuoteSqlIdentifier(table))))
            ++dropped;
    }
    return dropped;
}

void AfterWipe(LibraryContext& context, bool tablesDropped)
{
    // Emptied only now that the tables are gone for certain, so that a failed
    // wipe keeps the art the rows point into.
    if (context.artStore.IsOpen() && !context.artStore.SetLength(0))
        DebugPrint(u"Could not empty the art store");
    context.existingTracks = {};
    context.knownRows.Forget();
    // The server child of a new database has nothing to start over from: a
    // restart would only take its device off the network and back.
    if (!tablesDropped)
        return;
    for (const char16_t* name : {u"TundoCacheData.bin", u"TundoCacheDatav2.bin"}) {
        const XStr path = GetCollectionFilePath(name);
        if (PathExists(path))
            (void)DeleteFileByPath(path);
    }
    PostControlMessage('r', CurrentCollection.load());
}

bool WipeDatabase(LibraryContext& context)
{
    size_t dropped = 0;
    {
        DatabaseOp op(context);
        if (!op.IsOpen())
            return false;
        dropped = DropAllTables(context);
        if (!op.Commit())
            return false;
    }
    AfterWipe(context, dropped > 0);
    return true;
}
