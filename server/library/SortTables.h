#pragma once

#include "foundation/core/XStr.h"
#include "foundation/core/XStrList.h"
#include "foundation/core/XStringPool.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class XDbFieldList;
class XSqlDatabase;

// In-memory copies of the media database's value tables ("t_" and a field,
// such as t_album) and link tables (t_album_to_quarn), so that the browse
// tree learns a track's artists, albums, genres... with a binary search
// instead of one query per track and field. The copies belong to one library
// generation (LibraryUpdateID) and are replaced whole when it changes. Used
// under BrowseMutex only.

// -1, 0 or 1 comparing two 32-bit keys as unsigned numbers: the order of the
// sorted lists of the library (link records, user images, registry buckets).
int CompareFirstKey(uint32_t a, uint32_t b);

// One link row: the track's QuarnTable row id, the value row's iId and the
// value's 0-based position among the track's values of the field.
struct ST_TableIDToQuarnEntry {
    int32_t id;
    int32_t t_id;
    int32_t entryorder;
};
static_assert(sizeof(ST_TableIDToQuarnEntry) == 12, "link records are packed 12-byte records");

// A reusable list of texts for the search conditions: Reset forgets the texts
// without freeing them, Add overwrites the next slot. Only the first
// GetCount() items are meaningful.
class TagValueList {
public:
    void Reset() { used_ = 0; }
    void Add(const XStr& text);
    int64_t GetCount() const { return used_; }
    // Item i of the used ones (0 <= i < GetCount()).
    const XStr& At(int64_t i) const { return items_.At(i); }

private:
    XStrList items_;
    int64_t used_ = 0;
};

// The copy of one value table, rows in iId order.
struct SortTableValues {
    int32_t FirstId = 0; // iId of the first row
    bool IsAlbumTable = false;
    XStr FieldName;
    XStr TableName;
    XStringPool StoredValues;
    XStringPool SortValues;
    // The album table only: albumartistidx and trackcount of every row.
    std::vector<int64_t> AlbumArtistIdx;
    std::vector<int64_t> TrackCount;
    // The iId of every row, kept only when the ids are not contiguous: rows
    // are then found by binary search instead of by position.
    std::vector<int32_t> Ids;

    int64_t GetRowCount() const { return StoredValues.GetCount(); }
    // The row that holds value id; -1 when the table has none.
    int64_t FindRow(int32_t valueId) const;
};

// The copy of one link table, records in ascending track row id.
class SortTableIDToQuarn {
public:
    // The first record of Records whose track id equals id (records compared
    // with CompareFirstKey); -1 when none does. Changes nothing: the pages of
    // several requests look records up at once.
    int64_t FindFirst(int32_t id) const;
    // Calls visit(record) for each record of the track, in order, whether
    // the table keeps its records or has made them uniform.
    template <typename Visit>
    void ForEachRecord(int32_t trackId, Visit&& visit) const;
    // When every record names one value at entry order 0 and no track has
    // two (a field no track has a value of links every track to its one
    // "(Unknown ...)" value), keeps that value and a bit per track id from
    // the first instead of Records, 12 bytes a track. Otherwise changes
    // nothing.
    void MakeUniform();
    bool IsUniform() const { return uniform_; }
    // The bytes the records take, kept or made uniform.
    size_t RecordBytes() const;

    std::vector<ST_TableIDToQuarnEntry> Records;
    // Index in SortTables::ValueTables of the value table the records point
    // into; -1 when the field's value table is not loaded.
    int32_t ValueTable = -1;
    XStr FieldName;
    // The link table's SQL name, for reading the rows the copies do not hold
    // (TrackValueReader).
    XStr TableName;

private:
    bool uniform_ = false;
    int32_t uniformValue_ = 0;
    int32_t uniformFirst_ = 0;         // the first track id of uniformTracks_
    std::vector<bool> uniformTracks_; // whether track uniformFirst_ + i has the record
};

template <typename Visit>
void SortTableIDToQuarn::ForEachRecord(int32_t trackId, Visit&& visit) const
{
    if (uniform_) {
        const int64_t bit = static_cast<int64_t>(trackId) - uniformFirst_;
        if (bit >= 0 && bit < static_cast<int64_t>(uniformTracks_.size()) && uniformTracks_[static_cast<size_t>(bit)])
            visit(ST_TableIDToQuarnEntry{trackId, uniformValue_, 0});
        return;
    }
    const int64_t first = FindFirst(trackId);
    if (first < 0)
        return;
    for (size_t i = static_cast<size_t>(first); i < Records.size() && Records[i].id == trackId; ++i)
        visit(Records[i]);
}

class SortTables {
public:
    // The index in LinkTables of the field's link table (exact, case-sensitive
    // name); -1 when there is none.
    int64_t FindTable(const char16_t* fieldName) const;

    // Adds, with TagValueList::Add, the non-empty stored texts of one field for
    // one track, in the order of the track's tag.
    void GetTrackValues(int32_t trackId, int64_t linkTable, TagValueList& values) const;

    // Fills each given list (null: not wanted) with one entry per value of
    // the field for the track: stored texts, sort texts, stored texts again,
    // album-artist indexes and track counts (album table only), value ids.
    // Every given list is emptied first. Values whose stored text begins with
    // "(Unknown " (ASCII case ignored) are left out unless includeUnknown.
    void GetTrackEntries(int32_t trackId, int64_t linkTable, bool includeUnknown, XStrList* stored,
                         XStrList* sorts, XStrList* storedAgain, std::vector<int64_t>* albumArtistIdx,
                         std::vector<int64_t>* trackCounts, std::vector<int64_t>* valueIds) const;

    // Calls visit(values, row, valueId) for each value of one field for one
    // track, in the order of the track's tag: the value table, the value's
    // row in it and its id. GetTrackValues and GetTrackEntries list these.
    template <typename Visit>
    void ForEachTrackValue(int32_t trackId, int64_t linkTable, Visit&& visit) const;

    // The bytes the copies hold (texts, numbers, records), for the benchmark.
    size_t MemoryBytes() const;

    // Whether the copies hold the values of the track of that QuarnTable row
    // id: it existed when they were read. Row ids are never used again, so a
    // row a scan under way has committed since (a new file, or a changed one
    // written again) has a larger id, and its values are only in the
    // database until the next generation's copies are read.
    bool HoldsTrack(int32_t trackId) const { return trackId <= LastTrackRowId; }

    // The library generation of the copies; -1 until the first load.
    int32_t Generation = -1;
    // The largest QuarnTable row id when the copies were read; -1 until the
    // first load (no track is held).
    int32_t LastTrackRowId = -1;
    // Shared and never changed once loaded: a copy of SortTables is a
    // snapshot of one generation that a later reload leaves as it is.
    std::vector<std::shared_ptr<const SortTableValues>> ValueTables;
    std::vector<std::shared_ptr<const SortTableIDToQuarn>> LinkTables;

};

// Empties each given list of GetTrackEntries (null: not wanted).
void ClearTrackEntryLists(XStrList* stored, XStrList* sorts, XStrList* storedAgain,
                          std::vector<int64_t>* albumArtistIdx, std::vector<int64_t>* trackCounts,
                          std::vector<int64_t>* valueIds);

// Whether a stored value is a placeholder for a missing one: it begins with
// "(Unknown " (ASCII letters compared without regard to case).
bool IsUnknownValue(const char16_t* text);

template <typename Visit>
void SortTables::ForEachTrackValue(int32_t trackId, int64_t linkTable, Visit&& visit) const
{
    if (linkTable < 0 || linkTable >= static_cast<int64_t>(LinkTables.size()))
        return;
    const SortTableIDToQuarn& links = *LinkTables[static_cast<size_t>(linkTable)];
    if (links.ValueTable < 0 || links.ValueTable >= static_cast<int32_t>(ValueTables.size()))
        return;
    const SortTableValues& values = *ValueTables[static_cast<size_t>(links.ValueTable)];
    // A value is used only when its entry order equals its place in the run,
    // so a track whose entries run 0, 2 shows only its first value.
    int32_t position = 0;
    links.ForEachRecord(trackId, [&](const ST_TableIDToQuarnEntry& record) {
        if (record.entryorder == position++) {
            const int64_t row = values.FindRow(record.t_id);
            if (row >= 0)
                visit(values, row, record.t_id);
        }
    });
}

// Points at which a test can make the loads of one library generation fail
// as an allocation failing midway would (by throwing): each is called, when
// set, inside the load's read transaction on MainDB. Set them while no
// request runs; unset outside tests.
struct LibraryLoadHooks {
    // After each table of the sort tables is read, before they are taken over.
    std::function<void()> tableRead;
    // After the search titles are read, before they are taken over.
    std::function<void()> titlesRead;
};
LibraryLoadHooks& TestLibraryLoadHooks();

// Reads every value table and link table of the field list, and the largest
// track row id, into new copies for generation and swaps them in whole.
// Nothing happens when the tables already hold that generation. The caller
// runs this inside one read transaction, in which it also read the
// generation, so that the copies show one committed state of the library. When a table cannot be read (busy, or
// a table the field list names is missing) or the field list is still empty,
// the old copies and their generation stay and the result is false, so the
// next request tries again.
[[nodiscard]] bool LoadSortTables(SortTables& tables, int32_t generation, XSqlDatabase& db,
                                  const XDbFieldList& fields);
