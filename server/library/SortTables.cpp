/*
 * Copies the media database's value and link tables into memory and finds a track's values of a
 * field in those copies. LoadSortTables reads the value tables first, then the link tables that
 * refer to them by index, into a separate SortTables whose contents it moves to the caller's at
 * the end. For a lookup, FindTable turns a field name into a link table index, and GetTrackValues
 * and GetTrackEntries pass it to ForEachTrackValue, which takes the track's link records and finds
 * the row of each value with FindRow. The lookups search by halving or by position, so they depend
 * on the id order that the SELECT statements ask for.
 */
#include "server/library/SortTables.h"

#include "foundation/formats/XSqlite.h"
#include "server/common/DebugLog.h"

#include <algorithm>

namespace {

// The order of the names is the order of the result columns, which callers read by number: a name
// moved here needs its ColumnInt or ColumnText index moved too.
XStr ColumnList(std::initializer_list<const char16_t*> columns)
{
    XStrList list;
    for (const char16_t* column : columns)
        list.Add(column);
    return JoinWithCommas(list);
}

// Puts in the debug log which table could not be read and why; false. Called
// while the statement that failed is still there: its error goes with it.
bool Unread(const XStr& table, XSqlDatabase& db)
{
    DebugPrint(u"The sort table %s could not be read: %s", table, GetLastErrorText(db));
    return false;
}

// Reads one value table into table; false when it cannot be read whole.
bool LoadValueTable(SortTableValues& table, XSqlDatabase& db)
{
    const XStr columns = table.IsAlbumTable
                             ? ColumnList({u"iId", u"storedvalue", u"sortvalue", u"albumartistidx", u"trackcount"})
                             : ColumnList({u"iId", u"storedvalue", u"sortvalue"});
    XSqlStatement select;
    if (!XSqlStatement::Prepare(
            select, XStr::Formatted(u"SELECT %s FROM %s ORDER BY iId ASC;", columns, QuoteSqlIdentifier(table.TableName)),
            db))
        return Unread(table.TableName, db);
    // The ids are gathered for every table because a gap may show only at the last row. Ids 5, 6,
    // 7 leave FirstId 5 and Ids empty; ids 5, 6, 8 clear contiguous and all three are kept.
    std::vector<int32_t> ids;
    bool contiguous = true;
    while (select.Step()) {
        const int32_t id = select.ColumnInt(0);
        if (ids.empty())
            table.FirstId = id;
        else if (id != ids.back() + 1)
            contiguous = false;
        ids.push_back(id);
        // Each row adds one entry to every list in use, so one row index fits the texts, the
        // album-artist indexes and the track counts alike.
        table.StoredValues.Add(select.ColumnText(1).GetText());
        table.SortValues.Add(select.ColumnText(2).GetText());
        if (table.IsAlbumTable) {
            table.AlbumArtistIdx.push_back(select.ColumnInt(3));
            table.TrackCount.push_back(select.ColumnInt(4));
        }
    }
    // The loop ends after the last row and also on a failed step. IsDone tells the two apart, so a
    // table read halfway is not taken for a whole one.
    if (!select.IsDone())
        return Unread(table.TableName, db);
    table.StoredValues.Compact();
    table.SortValues.Compact();
    table.AlbumArtistIdx.shrink_to_fit();
    table.TrackCount.shrink_to_fit();
    if (!contiguous)
        table.Ids = std::move(ids);
    return true;
}

// Reads one link table into links; false when it cannot be read whole.
bool LoadLinkTable(SortTableIDToQuarn& links, const XStr& tableName, XSqlDatabase& db)
{
    const XStr quoted = QuoteSqlIdentifier(tableName);
    XSqlStatement count;
    if (!XSqlStatement::Prepare(count, XStr::Formatted(u"SELECT COUNT(*) FROM %s", quoted), db) || !count.Step())
        return Unread(tableName, db);
    const int64_t n = count.ColumnInt64(0);
    // An empty link table counts as read: Records stays empty and each lookup in it finds nothing.
    if (n < 1)
        return true;
    XSqlStatement select;
    if (!XSqlStatement::Prepare(select,
                                XStr::Formatted(u"SELECT %s FROM %s ORDER BY id ASC;",
                                                ColumnList({u"id", u"t_id", u"entryorder"}), quoted),
                                db))
        return Unread(tableName, db);
    links.Records.reserve(static_cast<size_t>(n));
    // Inside the caller's read transaction the rows cannot change between the
    // count and the select.
    while (static_cast<int64_t>(links.Records.size()) < n && select.Step())
        links.Records.push_back({select.ColumnInt(0), select.ColumnInt(1), select.ColumnInt(2)});
    // With n records in, the loop stops without another Step, so IsDone may still be false. It
    // matters only when fewer rows came, to tell an early end from an error.
    if (static_cast<int64_t>(links.Records.size()) != n && !select.IsDone())
        return Unread(tableName, db);
    // This has to happen here, while the table can still be changed: LinkTables holds it as const.
    links.MakeUniform();
    return true;
}

} // namespace

LibraryLoadHooks& TestLibraryLoadHooks()
{
    static LibraryLoadHooks hooks;
    return hooks;
}

bool IsUnknownValue(const char16_t* text)
{
    // The 9 characters include the blank, so "(unknown artist)" matches and "(Unknown)" does not.
    return CompareText(text, u"(Unknown ", 9, true) == 0;
}

int CompareFirstKey(uint32_t a, uint32_t b)
{
    // Compared rather than subtracted, since an unsigned difference wraps: for 1 and 4294967295
    // the result is -1, while 1 - 4294967295 would give 2.
    return a > b ? 1 : (a < b ? -1 : 0);
}

void TagValueList::Add(const XStr& text)
{
    // used_ is at most the item count. After three texts and a Reset, the next Add replaces item
    // 0, and items_ still holds three while GetCount() gives 1.
    if (used_ < items_.GetCount())
        items_.At(used_) = text;
    else
        items_.Add(text.GetText());
    ++used_;
}

int64_t SortTableValues::FindRow(int32_t valueId) const
{
    // Ids is empty for a table without gaps and for one without rows. With FirstId 5, id 7 gives
    // row 2, and id 4 gives 4294967295, which the row count refuses.
    if (Ids.empty()) {
        // The difference taken as unsigned makes an id below FirstId a huge
        // position, which is out of range.
        const uint64_t row = static_cast<uint32_t>(static_cast<int64_t>(valueId) - FirstId);
        return row < static_cast<uint64_t>(GetRowCount()) ? static_cast<int64_t>(row) : -1;
    }
    const auto it = std::lower_bound(Ids.begin(), Ids.end(), valueId);
    return it != Ids.end() && *it == valueId ? it - Ids.begin() : -1;
}

int64_t SortTableIDToQuarn::FindFirst(int32_t id) const
{
    // Track ids are close to dense, so a track's records lie near the place
    // its id takes between the first and the last id: the search starts
    // there and widens its steps until they bracket the id, which costs a
    // few neighbouring records instead of a cache miss per halving of a
    // large table (a Browse page looks up every link table of every track).
    const int64_t n = static_cast<int64_t>(Records.size());
    if (n == 0)
        return -1;
    const uint32_t key = static_cast<uint32_t>(id);
    const uint32_t low = static_cast<uint32_t>(Records.front().id);
    const uint32_t high = static_cast<uint32_t>(Records.back().id);
    // Past this check key - low cannot wrap and the guess lies between 0 and n - 1.
    if (key < low || key > high)
        return -1;
    const auto below = [key](const ST_TableIDToQuarnEntry& record) {
        return CompareFirstKey(static_cast<uint32_t>(record.id), key) < 0;
    };
    // For ids 10, 10, 20, 30, 50 and key 30 the guess is 20 * 4 / 40 = 2. Record 2 (id 20) is
    // below the key, record 3 is not, and the search ends at 3. When high equals low every record
    // has the key, so the first is 0 and the division by zero is avoided.
    const int64_t guess =
        high == low ? 0 : static_cast<int64_t>(static_cast<uint64_t>(key - low) * static_cast<uint64_t>(n - 1) / (high - low));
    // [from, to) brackets the first record not below the key.
    int64_t from = guess;
    int64_t to = guess + 1;
    int64_t step = 8;
    // The guess fell short, so the answer lies after it. Every record probed and found below moves
    // from just past it, and to jumps on by 8, then 16, then 32, up to n.
    if (below(Records[static_cast<size_t>(guess)])) {
        from = guess + 1;
        while (to < n && below(Records[static_cast<size_t>(to)])) {
            from = to + 1;
            to = std::min(n, to + step);
            step *= 2;
        }
        to = std::min(n, to + 1);
    } else {
        // The guess is at or past the first match. Equal ids count as not below, so the steps back
        // go on through a track's own records until the one before from is below the key or from
        // is 0.
        while (from > 0 && !below(Records[static_cast<size_t>(from - 1)])) {
            to = from;
            from = std::max<int64_t>(0, from - step);
            step *= 2;
        }
    }
    const auto first = std::partition_point(Records.begin() + from, Records.begin() + to, below);
    // An id missing between two others ends at the next larger one: key 25 in 10, 10, 20, 30, 50
    // stops at 30 and gives -1.
    if (first == Records.end() || CompareFirstKey(static_cast<uint32_t>(first->id), key) != 0)
        return -1;
    return first - Records.begin();
}

void SortTableIDToQuarn::MakeUniform()
{
    if (uniform_ || Records.empty())
        return;
    const int32_t value = Records.front().t_id;
    for (size_t i = 0; i < Records.size(); ++i) {
        const ST_TableIDToQuarnEntry& record = Records[i];
        // Strictly rising ids rule out two records for one track, which a single bit could not
        // show. One record that breaks a condition leaves the table as it was.
        if (record.t_id != value || record.entryorder != 0 || (i != 0 && record.id <= Records[i - 1].id))
            return;
    }
    // A bit per track id from the first to the last: not for ids so sparse
    // that the bits would take more than the records.
    const int32_t first = Records.front().id;
    const int64_t span = static_cast<int64_t>(Records.back().id) - first + 1;
    // For 1000 records, 12000 bytes, a span of 1000 ids takes 125 bytes and is accepted, while a
    // span of 96000 would take 12000 and is refused.
    if (static_cast<uint64_t>(span) / 8 >= Records.size() * sizeof(ST_TableIDToQuarnEntry))
        return;
    std::vector<bool> tracks(static_cast<size_t>(span));
    for (const ST_TableIDToQuarnEntry& record : Records)
        tracks[static_cast<size_t>(static_cast<int64_t>(record.id) - first)] = true;
    uniform_ = true;
    uniformValue_ = value;
    uniformFirst_ = first;
    uniformTracks_ = std::move(tracks);
    // Swapping with an empty vector gives the memory back, which clear() would not. From here
    // FindFirst returns -1 for any id, so records must be read through ForEachRecord.
    std::vector<ST_TableIDToQuarnEntry>().swap(Records);
}

size_t SortTableIDToQuarn::RecordBytes() const
{
    // The capacity of a vector<bool> is in bits, hence the rounding up to whole bytes.
    return Records.capacity() * sizeof(ST_TableIDToQuarnEntry) + (uniformTracks_.capacity() + 7) / 8;
}

int64_t SortTables::FindTable(const char16_t* fieldName) const
{
    // The index follows the order of the field list at loading, so it belongs to this generation's
    // tables and should be looked up again after a reload. A -1 may be passed on:
    // ForEachTrackValue then visits nothing.
    for (size_t i = 0; i < LinkTables.size(); ++i) {
        if (LinkTables[i]->FieldName.Equals(fieldName))
            return static_cast<int64_t>(i);
    }
    return -1;
}

void ClearTrackEntryLists(XStrList* stored, XStrList* sorts, XStrList* storedAgain,
                          std::vector<int64_t>* albumArtistIdx, std::vector<int64_t>* trackCounts,
                          std::vector<int64_t>* valueIds)
{
    for (XStrList* list : {stored, sorts, storedAgain}) {
        if (list)
            list->Clear();
    }
    for (std::vector<int64_t>* list : {albumArtistIdx, trackCounts, valueIds}) {
        if (list)
            list->clear();
    }
}

void SortTables::GetTrackValues(int32_t trackId, int64_t linkTable, TagValueList& values) const
{
    // Texts are added after those already in values, so a caller that wants one track alone calls
    // Reset first. "(Unknown ...)" texts are kept here.
    ForEachTrackValue(trackId, linkTable, [&values](const SortTableValues& table, int64_t row, int32_t) {
        const char16_t* stored = table.StoredValues.Get(row);
        if (*stored)
            values.Add(XStr(stored));
    });
}

void SortTables::GetTrackEntries(int32_t trackId, int64_t linkTable, bool includeUnknown, XStrList* stored,
                                 XStrList* sorts, XStrList* storedAgain, std::vector<int64_t>* albumArtistIdx,
                                 std::vector<int64_t>* trackCounts, std::vector<int64_t>* valueIds) const
{
    // Emptied before the lookup, so that a track or link table that is not found gives empty lists
    // and not the previous track's entries.
    ClearTrackEntryLists(stored, sorts, storedAgain, albumArtistIdx, trackCounts, valueIds);
    ForEachTrackValue(trackId, linkTable, [&](const SortTableValues& table, int64_t row, int32_t valueId) {
        const char16_t* text = table.StoredValues.Get(row);
        // Leaving here skips the value in every list, which keeps them parallel: entry i of each
        // describes the same value.
        if (!includeUnknown && IsUnknownValue(text))
            return;
        if (stored)
            stored->Add(text);
        if (sorts)
            sorts->Add(table.SortValues.Get(row));
        if (storedAgain)
            storedAgain->Add(text);
        if (valueIds)
            valueIds->push_back(valueId);
        // For other tables both number lists stay empty, so their length matches the text lists
        // only for the album table.
        if (table.IsAlbumTable) {
            if (albumArtistIdx)
                albumArtistIdx->push_back(table.AlbumArtistIdx[static_cast<size_t>(row)]);
            if (trackCounts)
                trackCounts->push_back(table.TrackCount[static_cast<size_t>(row)]);
        }
    });
}

size_t SortTables::MemoryBytes() const
{
    // Counts reserved capacity, not just what is in use, but leaves out the field and table names.
    // Tables shared with another copy of SortTables are counted in full for each.
    size_t bytes = 0;
    for (const auto& table : ValueTables) {
        bytes += sizeof(SortTableValues);
        for (const XStringPool* pool : {&table->StoredValues, &table->SortValues})
            bytes += static_cast<size_t>(pool->GetCapacity()) * sizeof(char16_t) +
                     static_cast<size_t>(pool->GetCount()) * sizeof(uint32_t);
        bytes += (table->AlbumArtistIdx.capacity() + table->TrackCount.capacity()) * sizeof(int64_t);
        bytes += table->Ids.capacity() * sizeof(int32_t);
    }
    for (const auto& links : LinkTables)
        bytes += sizeof(SortTableIDToQuarn) + links->RecordBytes();
    return bytes;
}

bool LoadSortTables(SortTables& tables, int32_t generation, XSqlDatabase& db, const XDbFieldList& fields)
{
    if (generation == tables.Generation)
        return true;
    // Before the scanner wrote its field list there is nothing to load; the
    // generation is not taken, so the tables load once the list exists.
    if (fields.GetCount() == 0)
        return false;
    // An early return, or an exception from a hook or an allocation, drops only fresh, because
    // tables is not touched before the last read has succeeded.
    SortTables fresh;
    fresh.Generation = generation;
    {
        XSqlStatement last;
        if (!XSqlStatement::Prepare(last, u"SELECT MAX(id) FROM QuarnTable;", db) || !last.Step())
            return Unread(XStr(u"QuarnTable"), db);
        // An empty table gives NULL, read as 0: no track is held.
        fresh.LastTrackRowId = last.ColumnInt(0);
    }
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XDbField& field = *fields.At(i);
        // A browse field that does not own its table is passed over here but still gets its link
        // table in the next loop, joined by table name to the copy its owner loaded.
        if (!field.browse || !field.ownsTable)
            continue;
        auto table = std::make_unique<SortTableValues>();
        table->FieldName = field.name;
        table->TableName = field.tableName;
        // Must be set before LoadValueTable, which chooses the columns to select and read by it.
        table->IsAlbumTable = field.name.CompareNoCase(u"album") == 0;
        if (!LoadValueTable(*table, db))
            return false;
        fresh.ValueTables.push_back(std::move(table));
        if (const auto& hook = TestLibraryLoadHooks().tableRead)
            hook();
    }
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XDbField& field = *fields.At(i);
        if (!field.browse)
            continue;
        auto links = std::make_unique<SortTableIDToQuarn>();
        links->FieldName = field.name;
        links->TableName = field.linkTableName;
        // When no loaded table has the name, ValueTable stays -1. The load still succeeds, and
        // lookups through these links find no values.
        for (size_t v = 0; v < fresh.ValueTables.size(); ++v) {
            if (fresh.ValueTables[v]->TableName == field.tableName) {
                links->ValueTable = static_cast<int32_t>(v);
                break;
            }
        }
        if (!LoadLinkTable(*links, field.linkTableName, db))
            return false;
        fresh.LinkTables.push_back(std::move(links));
        if (const auto& hook = TestLibraryLoadHooks().tableRead)
            hook();
    }
    // Nothing below can fail: numbers are assigned and vectors moved, so the new generation number
    // cannot end up beside the old tables.
    tables.Generation = fresh.Generation;
    tables.LastTrackRowId = fresh.LastTrackRowId;
    tables.ValueTables = std::move(fresh.ValueTables);
    tables.LinkTables = std::move(fresh.LinkTables);
    return true;
}
