#include "scanner/DatabaseSchema.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XSqlite.h"
#include "scanner/DatabaseOp.h"
#include "scanner/LibraryContext.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"

#include <string>

namespace {

constexpr const char* kFieldListWarning = "fieldlist:";

} // namespace

void BuildFieldList(XDbFieldList& fields, const XStrList& lines, XStrList* refused)
{
    (void)fields.Load(lines, false, refused);
}

void LoadFieldList(LibraryContext& context)
{
    (void)CreateFolderTree(GetCollectionFolder(CurrentCollection.load()));
    const XStr path = GetCollectionFilePath(kDatabaseFieldListFileName);
    XStrList lines;
    if (!PathExists(path)) {
        GetDefaultDatabaseFields(lines);
        if (!WriteLineListFile(path, lines, true))
            DebugPrint(u"Could not write the field list %s", path);
    }
    // A list that could not be written is used as it would have been read.
    if (PathExists(path))
        ReadLineListFile(path, lines, true);

    XStrList refused;
    BuildFieldList(context.fields, lines, &refused);
    context.warnings.ClearStartingWith(kFieldListWarning);
    for (int64_t i = 0; i < refused.GetCount(); ++i) {
        const XStr& line = refused.At(i);
        DebugPrint(u"Field list line refused: %s", line);
        context.warnings.Raise(kFieldListWarning + std::to_string(i),
                               XStr::Formatted(u"The line \"%s\" of MediaDatabaseFieldsv7a.txt was ignored: its name or "
                                               u"type is not allowed, or it repeats another field.",
                                               line));
    }
}

bool OpenMainDatabase(LibraryContext& context)
{
    if (context.db.IsOpen())
        return true;
    const XStr path = GetCollectionFilePath(kMediaDatabaseFileName);
    // A flush changes hundreds of pages; their journal is written in a few
    // large pieces instead of three writes per page.
    if (path.IsEmpty() ||
        OpenDatabase(context.db, path, context.services.busyTimeoutMs, XSqlOpen::CreateWhenMissing,
                     XSqlJournal::Gathered) != 0)
        return false;
    SetAbortableBusyTimeout(context.db, context.services.busyTimeoutMs);
    (void)ExecSQLIgnoreText(context.db, u"PRAGMA PAGE_SIZE = 4096;");
    // The connection's own page cache; the persistent form of the setting
    // would write the database header outside a write operation.
    (void)ExecSQLIgnoreText(context.db, u"PRAGMA cache_size=5000;");
    return true;
}

void CheckDatabaseSchema(LibraryContext& context)
{
    if (!context.schemaCheckPending)
        return;
    const XStr columns = context.fields.GetColumnsText();
    if (ReadConfigValue(context.db, u"Revision").Equals(kMediaDatabaseRevision) &&
        ReadStoredColumnsText(context.db) == columns) {
        context.schemaCheckPending = false;
        return;
    }
    TraceLine(XStr(u"Field Match Check, Did not match - dropping database"));
    TraceLine(XStr(u"Creating New Database"));
    size_t dropped = 0;
    {
        // The old tables go and the new ones come in one operation: the
        // database holds the one schema or the other, never none.
        DatabaseOp op(context);
        if (!op.IsOpen())
            return;
        dropped = DropAllTables(context);
        for (const SchemaStatementFailure& failure : CreateMediaDatabaseSchema(context.db, context.fields))
            DebugPrint(u"Could not create %s: %s", failure.statement, failure.error);
        if (!op.Commit())
            return;
    }
    AfterWipe(context, dropped > 0);
    DebugPrint(u"Created New Database");
    context.schemaCheckPending = false;
}

XStr GetConfigValue(LibraryContext& context, const char16_t* key)
{
    return ReadConfigValue(context.db, key);
}

void SetCleanFlag(LibraryContext& context, bool changed)
{
    if (context.cleanFlagKnown && context.cleanFlagChanged == changed)
        return;
    // Remembered only once written, so that a failed write is tried again.
    if (!WriteConfigValue(context.db, u"CleanFlag", XStr(changed ? u"0" : u"1")))
        return;
    context.cleanFlagKnown = true;
    context.cleanFlagChanged = changed;
}

std::set<int64_t> ListRootFolderIds(LibraryContext& context)
{
    std::set<int64_t> ids;
    XSqlStatement statement;
    if (!XSqlStatement::Prepare(statement, u"SELECT DISTINCT RootFolderID FROM QuarnTable", context.db))
        return ids;
    while (statement.Step())
        ids.insert(statement.ColumnInt64(0));
    return ids;
}
