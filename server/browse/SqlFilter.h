#pragma once

#include "foundation/core/XStr.h"

#include <vector>

class XDbFieldList;
class XStrList;
class XSqlDatabase;
class XSqlStatement;

// The SQL filters of browse containers: the condition each container keeps in
// its registry record, saying which tracks of QuarnTable (read as "U") it
// shows, and the one builder that turns a filter into a statement.
//
// A filter is built only from fixed condition texts, column names from the
// validated field list and QuarnTable's own columns, whole numbers, and value
// markers. A value that is not a whole number (a tag text, a year such as
// "1995-03") never enters SQL text: it stands in the filter as a marker that
// PrepareFilteredQuery binds as a parameter. A browse-field condition is
// written "t_album=42)" and becomes a sub-query on the field's link table when
// the statement is made (TranslateFieldConditions).

// "SELECT " and the columns (each written by SqlIdentifierText) joined by
// ", ", then " FROM QuarnTable U": the head of a query of tracks.
XStr SelectFromTracks(const XStrList& columns);

// filter and condition joined: "(" filter " AND (" condition "))"; "("
// condition ")" when the filter is empty; the filter alone when the condition
// is empty.
XStr SqlAnd(const XStr& filter, const XStr& condition);

// A column or table name as it stands in a filter: bare when it is a plain
// SQL name ([A-Za-z_][A-Za-z0-9_]*, not an SQL keyword), else double-quoted.
XStr SqlIdentifierText(const XStr& name);

// The marker of a text value in a filter: "{_V", four upper-case hexadecimal
// digits per UTF-16 unit, "_}". It stands where the value's parameter goes.
XStr SqlValueMarker(const XStr& value);

// The filter with every browse-field name of fields (as a whole name, not
// inside another one) replaced by "U.id IN(select id from <link table> where
// t_id", so that "t_album=42)" reads "U.id IN(select id from
// t_album_to_quarn where t_id=42)". Value markers stay. A filter holding
// anything the builder refuses comes back unchanged.
XStr TranslateFieldConditions(const XDbFieldList& fields, const XStr& filter);

// A filter made ready to run: its SQL text (translated, a "?" for every
// marker) and the values to bind, in order.
struct FilteredSql {
    XStr text;
    std::vector<XStr> values;
};

// Checks and translates a filter. False (refused) when it holds anything but
// spaces, parentheses, comparison and arithmetic signs, numbers, the words
// AND, OR, NOT, BETWEEN, LIKE, COLLATE, NOCASE, abs and round, the literal
// '1', names of QuarnTable's columns and the fields' columns (bare or
// double-quoted), and value markers (no comment, no ';', no other literal):
// a folder path, a playlist path or a radio marker inherited as a filter is
// refused.
[[nodiscard]] bool BuildFilteredSql(const XDbFieldList& fields, const XStr& filter, FilteredSql& out);

// What PrepareFilteredQuery made of a query.
enum class FilteredQuery {
    // The statement is ready to step.
    Prepared,
    // The query lists nothing: its filter is refused (a debug line says so),
    // or there is no media database to read (db is not open).
    ListsNothing,
    // The statement does not prepare or bind on the open database: what it
    // should list cannot be read, and the request that needs it fails.
    Failed,
};

// Prepares head + " WHERE " + the translated filter + tail (head + tail for
// an empty filter) on db and binds the filter's values. Unless Prepared, the
// statement is empty or unusable and lists nothing.
[[nodiscard]] FilteredQuery PrepareFilteredQuery(XSqlDatabase& db, const XDbFieldList& fields, const XStr& head,
                                                 const XStr& filter, const XStr& tail, XSqlStatement& statement);
