#pragma once

#include "foundation/core/XStr.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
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
// the copies know nothing of. Those rows' links are read from the link
// tables instead, on the connection the caller reads the row on: in the
// caller's read transaction, or while its statement on that connection is
// being stepped, they come from the same committed state as the row. A
// committed row never changes (a changed file gets a new row), nor does the
// value a value id names, so a value the copies hold is taken from them and
// only a value row new since they were read is read with the links.
//
// The copies stay the fast path for every row they hold. A reader that is
// asked for many rows they do not hold (a Search or a menu over a library a
// scan is rewriting) reads all such rows' links of the field in one query
// after the first few, rather than one query a row.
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

    // The fewest rows of one field read one by one before the reader reads
    // all the rows the tables do not hold at once. It reads them at once when
    // it has read one in kRowsPerAllRead of those there are: a row's own
    // query (7 to 10 us, with its texts) costs about what reading 25 to 30
    // rows' links in one query does, so a page of a few dozen tracks is
    // never worth the whole read unless the scan has written few rows yet.
    static constexpr int kRowsReadOneByOne = 32;
    static constexpr int kRowsPerAllRead = 32;

    const SortTables& Tables() const { return tables_; }
    XSqlDatabase& Database() const { return db_; }

    // SortTables::GetTrackEntries for the track of any row id: the same lists,
    // filled the same way (the entry-order rule, "(Unknown ...)" values left
    // out unless includeUnknown). An album value row new since the tables
    // were read counts the tracks linked to it now.
    void GetTrackEntries(int32_t trackId, int64_t linkTable, bool includeUnknown, XStrList* stored, XStrList* sorts,
                         XStrList* storedAgain, std::vector<int64_t>* albumArtistIdx,
                         std::vector<int64_t>* trackCounts, std::vector<int64_t>* valueIds);

    // Whether a read of the database failed since the reader was made (the
    // values it would have given were left out). A caller that can fail its
    // answer (a page being written) does so rather than show a track
    // without its values.
    bool Failed() const { return failed_; }

private:
    // A value row new since the tables were read.
    struct NewValue {
        XStr stored;
        XStr sort;
        int64_t albumArtistIdx = 0;
        int64_t trackCount = 0;
    };
    // One link row: its value id and entry order, and its new value's index
    // in the field's NewValues (-1: a value the tables hold, or none).
    struct Link {
        int32_t trackId;
        int32_t valueId;
        int32_t entryOrder;
        int32_t newValue;
    };
    // What the reader knows of one field beyond the tables.
    struct Field {
        int rowsRead = 0; // rows read one by one
        // Every link of a row above the tables' last one, up to the largest
        // row id read, when the field's links were read at once.
        bool allRead = false;
        int32_t readTo = 0;
        std::vector<Link> links; // by track row id, then link row
        std::vector<NewValue> newValues;
        std::unordered_map<int32_t, int32_t> newValueIndex; // value id -> index in newValues
    };

    // The links of one row the tables do not hold, in link row order, into
    // rowLinks_ (their new values in the field's newValues).
    void ReadLinks(int32_t trackId, int64_t linkTable, Field& field);
    // Reads every link of the rows above the tables' last one at once.
    bool ReadAllLinks(int64_t linkTable, Field& field);
    // The index in field.newValues of the value of the current row of select
    // (columns from first on: iId, storedvalue, sortvalue, and for the album
    // table albumartistidx and a track count), adding it once; -1 when the
    // link names no new value row.
    int32_t NoteNewValue(XSqlStatement& select, int first, bool album, Field& field);
    // The statements of a field: by row, and of every row at once.
    XSqlStatement* Statement(int64_t linkTable, bool allRows);

    const SortTables& tables_;
    XSqlDatabase& db_;
    std::vector<Field> fields_;                                  // by link table
    std::vector<std::unique_ptr<XSqlStatement>> rowStatements_;  // by link table
    std::vector<std::unique_ptr<XSqlStatement>> allStatements_;  // by link table
    std::vector<Link> rowLinks_;                                 // the last ReadLinks
    // How many rows of a field are read one by one before all are read at
    // once; set at the first row the tables do not hold.
    int64_t rowsBeforeAllRead_ = -1;
    bool failed_ = false;
};
