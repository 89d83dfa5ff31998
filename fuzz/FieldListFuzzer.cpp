#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "server/common/MediaDatabase.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The field list is a text file the user edits, and every accepted line turns
// into SQL of the media database's schema. Whatever the text, the schema must
// be created without a failing statement, give every accepted field its
// column or its tables, and store a columns text that the server child reads
// back into the same fields.
namespace {

[[noreturn]] void Fail(const char* what, const XStr& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail.ToUtf8().c_str());
    __builtin_trap();
}

void ExpectPrepares(XSqlDatabase& db, const XStr& sql)
{
    XSqlStatement statement;
    if (!XSqlStatement::Prepare(statement, sql, db))
        Fail("missing in the schema", sql);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XStr text;
    text.SetFromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    // The scanner reads the non-empty lines of the file; CR, LF and CR LF end
    // a line and NULs are dropped, as its line reader does.
    XStrList lines;
    std::u16string line;
    for (char16_t c : text.View()) {
        if (c == u'\r' || c == u'\n') {
            if (!line.empty())
                lines.Add(line.c_str());
            line.clear();
        } else if (c != 0) {
            line.push_back(c);
        }
    }
    if (!line.empty())
        lines.Add(line.c_str());

    XDbFieldList fields;
    XStrList refused;
    const int refusedCount = fields.Load(lines, false, &refused);
    if (refusedCount != refused.GetCount() || refusedCount + fields.GetCount() != lines.GetCount())
        Fail("lines lost", text);

    XSqlDatabase db;
    if (OpenDatabase(db, XStr(u":memory:"), 0) != 0)
        return 0;
    for (const SchemaStatementFailure& failure : CreateMediaDatabaseSchema(db, fields))
        Fail("statement failed", failure.statement + u" -- " + failure.error.GetText());

    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XDbField& field = *fields.At(i);
        if (!field.browse) {
            ExpectPrepares(db, XStr::Formatted(u"SELECT %s FROM QuarnTable", QuoteSqlIdentifier(field.sqlName)));
            continue;
        }
        ExpectPrepares(db, XStr::Formatted(u"SELECT id, t_id, entryorder FROM %s",
                                           QuoteSqlIdentifier(field.linkTableName)));
        if (field.ownsTable)
            ExpectPrepares(db, XStr::Formatted(u"SELECT storedvalue, sortvalue FROM %s",
                                               QuoteSqlIdentifier(field.tableName)));
    }

    const XStr stored = ReadStoredColumnsText(db);
    if (stored != fields.GetColumnsText())
        Fail("columns text changed on its way through the database", stored);
    XStrList pieces;
    pieces.Split(stored.GetText(), u";");
    XDbFieldList serverFields;
    if (serverFields.Load(pieces, true) != 0 || serverFields.GetCount() != fields.GetCount() + 5)
        Fail("the server child would read other fields", stored);
    return 0;
}
