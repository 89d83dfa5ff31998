#pragma once

#include <cstddef>

struct LibraryContext;

// Every write of the scanner to the media database is one write operation:
// one SQLite transaction, held under the cross-process write lock that the
// server child's play-count updates take too. No transaction is ever left open:
// an operation ends committed, or rolled back with the art store cut back to
// its length at the begin. The lock and SQLite's busy waits end early when the
// calling thread's KT aborter is signalled; the operation is then rolled back
// and KT::user_abort goes on to the caller. So it is with anything else that
// throws inside BeginDatabaseOp or EndDatabaseOp (an allocation that fails):
// the lock is given back and no transaction stays open.

// Takes the write lock and begins a transaction ("BEGIN TRANSACTION;", up to
// 40 tries 50 ms apart). False when none could be begun: the lock is given
// back, the user is warned, and the caller writes nothing (its batch waits
// for the next flush).
[[nodiscard]] bool BeginDatabaseOp(LibraryContext& context);
// Commits ("COMMIT;", up to 40 tries 50 ms apart) and gives the lock back.
// When the commit fails, or SQLite already rolled the transaction back on its
// own (a statement failed on a full disk; the rest of the batch was kept from
// landing outside it), the transaction is rolled back, the art store is cut
// back, the user is warned and the result is false: the caller keeps its
// batch for the next flush. A success takes the warning away.
[[nodiscard]] bool EndDatabaseOp(LibraryContext& context);
// Rolls an open operation back (the connection is closed when even that
// fails), cuts the art store back and gives the lock back. Nothing when no
// operation is open. Never throws, so that destructors and the clean-up of a
// failed operation can call it: a log line that cannot be made (out of
// memory) is lost, and a ROLLBACK that cannot be run closes the connection.
void AbandonDatabaseOp(LibraryContext& context) noexcept;

// The points of a write operation at which FailDatabaseOpForTesting makes it
// throw, each where a log line or a text is made in the real code.
enum class DatabaseOpFailPoint {
    none,
    // In BeginDatabaseOp, with the lock held and the transaction begun,
    // where the operation's start is recorded.
    begun,
    // In EndDatabaseOp, once the commit failed, where that is logged (before
    // the operation is rolled back).
    commitFailed,
};
// Makes the next write operation that reaches point throw std::bad_alloc
// there, as running out of memory would (once; none disarms it). For tests of
// the operations' clean-up.
void FailDatabaseOpForTesting(DatabaseOpFailPoint point);

class XStr;

// Tells the user that the media database could not be written ("userwarning.txt",
// naming the data folder, until an operation commits again) and keeps error
// as the context's lastWriteError.
void WarnOfFailedWrite(LibraryContext& context, const XStr& error);
// The status line of a scan that could not write all its changes.
XStr UnwrittenScanStatus(const XStr& error);

// One write operation for a scope: begun by the constructor, abandoned by the
// destructor unless committed.
class DatabaseOp {
public:
    explicit DatabaseOp(LibraryContext& context);
    ~DatabaseOp();
    DatabaseOp(const DatabaseOp&) = delete;
    DatabaseOp& operator=(const DatabaseOp&) = delete;

    bool IsOpen() const { return open_; }
    // EndDatabaseOp; false when nothing was open.
    [[nodiscard]] bool Commit();

private:
    LibraryContext& context_;
    bool open_;
};

// Drops every table of the media database in one write operation, then
// AfterWipe. False, with nothing of that done, when the drops could not be
// written.
[[nodiscard]] bool WipeDatabase(LibraryContext& context);
// Drops every table of the media database, inside the caller's operation
// (SQLite's own tables stay). Gives the number of tables it dropped.
size_t DropAllTables(LibraryContext& context);
// What follows a committed wipe: the art store is emptied, the existing
// tracks are forgotten, and, when the wipe dropped tables (tablesDropped), the
// server's cache databases ("TundoCacheData.bin", "TundoCacheDatav2.bin") are
// deleted and the supervisor is asked to restart the instance's server child
// (control command "r"). A database without tables (a new one) held no
// library that the server child could have served or cached, and the child
// reads the new one once it is there: it is left running.
void AfterWipe(LibraryContext& context, bool tablesDropped);
