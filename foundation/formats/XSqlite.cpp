/*
 * Wraps SQLite connections, transactions and statements, and turns a list of field lines into the
 * column and table names of the media database. A connection is opened first, statements are then
 * prepared on it, bound in parameter order, stepped and read, and a reset readies them for another
 * run. Failures in executing, preparing and stepping are also reported to the failure watches
 * alive on the calling thread, so an outer caller can learn the first cause after inner code has
 * dropped it. The field code checks names and types before they can become SQL text, and refuses
 * lines whose names would collide.
 */
#include "foundation/formats/XSqlite.h"

#include "foundation/core/XStrList.h"
#include "foundation/core/XUtf8.h"
#include "foundation/formats/internal/SqliteGatheredJournal.h"
#include "foundation/threads/KTThread.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

XStr FromUtf8(const char* text)
{
    XStr out;
    // SQLite returns a null pointer for the text of a NULL column, which becomes the empty text
    // here.
    if (text)
        out.SetFromUtf8(text);
    return out;
}

// Extended result codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xff is 5, which is SQLITE_BUSY.
bool IsBusyCode(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Inserted text is not scanned again, so doubling a quote ends after one pass: "it's" becomes
// "it''s".
XStr ReplaceAll(std::u16string_view text, char16_t find, std::u16string_view with)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (c == find)
            out.append(with);
        else
            out.push_back(c);
    }
    return XStr(std::u16string_view(out));
}

// Only A to Z are folded, so accented letters that differ in case count as different. Folding
// keeps the length, which is why unequal sizes can be turned away first.
bool NamesEqualFolded(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y)
            return false;
    }
    return true;
}

// A name as SQLite compares names: its UTF-8 bytes with A to Z folded.
std::string FoldedSqlName(const XStr& name)
{
    std::string utf8 = name.ToUtf8();
    for (char& c : utf8) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return utf8;
}

// The names of the media database that no field may take: the fixed columns
// of the main table, the fixed tables (and the one SQLite adds for
// AUTOINCREMENT) and their indexes.
constexpr const char16_t* kFixedSchemaNames[] = {
    u"id", u"iId", u"RootFolderID", u"FileCreateTime", u"FileWriteTime", u"PlayCount", u"FileName",
    u"MainArtSizeCRC", u"QuickBrowseArtSizeCRC", u"ArtFileName", u"ArtFileWriteTime", u"FolderHash",
    u"QuarnTable", u"Art", u"UpStreamArt", u"FdxDBColumns", u"FdxConfig", u"sqlite_sequence",
    u"QuarnTable_iIdIDX", u"QuarnTable_FolderHashIDX", u"UpStreamArt_ElementIDX"};

// SQLite refuses a table of more than 2000 columns (its default limit); the
// main table has 12 of its own before the typed fields.
constexpr int kMaxTypedFields = 2000 - 12;

bool IsAsciiLetter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool IsAsciiDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// The time the current busy wait of this thread began; a wait starts over
// whenever SQLite calls the handler with count 0.
thread_local std::chrono::steady_clock::time_point busyWaitStart;

// SQLite calls this while a lock is held elsewhere: 0 makes it give up with a busy result, 1 makes
// it try again. The argument is not an address but the timeout in milliseconds itself. The limit
// goes by the clock rather than by the number of calls, and with a timeout of 0 the first call
// already gives up.
int AbortableBusyHandler(void* argument, int count)
{
    const auto timeout = std::chrono::milliseconds(reinterpret_cast<intptr_t>(argument));
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        busyWaitStart = now;
    if (now - busyWaitStart >= timeout)
        return 0;
    // No exception may leave this callback: SQLite's C code is below it.
    try {
        // An abort request surfaces as an exception here or in the wait below; the handler turns
        // it into 0, so the SQL call ends as busy and the caller has to look for the abort itself.
        KT::checkAbort();
        KT::waitAny({}, 0.01);
    } catch (...) {
        return 0;
    }
    return 1;
}

} // namespace

XSqlDatabase& XSqlDatabase::operator=(XSqlDatabase&& other) noexcept
{
    // Without this test a self-assignment would close the connection and lose it. Clearing the
    // other handle leaves one owner, so the connection is not closed twice.
    if (this != &other) {
        Close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

void XSqlDatabase::Close()
{
    if (db_) {
        // close_v2 defers the close until statements still alive are finalized.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

namespace {

// SQLite counts every allocation in process-wide statistics behind one
// mutex unless told not to; nothing here reads them, and connections used
// on several threads at once then queue on that mutex for every row. Set
// once before the first connection opens (a library that initialized
// SQLite earlier keeps the default).
void ConfigureSqliteOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        (void)sqlite3_initialize();
    });
}

} // namespace

// Returns an SQLite result code. A database that is already open gives SQLITE_OK at once, and
// path, mode, timeout and journal are then not looked at; close it first to open another file.
int OpenDatabase(XSqlDatabase& db, const XStr& path, int busyTimeoutMs, XSqlOpen mode, XSqlJournal journal)
{
    if (db.IsOpen())
        return SQLITE_OK;
    ConfigureSqliteOnce();
    sqlite3* handle = nullptr;
    const std::string utf8 = path.ToUtf8();
    const int flags = mode == XSqlOpen::ReadOnly
                          ? SQLITE_OPEN_READONLY
                          : SQLITE_OPEN_READWRITE | (mode == XSqlOpen::CreateWhenMissing ? SQLITE_OPEN_CREATE : 0);
    // Without the gathering VFS the journal is written as by default.
    const char* vfs = journal == XSqlJournal::Gathered ? GatheredJournalVfsName() : nullptr;
    const int rc = sqlite3_open_v2(utf8.c_str(), &handle, flags, vfs);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, and that handle has to be closed
        // too.
        if (handle)
            sqlite3_close_v2(handle);
        return rc;
    }
    db.db_ = handle;
    // With a timeout of 0 no busy handler is installed, so a locked file is reported at once
    // instead of waited for.
    if (busyTimeoutMs > 0)
        sqlite3_busy_timeout(handle, busyTimeoutMs);
    // This setting belongs to the connection and is not stored in the file, so it has to be made
    // at every open. Its failure does not fail the open.
    ExecSQLIgnoreText(db, u"PRAGMA synchronous = 0");
    return SQLITE_OK;
}

void CloseDatabase(XSqlDatabase& db)
{
    db.Close();
}

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, including a
// rollback it makes on its own after some errors.
bool IsInTransaction(const XSqlDatabase& db)
{
    return db.IsOpen() && sqlite3_get_autocommit(db.Get()) == 0;
}

// BEGIN fails inside a transaction, so one left open by earlier code is rolled back first and its
// unsaved changes are lost; rolledBackLeftOver_ records that. When BEGIN fails, open_ stays false
// and End has nothing to do.
XSqlReadTransaction::XSqlReadTransaction(XSqlDatabase& db) : db_(db)
{
    if (IsInTransaction(db_)) {
        rolledBackLeftOver_ = true;
        (void)ExecSQLIgnoreText(db_, u"ROLLBACK;");
    }
    open_ = ExecSQLIgnoreText(db_, u"BEGIN;");
}

void XSqlReadTransaction::End()
{
    if (!open_)
        return;
    // Cleared before the COMMIT so that a second End does nothing. A COMMIT that fails, for
    // example as busy, can leave the transaction open, hence the ROLLBACK after it.
    open_ = false;
    if (!ExecSQLIgnoreText(db_, u"COMMIT;"))
        (void)ExecSQLIgnoreText(db_, u"ROLLBACK;");
}

// Not the same as IsInTransaction: a plain BEGIN takes no lock until the first read or write, so
// this is still false right after it. The null schema name asks for the highest state among all
// databases attached to the connection.
bool HoldsReadLock(const XSqlDatabase& db)
{
    return db.IsOpen() && sqlite3_txn_state(db.Get(), nullptr) != SQLITE_TXN_NONE;
}

// A connection has room for one commit hook and one rollback hook, so a second guard on the same
// connection would replace this one, and its end would remove the hooks altogether. SQLite keeps
// the address of this guard until the destructor clears it.
XSqlTransactionGuard::XSqlTransactionGuard(XSqlDatabase& db)
    : db_(db.Get())
{
    if (db_) {
        sqlite3_commit_hook(db_, &XSqlTransactionGuard::RefuseCommit, this);
        sqlite3_rollback_hook(db_, &XSqlTransactionGuard::NoteRollback, this);
    }
}

XSqlTransactionGuard::~XSqlTransactionGuard()
{
    if (db_) {
        sqlite3_commit_hook(db_, nullptr, nullptr);
        sqlite3_rollback_hook(db_, nullptr, nullptr);
    }
}

int XSqlTransactionGuard::RefuseCommit(void*)
{
    // Non-zero turns the commit into a rollback.
    return 1;
}

// Runs for an explicit ROLLBACK and also for the rollback that RefuseCommit causes.
void XSqlTransactionGuard::NoteRollback(void* guard)
{
    static_cast<XSqlTransactionGuard*>(guard)->rolledBack_ = true;
}

namespace {

// The innermost failure watch alive on this thread; null when none.
thread_local XSqlFailureWatch* innermostWatch = nullptr;

} // namespace

// Has to run directly after the failing call, because the next SQLite call on the connection can
// replace its code and message. Nothing is recorded when no watch is alive on this thread.
void XSqlFailureWatch::Note(sqlite3* db)
{
    if (!innermostWatch || !db)
        return;
    XSqlFailure failure;
    failure.Code = sqlite3_extended_errcode(db);
    failure.Message = FromUtf8(sqlite3_errmsg(db));
    failure.Connection = db;
    failure.InTransaction = sqlite3_get_autocommit(db) == 0;
    // A failure SQLite does not code (none is) still counts as one.
    if (failure.Code == SQLITE_OK)
        failure.Code = SQLITE_ERROR;
    // Each enclosing watch gets the failure too, but one that already holds a failure keeps it, so
    // follow-up errors such as a failed ROLLBACK do not hide the cause.
    for (XSqlFailureWatch* watch = innermostWatch; watch; watch = watch->outer_) {
        if (!watch->first_.Failed())
            watch->first_ = failure;
    }
}

// Watches form a chain through outer_, with the newest at its head. They must end in reverse order
// of their creation and on the same thread, as local variables do, or the head would point to a
// watch that is gone.
XSqlFailureWatch::XSqlFailureWatch() : outer_(innermostWatch)
{
    innermostWatch = this;
}

XSqlFailureWatch::~XSqlFailureWatch()
{
    innermostWatch = outer_;
}

// For a result code without a connection to ask: the message is SQLite's general text for the
// code. SQLITE_OK is turned into SQLITE_ERROR, so what is built here counts as a failure.
XSqlFailure XSqlFailure::OfResult(int code)
{
    XSqlFailure failure;
    failure.Code = code == SQLITE_OK ? SQLITE_ERROR : code;
    failure.Message = FromUtf8(sqlite3_errstr(failure.Code));
    return failure;
}

// The cases compare the primary code and so cover their extended forms, such as each kind of I/O
// error. Read-only errors count only in the one form that says the file was moved, which is why
// the default compares the full code.
bool XSqlFailure::FreshConnectionMayCure() const
{
    switch (Code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_SCHEMA:
        return true;
    default:
        return Code == SQLITE_READONLY_DBMOVED;
    }
}

XStr XSqlFailure::Describe() const
{
    if (!Failed())
        return XStr(u"no SQLite error");
    return XStr::Formatted(u"SQLite error %d (%s)", Code, Message);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE to finish on this connection; a SELECT
// run since then leaves the number as it was.
int64_t GetChangedRowCount(XSqlDatabase& db)
{
    return db.IsOpen() ? sqlite3_changes64(db.Get()) : 0;
}

XStr GetLastErrorText(XSqlDatabase& db)
{
    if (!db.IsOpen())
        return XStr(u"database not open");
    return FromUtf8(sqlite3_errmsg(db.Get()));
}

int64_t GetLastInsertRowId(XSqlDatabase& db)
{
    return db.IsOpen() ? sqlite3_last_insert_rowid(db.Get()) : 0;
}

// Runs every statement in the text in turn and stops at the first that fails; the earlier ones
// keep their effect unless a surrounding transaction is rolled back. Result rows are dropped.
bool ExecSQL(XSqlDatabase& db, const XStr& sql, XStr& errorText)
{
    errorText = u"";
    if (!db.IsOpen()) {
        errorText = u"database not open";
        return false;
    }
    char* message = nullptr;
    const std::string utf8 = sql.ToUtf8();
    const int rc = sqlite3_exec(db.Get(), utf8.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return true;
    XSqlFailureWatch::Note(db.Get());
    // SQLite may fail without supplying a message, and the general text for the code then stands
    // in. The message is SQLite's memory, so it is copied before it is freed.
    errorText = FromUtf8(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return false;
}

bool ExecSQLIgnoreText(XSqlDatabase& db, const XStr& sql)
{
    XStr ignored;
    return ExecSQL(db, sql, ignored);
}

XSqlStatement::~XSqlStatement()
{
    Finalize();
}

void XSqlStatement::Finalize()
{
    if (statement_) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

// Reusing a holder drops its old statement and starts binding at the first parameter again. Only
// the first statement in the text is compiled; whatever follows it is ignored.
bool XSqlStatement::Prepare(XSqlStatement& holder, const XStr& sql, XSqlDatabase& db)
{
    holder.Finalize();
    holder.bindCounter_ = 0;
    if (!db.IsOpen()) {
        holder.lastResult_ = SQLITE_MISUSE;
        return false;
    }
    const std::string utf8 = sql.ToUtf8();
    holder.lastResult_ = sqlite3_prepare_v2(db.Get(), utf8.c_str(), -1, &holder.statement_, nullptr);
    if (holder.lastResult_ != SQLITE_OK) {
        XSqlFailureWatch::Note(db.Get());
        holder.Finalize();
        return false;
    }
    return true;
}

// False means either the end of the rows or a failure; IsDone tells them apart. Without a
// statement the result is SQLITE_MISUSE.
bool XSqlStatement::Step()
{
    if (!statement_) {
        lastResult_ = SQLITE_MISUSE;
        return false;
    }
    lastResult_ = sqlite3_step(statement_);
    if (lastResult_ != SQLITE_ROW && lastResult_ != SQLITE_DONE)
        XSqlFailureWatch::Note(sqlite3_db_handle(statement_));
    return lastResult_ == SQLITE_ROW;
}

bool XSqlStatement::IsDone() const
{
    return lastResult_ == SQLITE_DONE;
}

bool XSqlStatement::BindText(const XStr& text)
{
    return BindText(text.View());
}

bool XSqlStatement::BindText(std::u16string_view text)
{
    // SQLite numbers parameters from 1, so the counter goes up before use: the first bind after
    // Prepare or Reset fills parameter 1, the second parameter 2. It advances even when the bind
    // fails, so later values keep their places.
    ++bindCounter_;
    if (!statement_)
        return false;
    const std::string utf8 = Utf16ToUtf8(text);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is gone when this
    // returns.
    return sqlite3_bind_text(statement_, bindCounter_, utf8.data(), static_cast<int>(utf8.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

bool XSqlStatement::BindInt64(int64_t value)
{
    ++bindCounter_;
    if (!statement_)
        return false;
    return sqlite3_bind_int64(statement_, bindCounter_, value) == SQLITE_OK;
}

void XSqlStatement::Reset()
{
    bindCounter_ = 0;
    if (!statement_)
        return;
    // Resetting alone keeps the bound values; without clearing them, a parameter not bound for the
    // next run would silently reuse the last one.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

// The text is copied because SQLite's pointer ends with the next step, reset or finalize. NULL and
// empty text both come back empty; ColumnIsNull tells them apart.
XStr XSqlStatement::ColumnText(int column)
{
    if (!statement_ || column < 0)
        return XStr();
    return FromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement_, column)));
}

// Keeps the lower 32 bits of a larger value: 4294967297 reads as 1. Use ColumnInt64 where that can
// happen.
int32_t XSqlStatement::ColumnInt(int column)
{
    return statement_ ? sqlite3_column_int(statement_, column) : 0;
}

int64_t XSqlStatement::ColumnInt64(int column)
{
    return statement_ ? sqlite3_column_int64(statement_, column) : 0;
}

bool XSqlStatement::ColumnIsNull(int column)
{
    return !statement_ || sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

int XSqlStatement::ColumnCount() const
{
    return statement_ ? sqlite3_column_count(statement_) : 0;
}

XStr XSqlStatement::ColumnName(int column) const
{
    if (!statement_ || column < 0 || column >= sqlite3_column_count(statement_))
        return XStr();
    return FromUtf8(sqlite3_column_name(statement_, column));
}

// Statements are found by their exact SQL text. A hit is reset, so asking for the same text again
// while still stepping through its rows ends that reading. The cache owns the statement; the
// pointer survives later additions because each statement has its own allocation. A failed Prepare
// is not stored and is tried again next time.
XSqlStatement* XSqlStatementCache::Get(std::u16string_view sql)
{
    const auto found = statements_.find(sql);
    if (found != statements_.end()) {
        found->second->Reset();
        return found->second.get();
    }
    auto statement = std::make_unique<XSqlStatement>();
    if (!XSqlStatement::Prepare(*statement, XStr(sql), db_))
        return nullptr;
    XSqlStatement* ready = statement.get();
    statements_.emplace(std::u16string(sql), std::move(statement));
    return ready;
}

// Reads the first column of the first row, whatever columnName says. "_noresults_" stands for no
// row as well as for a failed step, so callers that care must look at GetLastResult.
XStr QueryValue(XSqlStatement& statement, const char16_t* columnName)
{
    (void)columnName;
    if (!statement.Step())
        return XStr(u"_noresults_");
    return statement.ColumnText(0);
}

// False means signs of damage. A file that cannot be opened for a reason other than corruption
// passes, as does one that is locked.
bool CheckDatabase(const XStr& path)
{
    XSqlDatabase db;
    const int rc = OpenDatabase(db, path, 0);
    if ((rc & 0xff) == SQLITE_CORRUPT)
        return false;
    if (rc != SQLITE_OK)
        return true;
    XSqlStatement check;
    if (!XSqlStatement::Prepare(check, u"PRAGMA quick_check", db)) {
        // Another process holding the file locked is no sign of damage; the
        // caller would otherwise set a healthy database aside.
        return IsBusyCode(check.GetLastResult());
    }
    const XStr answer = QueryValue(check, u"quick_check");
    // Must come before the comparison: a step that met a lock gives "_noresults_", which would
    // otherwise be taken for damage.
    if (IsBusyCode(check.GetLastResult()))
        return true;
    return answer.Equals(u"ok");
}

XStr EscapeSqlQuotes(const XStr& text)
{
    return ReplaceAll(text.View(), u'\'', u"''");
}

XStr JoinWithCommas(const XStrList& list)
{
    std::u16string out;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        if (i > 0)
            out.append(u", ");
        out.append(list.At(i).View());
    }
    return XStr(std::u16string_view(out));
}

// 'album artist' gives "album_s_artist".
XStr FieldNameToSql(const XStr& name)
{
    return ReplaceAll(name.View(), u' ', u"_s_");
}

// Kind 0 names the table of values and kind 1 the link table. Only the values are shared:
// 'composer' gives "t_artist" for kind 0 but "t_composer_to_quarn" for kind 1. The comparison is
// exact, so 'Composer' gives "t_Composer".
XStr TableNameForField(const XStr& name, int kind)
{
    std::u16string table = u"t_";
    table.append(FieldNameToSql(name).View());
    if (kind == 1) {
        table.append(u"_to_quarn");
    } else if (kind == 0) {
        // Album artist and composer share the artist value table.
        if (table == u"t_album_s_artist" || table == u"t_composer")
            table = u"t_artist";
    }
    return XStr(std::u16string_view(table));
}

// A quote inside the name is doubled so that it cannot end the identifier: a"b becomes "a""b".
XStr QuoteSqlIdentifier(const XStr& name)
{
    std::u16string out = u"\"";
    out.append(ReplaceAll(name.View(), u'"', u"\"\"").View());
    out.push_back(u'"');
    return XStr(std::u16string_view(out));
}

bool IsValidDbFieldName(const XStr& name)
{
    if (name.IsEmpty())
        return false;
    for (char16_t c : name.View()) {
        if (c < 0x20 || c == 0x7f || c == u'"' || c == u'\'' || c == u';' || c == u'`' || c == u'[' ||
            c == u']')
            return false;
    }
    return true;
}

// Accepts any number of words, then optionally one or two signed numbers in parentheses:
// "DECIMAL(10,2)" passes, "(10)" lacks a word, and "TEXT UNIQUE" fails because UNIQUE is an SQLite
// keyword. Empty or blank text passes too.
bool IsValidDbFieldType(const XStr& type)
{
    const std::u16string_view text = type.View();
    size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < text.size() && text[i] == u' ')
            ++i;
    };
    const auto signedNumber = [&] {
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
            ++i;
        const size_t digits = i;
        while (i < text.size() && IsAsciiDigit(text[i]))
            ++i;
        // A length or precision, never a number SQLite would have to round.
        return i > digits && i - digits <= 9;
    };

    skipBlanks();
    bool anyWord = false;
    while (i < text.size() && (IsAsciiLetter(text[i]) || text[i] == u'_')) {
        std::string word;
        while (i < text.size() && (IsAsciiLetter(text[i]) || IsAsciiDigit(text[i]) || text[i] == u'_'))
            word.push_back(static_cast<char>(text[i++]));
        // A keyword ends the type and starts a constraint or other SQL.
        if (sqlite3_keyword_check(word.data(), static_cast<int>(word.size())))
            return false;
        anyWord = true;
        skipBlanks();
    }
    if (i < text.size() && text[i] == u'(') {
        if (!anyWord)
            return false;
        ++i;
        skipBlanks();
        if (!signedNumber())
            return false;
        skipBlanks();
        if (i < text.size() && text[i] == u',') {
            ++i;
            skipBlanks();
            if (!signedNumber())
                return false;
            skipBlanks();
        }
        if (i >= text.size() || text[i] != u')')
            return false;
        ++i;
        skipBlanks();
    }
    // Anything left over, such as text after the closing parenthesis or a character that fits no
    // part, makes the type invalid.
    return i == text.size();
}

void SetAbortableBusyTimeout(XSqlDatabase& db, int timeoutMs)
{
    if (!db.IsOpen())
        return;
    // A connection has one busy handler, so this replaces the timeout set by OpenDatabase. The
    // number travels inside the pointer, so no memory has to outlive the call.
    sqlite3_busy_handler(db.Get(), AbortableBusyHandler,
                         reinterpret_cast<void*>(static_cast<intptr_t>(timeoutMs < 0 ? 0 : timeoutMs)));
}

// Puts the derived names back to their plain state; Load therefore fills in browse and the table
// names after AddField, not before.
void XDbField::Set(const XStr& newName, const XStr& newType)
{
    name.Set(newName.GetText());
    type.Set(newType.GetText());
    browse = false;
    tableName = u"";
    linkTableName = u"";
    sqlName = FieldNameToSql(newName);
}

XDbFieldList::XDbFieldList()
{
    // Find returns this entry when nothing matches, so its callers get a reference in every case.
    blank_.Set(XStr(u"(blank)"), XStr(u"BLANK"));
}

// Each field has its own allocation, so the returned reference stays good while more fields are
// added, until DeleteFields or the next Load.
XDbField& XDbFieldList::AddField(const XStr& name, const XStr& type)
{
    fields_.push_back(std::make_unique<XDbField>());
    current_ = fields_.back().get();
    current_->Set(name, type);
    return *current_;
}

// Replaces the whole list. A line is "name,type" for a typed column or just "name" for a browse
// field, whose values live in a table of their own or a shared one. Returns the number of refused
// lines; the others are still loaded, in their order.
int XDbFieldList::Load(const XStrList& lines, bool withFixedColumns, XStrList* refusedLines)
{
    DeleteFields();
    if (withFixedColumns) {
        static constexpr const char16_t* kFixed[][2] = {{u"id", u"INTEGER"},
                                                        {u"iId", u"INTEGER"},
                                                        {u"FileName", u"TEXT"},
                                                        {u"MainArtSizeCRC", u"INTEGER"},
                                                        {u"QuickBrowseArtSizeCRC", u"INTEGER"}};
        for (const auto& fixed : kFixed)
            AddField(XStr(fixed[0]), XStr(fixed[1]));
    }
    // Holds, in folded form, each name the schema already uses. The fixed names are entered even
    // when the fixed columns are not wanted, so a line "id,INTEGER" is refused either way.
    std::set<std::string> taken;
    for (const char16_t* fixed : kFixedSchemaNames)
        taken.insert(FoldedSqlName(XStr(fixed)));
    int typedFields = 0;
    int refused = 0;
    const auto refuse = [&](const XStr& line) {
        ++refused;
        if (refusedLines)
            refusedLines->Add(line.GetText());
    };
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        const std::u16string_view line = lines.At(i).View();
        // Split at the first comma only, so "price,DECIMAL(10,2)" keeps "DECIMAL(10,2)" as its
        // type.
        const size_t comma = line.find(u',');
        const XStr name(line.substr(0, comma));
        const XStr type(comma == std::u16string_view::npos ? std::u16string_view() : line.substr(comma + 1));
        // The names become SQL identifiers and the types SQL text of the
        // schema; a line that could change what that SQL does is left out.
        if (!IsValidDbFieldName(name) || !IsValidDbFieldType(type)) {
            refuse(lines.At(i));
            continue;
        }
        const bool browse = type.IsEmpty();
        // Every name this field would give the database: a second table,
        // index or column of one name would make its creation fail.
        XStr sqlName = FieldNameToSql(name);
        std::vector<XStr> names;
        XStr tableName;
        XStr linkTableName;
        // For 'composer' the names are "t_composer" as sqlName, "t_artist" as tableName and
        // "t_composer_to_quarn" as linkTableName. For 'artist' sqlName and tableName are both
        // "t_artist".
        if (browse) {
            std::u16string sql = u"t_";
            sql.append(sqlName.View());
            sqlName = XStr(std::u16string_view(sql));
            tableName = TableNameForField(name, 0);
            linkTableName = TableNameForField(name, 1);
            names.push_back(sqlName);
            // The index on the values belongs to the field that owns the table; a field sharing
            // "t_artist" must not claim it as well.
            if (tableName == sqlName)
                names.push_back(tableName + u"_StoredValueIDX");
            names.push_back(linkTableName);
            names.push_back(linkTableName + u"_idIDX");
            names.push_back(linkTableName + u"_t_idIDX");
        } else {
            // Browse fields do not count towards this limit of 1988.
            if (typedFields >= kMaxTypedFields) {
                refuse(lines.At(i));
                continue;
            }
            names.push_back(sqlName);
        }
        // All names are tested before one is entered, so a refused line reserves nothing. 'a
        // b,TEXT' followed by 'A_s_B,TEXT' is refused, as both fold to "a_s_b".
        bool repeats = false;
        for (const XStr& n : names)
            repeats = repeats || taken.count(FoldedSqlName(n)) > 0;
        if (repeats) {
            refuse(lines.At(i));
            continue;
        }
        for (const XStr& n : names)
            taken.insert(FoldedSqlName(n));

        XDbField& field = AddField(name, type);
        field.browse = browse;
        field.sqlName = sqlName;
        if (browse) {
            field.linkTableName = linkTableName;
            field.tableName = tableName;
            field.ownsTable = tableName == sqlName;
        } else {
            ++typedFields;
            field.ownsTable = false;
        }
    }
    return refused;
}

// Writes the fields in the line form that Load reads, joined by ';', as in "artist;title,TEXT".
// Fixed columns are included when they were loaded.
XStr XDbFieldList::GetColumnsText() const
{
    std::u16string text;
    for (const auto& field : fields_) {
        if (!text.empty())
            text.push_back(u';');
        text.append(field->name.View());
        if (!field->browse) {
            text.push_back(u',');
            text.append(field->type.View());
        }
    }
    return XStr(std::u16string_view(text));
}

// Compares the name as written in the field line, not sqlName, and the first match wins. A null or
// unknown name gives the "(blank)" entry.
const XDbField& XDbFieldList::Find(const char16_t* name) const
{
    if (!name)
        return blank_;
    for (const auto& field : fields_) {
        if (NamesEqualFolded(field->name.View(), name))
            return *field;
    }
    return blank_;
}

void XDbFieldList::DeleteFields()
{
    fields_.clear();
    fields_.shrink_to_fit();
    // It pointed into the fields just freed.
    current_ = nullptr;
}

const XDbField* XDbFieldList::At(int64_t index) const
{
    if (index < 0 || index >= GetCount())
        return nullptr;
    return fields_[static_cast<size_t>(index)].get();
}

void GetDefaultDatabaseFields(XStrList& list)
{
    // In the line form of Load: entries without a comma become browse fields, the others typed
    // columns.
    static constexpr const char16_t* kDefaults[] = {
        u"artist",          u"album artist",      u"album",
        u"genre",           u"composer",          u"conductor",
        u"title,TEXT",      u"year,INTEGER",      u"track,TEXT",
        u"disc,TEXT",       u"type,TEXT",         u"rating,INTEGER",
        u"compilation,INTEGER", u"bits,INTEGER",  u"channels,INTEGER",
        u"frequency,INTEGER", u"bitrate,INTEGER", u"lengthms,INTEGER",
        u"size,INTEGER",    u"work",              u"movement name,TEXT",
        u"movement number,INTEGER", u"style"};
    list.Clear();
    for (const char16_t* line : kDefaults)
        list.Add(line, 0);
}
