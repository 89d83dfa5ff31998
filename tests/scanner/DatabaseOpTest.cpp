/*
 * Exercises write operations on the scanner's media database. A batch takes a write lock shared
 * between processes and a transaction, adds rows, appends art to a separate store, and then lands
 * or is undone as a whole. The tests bring about a lock held elsewhere, a reader on the file, a
 * rollback by SQLite, a stop request and a failed allocation, then look for leftovers: an open
 * transaction, a held lock, art past its earlier length. Several write another batch afterwards to
 * show that the context still works. The last two tests wipe the database.
 */
#include "scanner/DatabaseOp.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/KTException.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/threads/KTThread.h"
#include "platform/Mutex.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/LibraryContext.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ClassTest.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/HelperProcess.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The helper process and WriteLockOwnedHere open the mutex by this name. It has to equal the name
// the scanner's write lock uses, or the helper would hold an unrelated mutex and the batch would
// not wait for it.
constexpr const char* kWriteLockName = "{823BFBCE-8AEC-4BF8-B502-2057041E9BB2}";

// Opens contexts for the tests and counts rows from outside them. The tests pick the busy timeout
// by what they need: 20 ms makes a blocked commit give up quickly, while 300000 ms, five minutes,
// keeps an operation waiting until something other than the timeout ends the wait.
class DatabaseOps : public ScannerTest {
protected:
    // A context whose database is open with its schema, as a scan has it.
    std::unique_ptr<LibraryContext> OpenedContext(int busyTimeoutMs)
    {
        ScannerServices services;
        services.busyTimeoutMs = busyTimeoutMs;
        auto context = MakeContext(std::move(services));
        EXPECT_TRUE(OpenMainDatabase(*context));
        CheckDatabaseSchema(*context);
        EXPECT_FALSE(context->schemaCheckPending);
        (void)listener_->Drain();
        // The messages queued by the opening are gone by now, so a later Drain shows only what the
        // test itself caused.
        return context;
    }

    // Opens a connection of its own for the query, so it sees committed rows only and not those of
    // a transaction still open in the context. The table name goes into the SQL as it is.
    std::string Count(const char* table)
    {
        TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
        return db.Value(std::string("SELECT COUNT(*) FROM ") + table);
    }
};

// One batch as a writer flushes it: a track row and its art, in one write
// operation. True when it landed.
bool WriteBatch(LibraryContext& context, int iId, const std::string& art)
{
    // A begin that fails has opened nothing, so there is no operation to end and nothing may be
    // written.
    if (!BeginDatabaseOp(context))
        return false;
    XStr error;
    EXPECT_TRUE(ExecSQL(context.db,
                        XStr::Formatted(u"INSERT INTO QuarnTable (iId, RootFolderID, FileCreateTime, FileWriteTime, "
                                        u"PlayCount, FileName, FolderHash) VALUES (%d, 1, 0, 0, 0, 'f', 0)",
                                        iId),
                        error))
        << error.ToUtf8();
    // The art is appended outside the SQLite transaction. A rollback of the rows does not remove
    // it, so the operation has to cut the store back itself.
    EXPECT_TRUE(context.artStore.Write(art.data(), static_cast<uint32_t>(art.size()), XFile::kEnd));
    return EndDatabaseOp(context);
}

TUNDO_TEST_F(DatabaseOp, DatabaseOps, AWriteLockHeldByAnotherProcessDelaysTheBatchUntilReleased)
{
    // With five minutes to wait, the timeout cannot be what ends the batch's wait here; only the
    // release of the lock can.
    auto context = OpenedContext(300000);
    testsupport::HelperProcess holder(KERNEL_OBJECT_HELPER, {"hold-mutex", kWriteLockName});
    // The helper prints this once it owns the mutex. Starting the writer earlier could let the
    // batch slip through before the lock is taken.
    ASSERT_EQ("held", holder.ReadLine(30s));
    // Polled while the writer still runs, hence atomic. The plain bool below is read only after
    // the join.
    std::atomic<bool> done{false};
    bool landed = false;

    std::thread writer([&] {
        landed = WriteBatch(*context, 1, "art");
        done = true;
    });
    // A writer that starts late on a busy machine still leaves done false, so a short sleep can
    // weaken this check but not make it fail wrongly.
    std::this_thread::sleep_for(300ms);
    const bool doneWhileHeld = done;
    // The end of the helper process is what frees the mutex; it gets no request to release it
    // first.
    holder.Kill();
    const bool doneAfterRelease = concurrencytest::Eventually([&] { return done.load(); });
    writer.join();

    EXPECT_FALSE(doneWhileHeld);
    EXPECT_TRUE(doneAfterRelease);
    EXPECT_TRUE(landed);
    EXPECT_EQ("1", Count("QuarnTable"));
    EXPECT_FALSE(context->writeLock.IsHeld());
}

TUNDO_TEST_F(DatabaseOp, DatabaseOps, ACommitThatCannotGetTheDatabaseIsRolledBackAndTheBatchLandsLater)
{
    auto context = OpenedContext(20);
    // Seven bytes that belong to no failing batch. Undoing the batch has to cut the store back to
    // this length, not to zero.
    ASSERT_TRUE(context->artStore.Write("earlier", 7, XFile::kEnd));
    TestDatabase reader(InstanceFile("FerndexMainDBv8.bin"));
    // A read transaction keeps its shared lock until it ends: no commit can
    // take the file meanwhile.
    reader.Exec("BEGIN; SELECT COUNT(*) FROM QuarnTable;");

    // The rows and the art go in, taking the store from 7 to 14 bytes, and then the commit runs
    // out its 20 ms against the reader's lock.
    const bool landedWhileRead = WriteBatch(*context, 1, "new art");

    EXPECT_FALSE(landedWhileRead);
    // SQLite returns nonzero here when the connection is in autocommit mode, that is, outside a
    // transaction.
    EXPECT_NE(0, sqlite3_get_autocommit(context->db.Get())) << "a transaction was left open";
    EXPECT_FALSE(context->opOpen);
    EXPECT_FALSE(context->writeLock.IsHeld());
    EXPECT_EQ(7, context->artStore.GetSize());
    const std::vector<std::string> warnings = UserWarningLines();
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("could not be written"));

    // Ends the reader's shared lock, so the same batch can now commit. Its iId 1 is free again
    // because the first try was rolled back.
    reader.Exec("COMMIT;");
    const bool landedAfterRead = WriteBatch(*context, 1, "new art");

    EXPECT_TRUE(landedAfterRead);
    EXPECT_EQ("1", Count("QuarnTable"));
    // The 7 earlier bytes plus the 7 of the batch that landed.
    EXPECT_EQ(14, context->artStore.GetSize());
    // A batch that lands also takes away the warning left by the failed one.
    EXPECT_FALSE(fs::exists(InstanceFile("userwarning.txt")));
}

TUNDO_TEST_F(DatabaseOp, DatabaseOps, ABatchSQLiteRollsBackMidwayIsLostWholeAndLandsLater)
{
    auto context = OpenedContext(20);
    ASSERT_TRUE(context->artStore.Write("earlier", 7, XFile::kEnd));
    ASSERT_TRUE(BeginDatabaseOp(*context));
    XStr error;
    ASSERT_TRUE(ExecSQL(context->db,
                        u"INSERT INTO QuarnTable (iId, RootFolderID, FileCreateTime, FileWriteTime, PlayCount, "
                        u"FileName, FolderHash, MainArtSizeCRC, QuickBrowseArtSizeCRC) VALUES (1, 1, 0, 0, 0, 'a', "
                        u"0, 5, 5)",
                        error));
    // Lands right behind the 7 bytes of "earlier", which is why the Art row below gives 7 as its
    // offset.
    ASSERT_TRUE(context->artStore.Write("new art", 7, XFile::kEnd));
    ASSERT_TRUE(ExecSQL(context->db, u"INSERT INTO Art (SizeCRC, OffsetInArtStore) VALUES (5, 7)", error));
    // SQLite rolls the whole transaction back on this conflict, as it may
    // when a statement fails on a full disk.
    EXPECT_FALSE(ExecSQL(context->db, u"INSERT OR ROLLBACK INTO Art (SizeCRC, OffsetInArtStore) VALUES (5, 7)",
                         error));
    // The rest of the batch would otherwise land by itself.
    const bool laterLanded = ExecSQL(context->db,
                                     u"INSERT INTO QuarnTable (iId, RootFolderID, FileCreateTime, FileWriteTime, "
                                     u"PlayCount, FileName, FolderHash, MainArtSizeCRC, QuickBrowseArtSizeCRC) "
                                     u"VALUES (2, 1, 0, 0, 0, 'b', 0, 5, 5)",
                                     error);

    // The operation is still ended although its transaction is already gone: this call has to cut
    // off the art, free the lock and report the loss.
    const bool committed = EndDatabaseOp(*context);

    EXPECT_FALSE(laterLanded);
    EXPECT_FALSE(committed);
    // Both counts are zero because the rollback also took the rows inserted before the conflict,
    // not just the statement that failed.
    EXPECT_EQ("0", Count("QuarnTable"));
    EXPECT_EQ("0", Count("Art"));
    EXPECT_EQ(7, context->artStore.GetSize()) << "the batch's art is cut off";
    EXPECT_FALSE(context->opOpen);
    EXPECT_FALSE(context->writeLock.IsHeld());
    EXPECT_FALSE(IsInTransaction(context->db));
    const std::vector<std::string> warnings = UserWarningLines();
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("could not be written"));
    // The warning names the data folder, so the user can tell which place could not be written.
    EXPECT_NE(std::string::npos, warnings[0].find(DataDir().string())) << warnings[0];

    const bool landedLater = WriteBatch(*context, 1, "new art");

    EXPECT_TRUE(landedLater);
    EXPECT_EQ("1", Count("QuarnTable"));
    EXPECT_FALSE(fs::exists(InstanceFile("userwarning.txt")));
}

TUNDO_TEST_F(DatabaseOp, DatabaseOps, ABeginThatKeepsFailingWritesNothingAndWarns)
{
    auto context = OpenedContext(20);
    // A transaction already open on the connection makes every BEGIN fail.
    ASSERT_TRUE(ExecSQLIgnoreText(context->db, u"BEGIN;"));

    const bool begun = BeginDatabaseOp(*context);

    // No EndDatabaseOp follows, as a failed begin has to clean up after itself.
    EXPECT_FALSE(begun);
    EXPECT_FALSE(context->opOpen);
    EXPECT_FALSE(context->writeLock.IsHeld());
    EXPECT_EQ(1u, UserWarningLines().size());
    // SQLite refuses a ROLLBACK without a transaction, so its success shows that the failed begin
    // left the caller's own transaction alone.
    EXPECT_TRUE(ExecSQLIgnoreText(context->db, u"ROLLBACK;"));
}

TUNDO_TEST_F(DatabaseOp, DatabaseOps, AStopRequestEndsTheWaitsAndLeavesNoTransactionOpen)
{
    // The two rows stop the batch at different points: at the write lock, before anything is
    // written, and at the commit, with the row and the art already in place.
    struct Case {
        const char* name;
        // Returns the process that holds the lock, or null when the row needs none. The caller
        // keeps the pointer, and with it the helper, for the whole round.
        std::function<std::unique_ptr<testsupport::HelperProcess>()> holdLock;
        bool readerHoldsTheFile;
    };
    const Case cases[] = {
        {"waiting for the write lock",
         [] {
             auto holder = std::make_unique<testsupport::HelperProcess>(
                 KERNEL_OBJECT_HELPER, std::vector<std::string>{"hold-mutex", kWriteLockName});
             EXPECT_EQ("held", holder->ReadLine(30s));
             return holder;
         },
         false},
        {"waiting for a reader to let go of the file", [] { return nullptr; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round's context and reader are local to the loop body and closed by now, so
        // the file can go and each round starts without rows.
        fs::remove(InstanceFile("FerndexMainDBv8.bin"));
        auto context = OpenedContext(300000);
        ASSERT_TRUE(context->artStore.SetLength(0));
        // Taken only once the context is open with its schema, so it is the batch that runs into
        // the lock and not the opening.
        auto holder = c.holdLock();
        TestDatabase reader(InstanceFile("FerndexMainDBv8.bin"));
        if (c.readerHoldsTheFile)
            reader.Exec("BEGIN; SELECT COUNT(*) FROM QuarnTable;");
        std::atomic<bool> started{false};
        std::atomic<bool> aborted{false};
        // Has an aborter of its own, so the signal below stops this thread alone.
        KT::thread scan("test scan", KT::thread::ownAborter);

        scan.start([&] {
            started = true;
            // The stop request comes out of the wait as an exception. Catching it inside the body
            // lets the test check what the unwinding left behind.
            try {
                (void)WriteBatch(*context, 1, "art");
            } catch (const KT::user_abort&) {
                aborted = true;
            }
        });
        // An abort before the body began would skip it: wait for the body,
        // then give the batch time to reach its wait.
        ASSERT_TRUE(concurrencytest::Eventually([&] { return started.load(); }));
        std::this_thread::sleep_for(300ms);
        const auto asked = std::chrono::steady_clock::now();
        scan.getAborter()->signal();
        scan.join();
        const auto took = std::chrono::steady_clock::now() - asked;

        EXPECT_TRUE(aborted);
        // Far below the five minutes the op would wait, however loaded the
        // machine.
        EXPECT_LT(took, 60s);
        EXPECT_NE(0, sqlite3_get_autocommit(context->db.Get()));
        EXPECT_FALSE(context->opOpen);
        EXPECT_FALSE(context->writeLock.IsHeld());
        // With the reader holding the file, the 3 bytes of "art" were already appended when the
        // stop came, so zero means they were cut off again.
        EXPECT_EQ(0, context->artStore.GetSize());
        if (c.readerHoldsTheFile)
            reader.Exec("COMMIT;");
        EXPECT_EQ("0", Count("QuarnTable"));
    }
}

// Whether a thread of this process owns the media database's write lock.
bool WriteLockOwnedHere()
{
    // Opens the mutex by name and asks it directly, so the answer does not rest on the context's
    // own record of whether it holds the lock.
    platform::Mutex lock;
    EXPECT_TRUE(platform::Mutex::Create(kWriteLockName, lock));
    return lock.IsOwnedByThisProcess();
}

// An allocation that fails while an operation holds the lock, in its begin or
// in a commit that failed, leaves neither the lock held nor a transaction
// open, and the scanner's next operation commits.
TUNDO_TEST_F(DatabaseOp, DatabaseOps, AnExceptionInTheBeginOrAFailedCommitGivesTheLockBack)
{
    struct Case {
        const char* name;
        // Where the operation is made to throw std::bad_alloc.
        DatabaseOpFailPoint point;
        bool readerHoldsTheFile; // the commit then fails
    };
    const Case cases[] = {
        {"in the begin", DatabaseOpFailPoint::begun, false},
        {"in a failed commit", DatabaseOpFailPoint::commitFailed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(InstanceFile("FerndexMainDBv8.bin"));
        auto context = OpenedContext(20);
        ASSERT_TRUE(context->artStore.SetLength(0));
        TestDatabase reader(InstanceFile("FerndexMainDBv8.bin"));
        if (c.readerHoldsTheFile)
            reader.Exec("BEGIN; SELECT COUNT(*) FROM QuarnTable;");
        // Armed after the context is open, so the throw hits the operation under test and not the
        // work of opening the database.
        FailDatabaseOpForTesting(c.point);
        // Disarms however the round ends. The next batch below still runs before this, so the test
        // relies on a fail point that throws once and not again.
        const CallOnDestroy disarm([] { FailDatabaseOpForTesting(DatabaseOpFailPoint::none); });
        bool threw = false;

        try {
            // The begin runs in the constructor. If it throws there, C++ does not run op's
            // destructor, so the begin has to give back the lock and the transaction itself. A
            // throw from Commit does unwind through the destructor.
            DatabaseOp op(*context);
            XStr error;
            EXPECT_TRUE(ExecSQL(context->db,
                                u"INSERT INTO QuarnTable (iId, RootFolderID, FileCreateTime, FileWriteTime, "
                                u"PlayCount, FileName, FolderHash) VALUES (1, 1, 0, 0, 0, 'f', 0)",
                                error))
                << error.ToUtf8();
            EXPECT_TRUE(context->artStore.Write("art", 3, XFile::kEnd));
            (void)op.Commit();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // These three values are read after op is gone but before the reader commits and the next
        // batch runs, since that batch takes the lock and adds art of its own.
        const bool ownedAfter = WriteLockOwnedHere();
        const bool inTransactionAfter = IsInTransaction(context->db);
        const int64_t artAfter = context->artStore.GetSize();
        // Without this the reader's shared lock would block the next batch's commit as well.
        if (c.readerHoldsTheFile)
            reader.Exec("COMMIT;");
        const bool nextLanded = WriteBatch(*context, 2, "next art");

        EXPECT_TRUE(threw);
        EXPECT_FALSE(ownedAfter);
        EXPECT_FALSE(inTransactionAfter);
        EXPECT_EQ(0, artAfter) << "the failed batch's art is cut off";
        EXPECT_TRUE(nextLanded);
        EXPECT_FALSE(context->opOpen);
        EXPECT_FALSE(WriteLockOwnedHere());
        // A list of the ids and not a count: a leftover row 1 would give "1,2".
        EXPECT_EQ("2", reader.Value("SELECT group_concat(iId) FROM QuarnTable")) << "only the next batch landed";
    }
}

TUNDO_TEST_F(DatabaseOp, DatabaseOps, AWipeDropsEveryTableEmptiesTheArtDeletesTheCachesAndTellsTheServer)
{
    // The schema check is left out, so the wipe meets tables that the scanner did not create.
    auto context = MakeContext();
    ASSERT_TRUE(OpenMainDatabase(*context));
    {
        TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
        // The first table is named odd "name, with a quote inside, so dropping it works only if
        // the name is quoted properly. AUTOINCREMENT makes SQLite add its internal sqlite_sequence
        // table, which cannot be dropped.
        db.Exec("CREATE TABLE \"odd \"\"name\"(x); CREATE TABLE t_x(y INTEGER PRIMARY KEY AUTOINCREMENT);"
                "INSERT INTO t_x(y) VALUES (1);");
    }
    ASSERT_TRUE(context->artStore.Write("picture", 7, XFile::kEnd));
    WriteBytes(InstanceFile("TundoCacheData.bin"), "x");
    WriteBytes(InstanceFile("TundoCacheDatav2.bin"), "y");
    // The wipe also has to empty this in-memory map, or the context would still list tracks whose
    // rows are gone.
    context->existingTracks[5] = ExistingTrack{};

    const bool wiped = WipeDatabase(*context);

    EXPECT_TRUE(wiped);
    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    // A result of 0 means the name starts with sqlite_. Those internal tables may stay; any other
    // name left is a failure.
    for (const std::string& table : db.Tables())
        EXPECT_EQ(0u, table.rfind("sqlite_", 0)) << table << " was not dropped";
    EXPECT_EQ(0, context->artStore.GetSize());
    EXPECT_FALSE(fs::exists(InstanceFile("TundoCacheData.bin")));
    EXPECT_FALSE(fs::exists(InstanceFile("TundoCacheDatav2.bin")));
    EXPECT_TRUE(context->existingTracks.empty());
    const std::vector<ControlMessage> messages = listener_->Drain();
    // Exactly one message, so the server hears of the wipe once.
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ('r', messages[0].letter);
    EXPECT_EQ(0, messages[0].instance);
}

TUNDO_TEST_F(DatabaseOp, DatabaseOps, AWipeThatCannotBeWrittenKeepsTheArtAndTheCaches)
{
    auto context = OpenedContext(20);
    ASSERT_TRUE(context->artStore.Write("picture", 7, XFile::kEnd));
    WriteBytes(InstanceFile("TundoCacheDatav2.bin"), "y");
    TestDatabase reader(InstanceFile("FerndexMainDBv8.bin"));
    // The open read keeps the wipe from committing, and the 20 ms timeout lets it give up soon.
    reader.Exec("BEGIN; SELECT COUNT(*) FROM QuarnTable;");

    const bool wiped = WipeDatabase(*context);

    reader.Exec("COMMIT;");
    EXPECT_FALSE(wiped);
    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    // Looks the table up in SQLite's own catalogue, since the table has no rows and it is the
    // table itself that must have survived.
    EXPECT_EQ("1", db.Value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'QuarnTable'"));
    // Art, cache file and silence towards the server go together: these steps cannot be rolled
    // back, so they must not happen unless the dropped tables are committed.
    EXPECT_EQ(7, context->artStore.GetSize());
    EXPECT_TRUE(fs::exists(InstanceFile("TundoCacheDatav2.bin")));
    EXPECT_TRUE(listener_->Drain().empty());
}

} // namespace
