/*
 * Turns the filter text kept by a browse container into SQL that SQLite can run, and helps callers
 * compose such filters. SqlAnd, SqlIdentifierText and SqlValueMarker write the pieces;
 * RewriteFilter later reads the joined text back, token by token, and refuses whatever it does not
 * recognise. BuildFilteredSql and TranslateFieldConditions are two uses of that one pass, the
 * first turning markers into parameters and the second leaving them in place. PrepareFilteredQuery
 * puts head, translated filter and tail together, prepares the statement and binds the collected
 * values. The writing and reading sides must agree on the marker format and on the table alias U.
 */
#include "server/browse/SqlFilter.h"

#include "foundation/core/KTText.h"
#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "server/common/DebugLog.h"

#include <sqlite3.h>

#include <array>
#include <string>
#include <string_view>

namespace {

// Neither "_" nor "}" is a hexadecimal digit, so the end of a marker cannot be mistaken for
// another group of digits.
constexpr std::u16string_view kMarkerStart = u"{_V";
constexpr std::u16string_view kMarkerEnd = u"_}";

// QuarnTable's columns besides the five the field list carries itself.
constexpr std::array<std::u16string_view, 7> kOtherQuarnColumns = {
    u"RootFolderID", u"FileCreateTime", u"FileWriteTime", u"PlayCount", u"ArtFileName", u"ArtFileWriteTime",
    u"FolderHash"};

// The SQL words a filter may hold (ASCII case ignored).
constexpr std::array<std::u16string_view, 9> kFilterWords = {u"AND",     u"OR",     u"NOT", u"BETWEEN", u"LIKE",
                                                              u"COLLATE", u"NOCASE", u"ABS", u"ROUND"};

// Opening parenthesis and signs, longest first.
constexpr std::array<std::u16string_view, 13> kPunctuation = {u"(",  u"<=", u">=", u"<>", u"!=", u"==", u"=",
                                                               u"<",  u">",  u"+",  u"-",  u"*",  u"/"};

bool IsNameStart(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}

bool IsNameChar(char16_t c)
{
    return IsNameStart(c) || KT::isDigit(c);
}

// False for an empty name, and for one with a non-ASCII letter, so SqlIdentifierText quotes both.
bool IsPlainName(std::u16string_view name)
{
    if (name.empty() || !IsNameStart(name[0]))
        return false;
    for (char16_t c : name) {
        if (!IsNameChar(c))
            return false;
    }
    return true;
}

// The field whose column (typed fields) or condition name (browse fields) is
// name, exactly; null when none.
const XDbField* FindSqlName(const XDbFieldList& fields, std::u16string_view name)
{
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XDbField* field = fields.At(i);
        if (field->sqlName.View() == name)
            return field;
    }
    return nullptr;
}

// Compares case exactly, as FindSqlName does; only the filter words ignore case.
bool IsOtherQuarnColumn(std::u16string_view name)
{
    for (std::u16string_view column : kOtherQuarnColumns) {
        if (column == name)
            return true;
    }
    return false;
}

bool IsFilterWord(std::u16string_view word)
{
    // EqualsNoCase takes plain pointers, and word is a slice of the filter with no terminator of
    // its own, hence the copy. The known words are literals, so their data() is terminated.
    const std::u16string text(word);
    for (std::u16string_view known : kFilterWords) {
        if (EqualsNoCase(text.c_str(), known.data()))
            return true;
    }
    return false;
}

// Leaves the parenthesis after IN open and stops at t_id, because the rest of the condition
// follows in the filter: in "t_album=42)" only the name is replaced, and "=42)" then completes the
// comparison and closes the sub-query.
void AppendLinkSubquery(std::u16string& out, const XDbField& field)
{
    out.append(u"U.id IN(select id from ");
    out.append(SqlIdentifierText(field.linkTableName).View());
    out.append(u" where t_id");
}

// Reads a value marker at text[i] ("{_V" hex "_}"); false when it is not one.
bool ReadMarker(std::u16string_view text, size_t& i, XStr& value)
{
    if (text.substr(i, kMarkerStart.size()) != kMarkerStart)
        return false;
    size_t at = i + kMarkerStart.size();
    std::u16string units;
    // Takes whole groups of four digits until the end mark. An empty value, "{_V_}", skips the
    // loop; a marker cut short leaves it and fails the check of the end mark below.
    while (at + 4 <= text.size() && text.substr(at, kMarkerEnd.size()) != kMarkerEnd) {
        uint32_t unit = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char16_t c = text[at + k];
            const bool upperHex = KT::isDigit(c) || (c >= u'A' && c <= u'F');
            // Lower-case digits are refused, since SqlValueMarker writes upper case.
            if (!upperHex)
                return false;
            unit = unit * 16 + static_cast<uint32_t>(KT::hexValue(c));
        }
        units.push_back(static_cast<char16_t>(unit));
        at += 4;
    }
    if (text.substr(at, kMarkerEnd.size()) != kMarkerEnd)
        return false;
    // value and i change only on success, so a failed read leaves the caller's position where it
    // was.
    value = XStr(std::u16string_view(units));
    i = at + kMarkerEnd.size();
    return true;
}

// Checks the filter token by token and writes its SQL text: browse-field
// names as their sub-query (translate), markers as "?" with their values
// collected (bindMarkers), or else kept as they stand. False at the first
// thing a filter may not hold.
bool RewriteFilter(const XDbFieldList& fields, std::u16string_view text, bool translate, bool bindMarkers,
                   std::u16string& out, std::vector<XStr>* values)
{
    // Each branch below either moves i past what it accepted or returns false, so the loop ends.
    // On false, out and values may hold part of the filter, and callers must drop them.
    size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        if (c == u' ' || c == u')') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (KT::isDigit(c)) {
            const size_t start = i;
            while (i < text.size() && KT::isDigit(text[i]))
                ++i;
            // A point belongs to the number only with a digit after it: "1.5" is taken whole,
            // while "1." stops at the point, which no branch accepts.
            if (i + 1 < text.size() && text[i] == u'.' && KT::isDigit(text[i + 1])) {
                ++i;
                while (i < text.size() && KT::isDigit(text[i]))
                    ++i;
            }
            out.append(text.substr(start, i - start));
            continue;
        }
        if (IsNameStart(c) || c == u'"') {
            std::u16string_view name;
            size_t next;
            if (c == u'"') {
                const size_t close = text.find(u'"', i + 1);
                if (close == std::u16string_view::npos)
                    return false;
                name = text.substr(i + 1, close - i - 1);
                next = close + 1;
            } else {
                next = i;
                while (next < text.size() && IsNameChar(text[next]))
                    ++next;
                name = text.substr(i, next - i);
            }
            const XDbField* field = FindSqlName(fields, name);
            if (field && field->browse && translate) {
                // Only the name is consumed here; the comparison after it goes through the loop as
                // ordinary tokens.
                AppendLinkSubquery(out, *field);
            } else if (field || IsOtherQuarnColumn(name) || (c != u'"' && IsFilterWord(name))) {
                // Copied from the source text rather than from name, so that a quoted name keeps
                // its quotes. A filter word in quotes is not accepted as a word, because SQL would
                // read it as an identifier.
                out.append(text.substr(i, next - i));
            } else {
                return false;
            }
            i = next;
            continue;
        }
        if (c == u'\'') {
            // The one literal of the fixed conditions: "(compilation LIKE '1')".
            if (text.substr(i, 3) != u"'1'")
                return false;
            out.append(u"'1'");
            i += 3;
            continue;
        }
        if (c == u'{') {
            // ReadMarker moves i past the marker, so its start is kept for copying it unchanged.
            const size_t start = i;
            XStr value;
            if (!ReadMarker(text, i, value))
                return false;
            if (bindMarkers) {
                out.push_back(u'?');
                // One value is added for each "?" written, from left to right, so the values line
                // up with the parameters by position.
                values->push_back(value);
            } else {
                out.append(text.substr(start, i - start));
            }
            continue;
        }
        // A comment would hide the rest of the statement (its order and
        // limit).
        if (text.substr(i, 2) == u"--" || text.substr(i, 2) == u"/*")
            return false;
        bool known = false;
        for (std::u16string_view p : kPunctuation) {
            if (text.substr(i, p.size()) == p) {
                out.append(p);
                i += p.size();
                known = true;
                break;
            }
        }
        if (!known)
            return false;
    }
    return true;
}

} // namespace

// Only condition gets parentheses of its own, so an OR inside it stays together. filter is
// inserted as it stands: one with an OR at its top level must already be enclosed, as a result of
// SqlAnd is. Joining "a=1" and then "b=2" to an empty filter gives "((a=1) AND (b=2))".
XStr SqlAnd(const XStr& filter, const XStr& condition)
{
    if (condition.IsEmpty())
        return filter;
    if (filter.IsEmpty())
        return XStr::Formatted(u"(%s)", condition);
    return XStr::Formatted(u"(%s AND (%s))", filter, condition);
}

XStr SqlIdentifierText(const XStr& name)
{
    if (IsPlainName(name.View())) {
        const std::string utf8 = name.ToUtf8();
        // A plain name can still be a keyword: a column called "order" passes IsPlainName but has
        // to be quoted to be read as a name.
        if (!sqlite3_keyword_check(utf8.data(), static_cast<int>(utf8.size())))
            return name;
    }
    return QuoteSqlIdentifier(name);
}

XStr SqlValueMarker(const XStr& value)
{
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string marker(kMarkerStart);
    for (char16_t unit : value.View()) {
        // Highest four bits first, the order in which ReadMarker rebuilds the unit: "A" (0x0041)
        // becomes "{_V0041_}".
        for (int shift = 12; shift >= 0; shift -= 4)
            marker.push_back(kDigits[(unit >> shift) & 0xF]);
    }
    marker.append(kMarkerEnd);
    return XStr(std::u16string_view(marker));
}

XStr TranslateFieldConditions(const XDbFieldList& fields, const XStr& filter)
{
    std::u16string out;
    // No list of values is needed, as RewriteFilter touches it only when it binds markers.
    if (!RewriteFilter(fields, filter.View(), true, false, out, nullptr))
        return filter;
    return XStr(std::u16string_view(out));
}

bool BuildFilteredSql(const XDbFieldList& fields, const XStr& filter, FilteredSql& out)
{
    std::u16string text;
    std::vector<XStr> values;
    // Works on locals, so a refused filter leaves out untouched.
    if (!RewriteFilter(fields, filter.View(), true, true, text, &values))
        return false;
    out.text = XStr(std::u16string_view(text));
    out.values = std::move(values);
    return true;
}

FilteredQuery PrepareFilteredQuery(XSqlDatabase& db, const XDbFieldList& fields, const XStr& head,
                                   const XStr& filter, const XStr& tail, XSqlStatement& statement)
{
    FilteredSql where;
    // An empty filter skips the check and leaves where without values, so nothing is bound below.
    // head and tail are not checked at all: they must be SQL the caller composed itself.
    if (!filter.IsEmpty() && !BuildFilteredSql(fields, filter, where)) {
        TracePrint(u"Filter refused, nothing listed: %s", filter);
        return FilteredQuery::ListsNothing;
    }
    if (!db.IsOpen())
        return FilteredQuery::ListsNothing;
    XStr sql = head;
    if (!filter.IsEmpty()) {
        sql.Append(u" WHERE ");
        sql.Append(where.text.View());
    }
    sql.Append(tail.View());
    if (!XSqlStatement::Prepare(statement, sql, db)) {
        TracePrint(u"Query failed: %s -- %s", sql, GetLastErrorText(db));
        return FilteredQuery::Failed;
    }
    // Values are bound in the order RewriteFilter met their markers.
    for (const XStr& value : where.values) {
        if (!statement.BindText(value))
            return FilteredQuery::Failed;
    }
    return FilteredQuery::Prepared;
}

// columns must hold at least one name, or the statement has nothing to select. The alias U is
// required by the sub-queries of browse fields, which compare U.id.
XStr SelectFromTracks(const XStrList& columns)
{
    XStr head(u"SELECT ");
    for (int64_t i = 0; i < columns.GetCount(); ++i) {
        if (i > 0)
            head.Append(u", ");
        head.Append(SqlIdentifierText(columns.At(i)).View());
    }
    head.Append(u" FROM QuarnTable U");
    return head;
}
