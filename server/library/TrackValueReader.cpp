#include "server/library/TrackValueReader.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "server/common/DebugLog.h"
#include "server/library/SortTables.h"

TrackValueReader::TrackValueReader(const SortTables& tables, XSqlDatabase& db) : tables_(tables), db_(db) {}

TrackValueReader::~TrackValueReader() = default;

XSqlStatement* TrackValueReader::Statement(int64_t linkTable)
{
    if (statements_.size() <= static_cast<size_t>(linkTable))
        statements_.resize(static_cast<size_t>(linkTable) + 1);
    std::unique_ptr<XSqlStatement>& slot = statements_[static_cast<size_t>(linkTable)];
    if (slot)
        return slot.get();
    const SortTableIDToQuarn& links = *tables_.LinkTables[static_cast<size_t>(linkTable)];
    const SortTableValues& values = *tables_.ValueTables[static_cast<size_t>(links.ValueTable)];
    const XStr link = QuoteSqlIdentifier(links.TableName);
    // The link rows of one track in the order the copies hold them (the
    // index on id keeps equal ids in row order), each with its value row
    // when there is one. An album's track count is the one the scan's end
    // would store: its link rows as they are now.
    const XStr albumColumns =
        values.IsAlbumTable
            ? XStr::Formatted(u", v.albumartistidx, (SELECT COUNT(*) FROM %s c WHERE c.t_id = l.t_id)", link)
            : XStr();
    const XStr sql = XStr::Formatted(u"SELECT l.t_id, l.entryorder, v.iId, v.storedvalue, v.sortvalue%s FROM %s l "
                                     u"LEFT JOIN %s v ON v.iId = l.t_id WHERE l.id = ? ORDER BY l.rowid;",
                                     albumColumns, link, QuoteSqlIdentifier(values.TableName));
    auto statement = std::make_unique<XSqlStatement>();
    if (!XSqlStatement::Prepare(*statement, sql, db_)) {
        DebugPrint(u"Could not read the values of new tracks from %s: %s", links.TableName, GetLastErrorText(db_));
        return nullptr;
    }
    slot = std::move(statement);
    return slot.get();
}

void TrackValueReader::ReadValues(int32_t trackId, int64_t linkTable)
{
    values_.clear();
    if (linkTable < 0 || linkTable >= static_cast<int64_t>(tables_.LinkTables.size()))
        return;
    const SortTableIDToQuarn& links = *tables_.LinkTables[static_cast<size_t>(linkTable)];
    // A field whose value table is not among the copies shows no values
    // there either.
    if (links.ValueTable < 0 || links.ValueTable >= static_cast<int32_t>(tables_.ValueTables.size()))
        return;
    const bool album = tables_.ValueTables[static_cast<size_t>(links.ValueTable)]->IsAlbumTable;
    XSqlStatement* select = Statement(linkTable);
    if (!select) {
        failed_ = true;
        return;
    }
    // Reset on every way out: a statement left on a row would keep its read
    // lock until the next look-up.
    CallOnDestroy reset([select] { select->Reset(); });
    if (!select->BindInt64(trackId)) {
        failed_ = true;
        return;
    }
    // As in the copies: a value is used only when its entry order equals its
    // place in the run, and a link to a missing value row shows nothing.
    int32_t position = 0;
    while (select->Step()) {
        if (select->ColumnInt(1) != position++ || select->ColumnIsNull(2))
            continue;
        LiveValue& value = values_.emplace_back();
        value.valueId = select->ColumnInt(0);
        value.stored = select->ColumnText(3);
        value.sort = select->ColumnText(4);
        value.album = album;
        if (album) {
            value.albumArtistIdx = select->ColumnInt(5);
            value.trackCount = select->ColumnInt64(6);
        }
        value.unknown = IsUnknownValue(value.stored.GetText());
    }
    if (!select->IsDone()) {
        DebugPrint(u"Could not read the values of track row %d from %s: %s", trackId, links.TableName,
                   GetLastErrorText(db_));
        values_.clear();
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
    ReadValues(trackId, linkTable);
    for (const LiveValue& value : values_) {
        if (!includeUnknown && value.unknown)
            continue;
        if (stored)
            stored->Add(value.stored.GetText());
        if (sorts)
            sorts->Add(value.sort.GetText());
        if (storedAgain)
            storedAgain->Add(value.stored.GetText());
        if (valueIds)
            valueIds->push_back(value.valueId);
        if (value.album) {
            if (albumArtistIdx)
                albumArtistIdx->push_back(value.albumArtistIdx);
            if (trackCounts)
                trackCounts->push_back(value.trackCount);
        }
    }
}
