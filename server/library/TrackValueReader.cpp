#include "server/library/TrackValueReader.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "server/common/DebugLog.h"
#include "server/library/SortTables.h"

#include <algorithm>
#include <limits>

namespace {

// The largest value id of a copied value table: a value row with a larger
// id was written after the copy was read.
int64_t LastHeldValueId(const SortTableValues& values)
{
    if (!values.Ids.empty())
        return values.Ids.back();
    return values.GetRowCount() == 0 ? 0 : values.FirstId + values.GetRowCount() - 1;
}

} // namespace

TrackValueReader::TrackValueReader(const SortTables& tables, XSqlDatabase& db) : tables_(tables), db_(db) {}

TrackValueReader::~TrackValueReader() = default;

XSqlStatement* TrackValueReader::Statement(int64_t linkTable, bool allRows)
{
    std::vector<std::unique_ptr<XSqlStatement>>& kept = allRows ? allStatements_ : rowStatements_;
    if (kept.size() <= static_cast<size_t>(linkTable))
        kept.resize(static_cast<size_t>(linkTable) + 1);
    std::unique_ptr<XSqlStatement>& slot = kept[static_cast<size_t>(linkTable)];
    if (slot)
        return slot.get();
    const SortTableIDToQuarn& links = *tables_.LinkTables[static_cast<size_t>(linkTable)];
    const SortTableValues& values = *tables_.ValueTables[static_cast<size_t>(links.ValueTable)];
    const XStr link = QuoteSqlIdentifier(links.TableName);
    // The links in the order the copies hold them (the index on id keeps
    // equal ids in row order), each with its value row when that is new. A
    // new album value's track count is the one the scan's end would store:
    // its links as they are now (counted from the links read, when they are
    // read at once, since only rows the copies do not hold can link to it).
    XStr albumColumns;
    if (values.IsAlbumTable) {
        albumColumns = allRows ? XStr(u", v.albumartistidx")
                               : XStr::Formatted(u", v.albumartistidx, (SELECT COUNT(*) FROM %s c WHERE c.t_id = l.t_id)",
                                                 link);
    }
    const XStr sql =
        allRows ? XStr::Formatted(u"SELECT l.id, l.t_id, l.entryorder, v.iId, v.storedvalue, v.sortvalue%s FROM %s l "
                                  u"LEFT JOIN %s v ON v.iId = l.t_id AND v.iId > ? WHERE l.id > ? ORDER BY l.id, "
                                  u"l.rowid;",
                                  albumColumns, link, QuoteSqlIdentifier(values.TableName))
                : XStr::Formatted(u"SELECT l.t_id, l.entryorder, v.iId, v.storedvalue, v.sortvalue%s FROM %s l "
                                  u"LEFT JOIN %s v ON v.iId = l.t_id AND v.iId > ? WHERE l.id = ? ORDER BY l.rowid;",
                                  albumColumns, link, QuoteSqlIdentifier(values.TableName));
    auto statement = std::make_unique<XSqlStatement>();
    if (!XSqlStatement::Prepare(*statement, sql, db_)) {
        DebugPrint(u"Could not read the values of new tracks from %s: %s", links.TableName, GetLastErrorText(db_));
        return nullptr;
    }
    slot = std::move(statement);
    return slot.get();
}

int32_t TrackValueReader::NoteNewValue(XSqlStatement& select, int first, bool album, Field& field)
{
    if (select.ColumnIsNull(first))
        return -1;
    const int32_t valueId = select.ColumnInt(first);
    const auto [it, added] = field.newValueIndex.try_emplace(valueId, static_cast<int32_t>(field.newValues.size()));
    if (added) {
        NewValue& value = field.newValues.emplace_back();
        value.stored = select.ColumnText(first + 1);
        value.sort = select.ColumnText(first + 2);
        if (album) {
            value.albumArtistIdx = select.ColumnInt(first + 3);
            if (select.ColumnCount() > first + 4)
                value.trackCount = select.ColumnInt64(first + 4);
        }
    }
    return it->second;
}

bool TrackValueReader::ReadAllLinks(int64_t linkTable, Field& field)
{
    const SortTableIDToQuarn& links = *tables_.LinkTables[static_cast<size_t>(linkTable)];
    const SortTableValues& values = *tables_.ValueTables[static_cast<size_t>(links.ValueTable)];
    XSqlStatement* select = Statement(linkTable, true);
    if (!select)
        return false;
    CallOnDestroy reset([select] { select->Reset(); });
    if (!select->BindInt64(LastHeldValueId(values)) || !select->BindInt64(tables_.LastTrackRowId))
        return false;
    std::vector<Link> read;
    int32_t readTo = tables_.LastTrackRowId;
    while (select->Step()) {
        const int32_t trackId = select->ColumnInt(0);
        read.push_back({trackId, select->ColumnInt(1), select->ColumnInt(2),
                        NoteNewValue(*select, 3, values.IsAlbumTable, field)});
        readTo = std::max(readTo, trackId);
    }
    if (!select->IsDone()) {
        DebugPrint(u"Could not read the values of new tracks from %s: %s", links.TableName, GetLastErrorText(db_));
        return false;
    }
    // Only rows the copies do not hold link to a new value row: counted
    // here, every one of them is.
    if (values.IsAlbumTable) {
        for (NewValue& value : field.newValues)
            value.trackCount = 0;
        for (const Link& link : read) {
            if (link.newValue >= 0)
                ++field.newValues[static_cast<size_t>(link.newValue)].trackCount;
        }
    }
    field.links = std::move(read);
    field.readTo = readTo;
    field.allRead = true;
    return true;
}

void TrackValueReader::ReadLinks(int32_t trackId, int64_t linkTable, Field& field)
{
    rowLinks_.clear();
    if (!field.allRead && field.rowsRead >= rowsBeforeAllRead_ && !ReadAllLinks(linkTable, field)) {
        // Read one by one from here on.
        failed_ = true;
        field.rowsRead = std::numeric_limits<int>::min();
    }
    if (field.allRead && trackId <= field.readTo) {
        const auto first = std::lower_bound(field.links.begin(), field.links.end(), trackId,
                                            [](const Link& link, int32_t id) { return link.trackId < id; });
        for (auto it = first; it != field.links.end() && it->trackId == trackId; ++it)
            rowLinks_.push_back(*it);
        return;
    }
    ++field.rowsRead;
    const SortTableIDToQuarn& links = *tables_.LinkTables[static_cast<size_t>(linkTable)];
    const SortTableValues& values = *tables_.ValueTables[static_cast<size_t>(links.ValueTable)];
    XSqlStatement* select = Statement(linkTable, false);
    if (!select) {
        failed_ = true;
        return;
    }
    // Reset on every way out: a statement left on a row would keep its read
    // lock until the next look-up.
    CallOnDestroy reset([select] { select->Reset(); });
    if (!select->BindInt64(LastHeldValueId(values)) || !select->BindInt64(trackId)) {
        failed_ = true;
        return;
    }
    while (select->Step())
        rowLinks_.push_back(
            {trackId, select->ColumnInt(0), select->ColumnInt(1), NoteNewValue(*select, 2, values.IsAlbumTable, field)});
    if (!select->IsDone()) {
        DebugPrint(u"Could not read the values of track row %d from %s: %s", trackId, links.TableName,
                   GetLastErrorText(db_));
        rowLinks_.clear();
        failed_ = true;
    }
}

void TrackValueReader::GetTrackEntries(int32_t trackId, int64_t linkTable, bool includeUnknown, XStrList* stored,
                                       XStrList* sorts, XStrList* storedAgain, std::vector<int64_t>* albumArtistIdx,
                                       std::vector<int64_t>* trackCounts, std::vector<int64_t>* valueIds)
{
    if (tables_.HoldsTrack(trackId)) {
        tables_.GetTrackEntries(trackId, linkTable, includeUnknown, stored, sorts, storedAgain, albumArtistIdx,
                                trackCounts, valueIds);
        return;
    }
    ClearTrackEntryLists(stored, sorts, storedAgain, albumArtistIdx, trackCounts, valueIds);
    if (linkTable < 0 || linkTable >= static_cast<int64_t>(tables_.LinkTables.size()))
        return;
    const SortTableIDToQuarn& links = *tables_.LinkTables[static_cast<size_t>(linkTable)];
    // A field whose value table is not among the copies shows no values
    // there either.
    if (links.ValueTable < 0 || links.ValueTable >= static_cast<int32_t>(tables_.ValueTables.size()))
        return;
    const SortTableValues& values = *tables_.ValueTables[static_cast<size_t>(links.ValueTable)];
    if (rowsBeforeAllRead_ < 0) {
        // The rows written since the tables were read, as far as their ids
        // tell (some may have gone again since).
        int64_t since = 0;
        XSqlStatement last;
        if (XSqlStatement::Prepare(last, u"SELECT MAX(id) FROM QuarnTable;", db_) && last.Step())
            since = last.ColumnInt64(0) - tables_.LastTrackRowId;
        rowsBeforeAllRead_ = std::max<int64_t>(kRowsReadOneByOne, since / kRowsPerAllRead);
    }
    if (fields_.size() <= static_cast<size_t>(linkTable))
        fields_.resize(static_cast<size_t>(linkTable) + 1);
    Field& field = fields_[static_cast<size_t>(linkTable)];
    ReadLinks(trackId, linkTable, field);
    // As in the copies: a value is used only when its entry order equals its
    // place in the run, and a link to a value row that is not there shows
    // nothing. A value the copies hold is taken from them.
    int32_t position = 0;
    for (const Link& link : rowLinks_) {
        if (link.entryOrder != position++)
            continue;
        const int64_t row = values.FindRow(link.valueId);
        const NewValue* added = link.newValue >= 0 ? &field.newValues[static_cast<size_t>(link.newValue)] : nullptr;
        if (row < 0 && !added)
            continue;
        const char16_t* text = row >= 0 ? values.StoredValues.Get(row) : added->stored.GetText();
        if (!includeUnknown && IsUnknownValue(text))
            continue;
        if (stored)
            stored->Add(text);
        if (sorts)
            sorts->Add(row >= 0 ? values.SortValues.Get(row) : added->sort.GetText());
        if (storedAgain)
            storedAgain->Add(text);
        if (valueIds)
            valueIds->push_back(link.valueId);
        if (values.IsAlbumTable) {
            if (albumArtistIdx)
                albumArtistIdx->push_back(row >= 0 ? values.AlbumArtistIdx[static_cast<size_t>(row)]
                                                   : added->albumArtistIdx);
            if (trackCounts)
                trackCounts->push_back(row >= 0 ? values.TrackCount[static_cast<size_t>(row)] : added->trackCount);
        }
    }
}
