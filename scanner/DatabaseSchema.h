#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <set>

class XDbFieldList;
class XStrList;
struct LibraryContext;

// The scanner's side of the media database schema: the field list that
// decides the columns and browse tables, the decision to keep or rebuild the
// database, its opening, and the small accessors of FdxConfig and QuarnTable.

// Ensures the instance's field list file (written with the 23 default lines
// when missing) and rebuilds the context's fields from its lines. Refused
// lines are logged and each shown to the user in "userwarning.txt".
void LoadFieldList(LibraryContext& context);
// Rebuilds fields from lines (see XDbFieldList::Load); refused (optional)
// receives the lines that were left out.
void BuildFieldList(XDbFieldList& fields, const XStrList& lines, XStrList* refused = nullptr);

// Opens the instance's media database into the context (created when
// missing) with the context's busy timeout, which a stop request of the
// calling thread cuts short, and the page and cache size pragmas. True when
// open, at once when it already was.
[[nodiscard]] bool OpenMainDatabase(LibraryContext& context);
// Once per process (the database must be open): keeps the database when its
// revision and its stored columns text equal the current ones exactly;
// otherwise drops every table and creates the schema of the current field
// list in one write operation, then does what follows a wipe (AfterWipe).
// When that cannot be written, the database keeps its old schema and the
// check stays due: it runs again at the next call.
void CheckDatabaseSchema(LibraryContext& context);

// The value of a key of FdxConfig; empty when missing.
XStr GetConfigValue(LibraryContext& context, const char16_t* key);
// Writes CleanFlag "0" (changed) or "1" (clean), unless the same value was
// the last one written. Called inside a write operation (DatabaseOp), whose
// rollback makes the flag unknown again.
void SetCleanFlag(LibraryContext& context, bool changed);
// The distinct RootFolderID values of QuarnTable.
std::set<int64_t> ListRootFolderIds(LibraryContext& context);
