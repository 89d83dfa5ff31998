#include "scanner/DatabaseOp.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/threads/KTThread.h"
#include "scanner/LibraryContext.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/MediaReadLocks.h"

#include <atomic>
#include <new>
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

std::atomic<DatabaseOpFailPoint> failingPoint{DatabaseOpFailPoint::none};

// Throws std::bad_alloc when a test armed this point (FailDatabaseOpForTesting).
void FailHereWhenArmed(DatabaseOpFailPoint point)
{
    DatabaseOpFailPoint armed = point;
    if (failingPoint.load(std::memory_order_relaxed) == point &&
        failingPoint.compare_exchange_strong(armed, DatabaseOpFailPoint::none))
        throw std::bad_alloc();
}

// A debug line of the clean-up, which must not fail: a line that cannot be
// made (out of memory) is lost.
template <typename... Args>
void DebugPrintOrDrop(XFormatString<std::type_identity_t<Args>...> format, const Args&... args) noexcept
{
    try {
        DebugPrint<Args...>(format, args...);
    } catch (...) {
    }
}

// Ends the connection's transaction: "ROLLBACK;", or, when that cannot be run
// (it fails, or its text cannot be made), the connection is closed, which
// rolls the transaction back for certain.
void RollBackOrClose(LibraryContext& context) noexcept
{
    try {
        XStr error;
        if (ExecSQL(context.db, u"ROLLBACK;", error))
            return;
        DebugPrintOrDrop(u"Could not roll back the database op (%s); the database is closed.", error);
    } catch (...) {
        DebugPrintOrDrop(u"Could not roll back the database op; the database is closed.");
    }
    CloseDatabase(context.db);
}

} // namespace

void FailDatabaseOpForTesting(DatabaseOpFailPoint point)
{
    failingPoint.store(point);
}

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
    {
        // Until the operation is recorded as open, every way out of here (a
        // BEGIN that keeps failing, a stop request during its waits, an
        // allocation that fails) gives the lock back and rolls back a
        // transaction begun here: left behind, they would refuse every later
        // operation and hold up the server child's play counts.
        const CallOnDestroy undo([&context, &begun] {
            if (context.opOpen)
                return;
            if (begun)
                RollBackOrClose(context);
            context.writeLock.Release();
        });
        begun = ExecWithRetries(context, u"BEGIN TRANSACTION;", error, [] { return true; });
        if (begun) {
            const uint64_t startTick = context.clock.TickMs();
            FailHereWhenArmed(DatabaseOpFailPoint::begun);
            const int64_t artStoreLength = context.artStore.IsOpen() ? context.artStore.GetSize() : -1;
            context.opGuard.emplace(context.db);
            context.opStartTick = startTick;
            context.opArtStoreLength = artStoreLength;
            context.opOpen = true;
        }
    }
    if (!begun) {
        // Without a transaction the writes would land one by one, and a
        // half-written batch could not be taken back: the caller writes
        // nothing now and keeps its batch.
        DebugPrint(u"Could not begin a database transaction: %s", error);
        WarnOfFailedWrite(context, error);
        return false;
    }
    return true;
}

bool EndDatabaseOp(LibraryContext& context)
{
    if (!context.opOpen)
        return false;
    // Unless the commit lands, the operation is rolled back and its lock
    // given back however this ends: a failed commit, a stop request during
    // its waits, an allocation that fails on the way (nothing once the
    // operation is closed).
    const CallOnDestroy abandon([&context] { AbandonDatabaseOp(context); });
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
        // A commit that fails on a full disk may roll back too; then no
        // further COMMIT can succeed.
        committed = ExecWithRetries(context, u"COMMIT;", error, [&] { return IsInTransaction(context.db); });
    }
    if (!committed) {
        FailHereWhenArmed(DatabaseOpFailPoint::commitFailed);
        DebugPrint(u"Could not commit the database op: %s", error);
        AbandonDatabaseOp(context);
        WarnOfFailedWrite(context, error);
        LogDuration(context);
        return false;
    }
    context.writeLock.Release();
    context.opOpen = false;
    context.warnings.Clear(kWriteWarning);
    LogDuration(context);
    return true;
}

void AbandonDatabaseOp(LibraryContext& context) noexcept
{
    if (!context.opOpen)
        return;
    // Our own ROLLBACK and a closing connection need no guard.
    context.opGuard.reset();
    if (IsInTransaction(context.db))
        RollBackOrClose(context);
    // Art appended for the batch would otherwise stay in the store unnamed.
    if (context.artStore.IsOpen() && context.opArtStoreLength >= 0 &&
        context.artStore.GetSize() > context.opArtStoreLength) {
        if (!context.artStore.SetLength(context.opArtStoreLength))
            DebugPrintOrDrop(u"Could not cut the art store back to %d bytes", context.opArtStoreLength);
        // The next scan checks the store against the rows again.
        context.artStoreRecovered = false;
    }
    // The flag written inside the operation is gone with it, and so are the
    // rows it added.
    context.cleanFlagKnown = false;
    context.knownRows.Forget();
    context.writeLock.Release();
    context.opOpen = false;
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
    // Cleared only once EndDatabaseOp returned: should it throw, the
    // destructor still abandons what it left open.
    const bool committed = EndDatabaseOp(context_);
    open_ = false;
    return committed;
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
