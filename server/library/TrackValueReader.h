#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <vector>

class SortTables;
class XSqlDatabase;
class XSqlStatement;
class XStrList;

// A track's values of the browse fields (artists, albums, genres...) for any
// track row of the media database, as SortTables gives them for the rows it
// holds. The sort tables are copies of one library generation; a scan under
// way commits its rows in batches long before it raises the generation, and
// every new file and every changed file written again gets a new row that
// the copies know nothing of. Those rows' values are read from the link and
// value tables instead, on the connection the caller reads the row on: in
// the caller's read transaction, or while its statement on that connection
// is being stepped, they come from the same committed state as the row.
// The copies stay the fast path for every row they hold.
//
// Used by one thread at a time, on one connection; its statements are
// prepared at their first use and reset after each, so they hold no read
// lock between look-ups. It must end before the connection closes.
class TrackValueReader {
public:
    TrackValueReader(const SortTables& tables, XSqlDatabase& db);
    ~TrackValueReader();
    TrackValueReader(const TrackValueReader&) = delete;
    TrackValueReader& operator=(const TrackValueReader&) = delete;

    const SortTables& Tables() const { return tables_; }
    XSqlDatabase& Database() const { return db_; }

    // SortTables::GetTrackEntries for the track of any row id: the same lists,
    // filled the same way (the entry-order rule, "(Unknown ...)" values left
    // out unless includeUnknown). For a row the tables do not hold, the album
    // table's track counts are counted from the link rows as they are now.
    void GetTrackEntries(int32_t trackId, int64_t linkTable, bool includeUnknown, XStrList* stored, XStrList* sorts,
                         XStrList* storedAgain, std::vector<int64_t>* albumArtistIdx,
                         std::vector<int64_t>* trackCounts, std::vector<int64_t>* valueIds);

    // Whether a read of the database failed since the reader was made (the
    // values it would have given were left out). A caller that can fail its
    // answer (a page being written) does so rather than show a track
    // without its values.
    bool Failed() const { return failed_; }

private:
    struct LiveValue {
        int64_t valueId = 0;
        XStr stored;
        XStr sort;
        int64_t albumArtistIdx = 0;
        int64_t trackCount = 0;
        bool album = false; // albumArtistIdx and trackCount are set
        bool unknown = false;
    };
    // Reads the values of a row the tables do not hold into values_, in
    // the order of the track's tag, with the entry-order rule applied.
    void ReadValues(int32_t trackId, int64_t linkTable);
    // The statement that reads one field's values of a track row; null when
    // it cannot be prepared.
    XSqlStatement* Statement(int64_t linkTable);

    const SortTables& tables_;
    XSqlDatabase& db_;
    std::vector<std::unique_ptr<XSqlStatement>> statements_; // by link table
    std::vector<LiveValue> values_; // the last ReadValues, kept for its buffers
    bool failed_ = false;
};
