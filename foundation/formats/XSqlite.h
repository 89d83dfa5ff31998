#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class XStrList;

// Whether an open may create a missing database file, and whether it may
// write (ReadOnly: an existing file, for reading only).
enum class XSqlOpen { CreateWhenMissing, ExistingOnly, ReadOnly };
// How the connection's rollback journals are written: each write as SQLite
// makes it, or gathered in memory and written in large pieces, always before
// the database file is written
// (foundation/formats/internal/SqliteGatheredJournal.h), for a connection
// that writes large transactions.
enum class XSqlJournal { WrittenThrough, Gathered };

// The owner of one SQLite connection; closes it (sqlite3_close_v2) when it
// ends. Empty (null) while closed.
class XSqlDatabase {
public:
    XSqlDatabase() = default;
    XSqlDatabase(const XSqlDatabase&) = delete;
    XSqlDatabase& operator=(const XSqlDatabase&) = delete;
    XSqlDatabase(XSqlDatabase&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    XSqlDatabase& operator=(XSqlDatabase&& other) noexcept;
    ~XSqlDatabase() { Close(); }

    sqlite3* Get() const { return db_; }
    bool IsOpen() const { return db_ != nullptr; }
    void Close();

private:
    friend int OpenDatabase(XSqlDatabase& db, const XStr& path, int busyTimeoutMs, XSqlOpen mode,
                            XSqlJournal journal);
    sqlite3* db_ = nullptr;
};

// Opens the database file read-write (creating it when missing, unless mode
// says ExistingOnly; ReadOnly opens an existing file for reading) and
// returns an SQLite result code: 0 on success, or when the handle already
// holds a connection. A busy timeout above 0 is set;
// "PRAGMA synchronous = 0" runs. On failure the handle stays closed.
[[nodiscard]] int OpenDatabase(XSqlDatabase& db, const XStr& path, int busyTimeoutMs,
                               XSqlOpen mode = XSqlOpen::CreateWhenMissing,
                               XSqlJournal journal = XSqlJournal::WrittenThrough);
void CloseDatabase(XSqlDatabase& db);

// True while the connection has a transaction open (it is not in autocommit
// mode); false when closed.
bool IsInTransaction(const XSqlDatabase& db);
// True while the connection holds a read lock (or more) on its database: a
// read transaction begun by a read, whether in a transaction the caller began
// or in a statement stepped and not yet reset. A writer's commit waits for
// every such lock to end. False when closed, and after a BEGIN that has not
// read yet.
bool HoldsReadLock(const XSqlDatabase& db);

// One read transaction for a scope, ended on every way out of it, an
// exception's too: "BEGIN;" when it is made, "COMMIT;" (or, when that
// fails, "ROLLBACK;") when it ends, so that no read lock outlives the code
// that took it. A transaction the connection is still in when it begins,
// left open by code that did not end it, is rolled back first: reading inside
// it would read that transaction's old snapshot and keep its lock.
// Must end before its connection closes.
class XSqlReadTransaction {
public:
    explicit XSqlReadTransaction(XSqlDatabase& db);
    ~XSqlReadTransaction() { End(); }
    XSqlReadTransaction(const XSqlReadTransaction&) = delete;
    XSqlReadTransaction& operator=(const XSqlReadTransaction&) = delete;

    // Whether "BEGIN;" succeeded (the reads are then one snapshot).
    bool IsOpen() const { return open_; }
    // Whether a transaction left open was rolled back at the begin.
    bool RolledBackLeftOver() const { return rolledBackLeftOver_; }
    // Ends the transaction now; nothing when it is not open.
    void End();

private:
    XSqlDatabase& db_;
    bool open_ = false;
    bool rolledBackLeftOver_ = false;
};

// Keeps the statements of a transaction the caller has begun inside it.
// A statement failing with SQLITE_FULL, SQLITE_IOERR or SQLITE_NOMEM may make
// SQLite roll the whole transaction back on its own; the connection is then
// in autocommit mode, and every later statement of the caller's batch would
// be committed by itself, half a batch landing. While the guard lives, every
// commit is refused (such a statement fails with SQLITE_CONSTRAINT_COMMITHOOK)
// and WasRolledBack tells that the transaction is gone. The caller ends the
// guard before its own COMMIT or ROLLBACK, and before the connection closes.
// One guard per connection at a time.
class XSqlTransactionGuard {
public:
    explicit XSqlTransactionGuard(XSqlDatabase& db);
    ~XSqlTransactionGuard();
    XSqlTransactionGuard(const XSqlTransactionGuard&) = delete;
    XSqlTransactionGuard& operator=(const XSqlTransactionGuard&) = delete;

    // Whether SQLite rolled the transaction back since the guard began.
    bool WasRolledBack() const { return rolledBack_; }

private:
    static int RefuseCommit(void* guard);
    static void NoteRollback(void* guard);

    sqlite3* db_;
    bool rolledBack_ = false;
};

// SQLite's message for the last failed call on the connection ("database not
// open" while closed).
XStr GetLastErrorText(XSqlDatabase& db);

// The rows the connection's last finished INSERT, UPDATE or DELETE changed
// (0 when closed).
int64_t GetChangedRowCount(XSqlDatabase& db);

// A call that failed on a connection, as SQLite told it.
struct XSqlFailure {
    // SQLite's extended result code (SQLITE_READONLY_DBMOVED, not only
    // SQLITE_READONLY); 0 when nothing failed.
    int Code = 0;
    XStr Message;
    // The connection it failed on; not owned, and only compared.
    const sqlite3* Connection = nullptr;
    // The connection was still inside a transaction right after it failed
    // (SQLite ends one itself after some failures).
    bool InTransaction = false;

    bool Failed() const { return Code != 0; }
    // The failure of a call that gave code and has no connection to ask
    // (an open that failed): SQLite's text for the code.
    static XSqlFailure OfResult(int code);
    // Whether a connection opened afresh on the file may not meet it again:
    // a corrupt or unreadable page, a file that is no database, an I/O
    // error, a file that could not be opened, a changed schema, or the file
    // renamed over or deleted under the connection. (Not a busy or locked
    // file, a full disk, a refused statement or memory that ran out.)
    bool FreshConnectionMayCure() const;
    // "SQLite error 11 (database disk image is malformed)"; "no SQLite error"
    // when nothing failed.
    XStr Describe() const;
};

// Collects, while it lives, the first failure of a statement's Prepare or
// Step, or of ExecSQL, made on its thread: what a caller that learns only
// that a read failed, somewhere below it, reports. Watches nest; each one
// alive on the thread collects the first failure made while it lives.
// Lives on the stack of the thread it watches.
class XSqlFailureWatch {
public:
    XSqlFailureWatch();
    ~XSqlFailureWatch();
    XSqlFailureWatch(const XSqlFailureWatch&) = delete;
    XSqlFailureWatch& operator=(const XSqlFailureWatch&) = delete;

    // The first failure since the watch began (or since Forget).
    const XSqlFailure& First() const { return first_; }
    void Forget() { first_ = XSqlFailure(); }

    // Hands a call that just failed on db to every watch alive on this
    // thread (nothing when none is); the calls above use it.
    static void Note(sqlite3* db);

private:
    XSqlFailure first_;
    XSqlFailureWatch* outer_;
};

// The row id of the last row the connection inserted; 0 when none (or closed).
int64_t GetLastInsertRowId(XSqlDatabase& db);

// Runs SQL text; on failure errorText receives SQLite's message.
[[nodiscard]] bool ExecSQL(XSqlDatabase& db, const XStr& sql, XStr& errorText);
bool ExecSQLIgnoreText(XSqlDatabase& db, const XStr& sql);

// One prepared statement, finalized when it ends. Values are bound, in order,
// with BindText; parameters are numbered from 1.
class XSqlStatement {
public:
    XSqlStatement() = default;
    XSqlStatement(const XSqlStatement&) = delete;
    XSqlStatement& operator=(const XSqlStatement&) = delete;
    ~XSqlStatement();

    // Compiles the SQL on the connection into the holder; true on SQLITE_OK.
    [[nodiscard]] static bool Prepare(XSqlStatement& holder, const XStr& sql, XSqlDatabase& db);

    bool IsEmpty() const { return statement_ == nullptr; }
    // True only when a row is ready.
    [[nodiscard]] bool Step();
    // Binds the next parameter (the bind counter plus 1); true on SQLITE_OK.
    bool BindText(const XStr& text);
    bool BindText(std::u16string_view text);
    bool BindInt64(int64_t value);
    // Makes the statement ready to run again with new values: resets it,
    // clears every binding and starts the bind counter over.
    void Reset();
    // The text of a column; empty for a negative column number.
    XStr ColumnText(int column);
    int32_t ColumnInt(int column);
    int64_t ColumnInt64(int column);
    // True when the column of the current row holds NULL (or there is no
    // statement).
    bool ColumnIsNull(int column);
    // The number of columns of the statement's result (0 for an empty holder).
    int ColumnCount() const;
    // The name of a result column as the database reports it (UTF-8 read);
    // empty for a column that does not exist.
    XStr ColumnName(int column) const;
    // The SQLite result code of the last Prepare or Step.
    int GetLastResult() const { return lastResult_; }
    // True when the last Step ran the statement to its end (SQLITE_DONE).
    bool IsDone() const;

private:
    void Finalize();

    sqlite3_stmt* statement_ = nullptr;
    int32_t bindCounter_ = 0;
    int lastResult_ = 0;
};

// The prepared statements of one connection kept for reuse by their SQL
// text, for work that runs the same few statements many times: the first Get
// of a text prepares it, every Get resets it (bindings cleared, bind counter
// back to 0). Must end before its connection closes.
class XSqlStatementCache {
public:
    explicit XSqlStatementCache(XSqlDatabase& db) : db_(db) {}
    XSqlStatementCache(const XSqlStatementCache&) = delete;
    XSqlStatementCache& operator=(const XSqlStatementCache&) = delete;

    // The statement of sql, ready to be bound; null when it does not prepare
    // (tried again at the next Get).
    XSqlStatement* Get(std::u16string_view sql);
    XSqlStatement* Get(const XStr& sql) { return Get(sql.View()); }
    XSqlStatement* Get(const char16_t* sql) { return Get(std::u16string_view(sql)); }

private:
    // Looks texts up without making a string of them.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
    };

    XSqlDatabase& db_;
    std::unordered_map<std::u16string, std::unique_ptr<XSqlStatement>, TextHash, std::equal_to<>> statements_;
};

// Steps the statement once and returns the first column of the row as text;
// "_noresults_" when no row is ready or the holder is empty. columnName is not
// used to pick the column.
XStr QueryValue(XSqlStatement& statement, const char16_t* columnName);

// False only when the file is damaged: it opens as corrupt, or it opens and
// "PRAGMA quick_check" does not answer "ok". A file that cannot be opened or
// checked because it is locked or busy, or whose folder is missing, is not
// called damaged.
[[nodiscard]] bool CheckDatabase(const XStr& path);

// The text with every "'" doubled, for a quoted SQL literal.
XStr EscapeSqlQuotes(const XStr& text);
// The items in order, separated by ", ".
XStr JoinWithCommas(const XStrList& list);
// The name with every space replaced by "_s_".
XStr FieldNameToSql(const XStr& name);
// "t_" + FieldNameToSql(name); kind 1 appends "_to_quarn" (the link table);
// kind 0 maps "t_album_s_artist" and "t_composer" onto the shared "t_artist".
XStr TableNameForField(const XStr& name, int kind);
// An SQL identifier in double quotes (inner double quotes doubled), for names
// that come from files or users.
XStr QuoteSqlIdentifier(const XStr& name);

// Whether a field name from the user-editable field list may stand in SQL: not
// empty, and free of quotes, ";" and control characters.
bool IsValidDbFieldName(const XStr& name);
// Whether a column type may stand in SQL as a type and nothing more: SQLite's
// type-name form, one or more words of letters, digits and "_" (none starting
// with a digit, none an SQL keyword, so no constraint such as PRIMARY KEY or
// NOT NULL can follow), then optionally one or two signed whole numbers in
// parentheses ("NUMERIC(10)", "DECIMAL(10, 2)"); blanks around the parts.
// Empty means a browse field.
bool IsValidDbFieldType(const XStr& type);

// Sets a busy timeout whose waits end early when the calling thread's KT
// aborter is signalled: the statement that waits then fails with SQLITE_BUSY
// at once, and the caller learns of the abort from its next KT wait. Replaces
// the busy timeout OpenDatabase set.
void SetAbortableBusyTimeout(XSqlDatabase& db, int timeoutMs);

// One field of the media database's field list.
struct XDbField {
    // Sets name and type, clears the browse flag and both table names, and
    // sets the SQL name to FieldNameToSql(name).
    void Set(const XStr& newName, const XStr& newType);

    XStr name;
    XStr type;      // empty for a browse field; "BLANK" for the not-found field
    bool browse = false;
    bool ownsTable = false;
    XStr tableName;
    XStr linkTableName;
    XStr sqlName;
};

// The fields of "MediaDatabaseFieldsv7a.txt" in list order.
class XDbFieldList {
public:
    XDbFieldList();
    XDbFieldList(const XDbFieldList&) = delete;
    XDbFieldList& operator=(const XDbFieldList&) = delete;

    // Rebuilds the list from its lines ("name" for a browse field, "name,TYPE"
    // for a typed column), with the five fixed columns in front when asked.
    // A line is refused (left out) when its name or type could change the
    // meaning of the SQL it is put into; when a name it gives the database
    // (its column, or its tables and their indexes) equals, ASCII case folded
    // as SQLite compares names, one of an earlier accepted line or one of the
    // media database's fixed columns, tables and indexes; or when a typed
    // column would take the main table past SQLite's column limit. The result
    // is the number of refused lines; refused (optional) receives them.
    int Load(const XStrList& lines, bool withFixedColumns, XStrList* refused = nullptr);
    // The names joined by ";", a typed field's name followed by "," and its
    // type: what the media database stores as its columns text.
    XStr GetColumnsText() const;
    // The first field whose name equals (A to Z folded), else the built-in
    // "(blank)" field of type "BLANK".
    const XDbField& Find(const char16_t* name) const;
    void DeleteFields();
    void Clear() { DeleteFields(); }

    int64_t GetCount() const { return static_cast<int64_t>(fields_.size()); }
    // The field at a 0-based index; null outside the list.
    const XDbField* At(int64_t index) const;

private:
    XDbField& AddField(const XStr& name, const XStr& type);

    std::vector<std::unique_ptr<XDbField>> fields_;
    XDbField* current_ = nullptr;
    XDbField blank_;
};

// Empties the list and fills it with the 23 default field lines.
void GetDefaultDatabaseFields(XStrList& list);
