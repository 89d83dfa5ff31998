#pragma once

#include "server/common/MediaReadLocks.h"
#include "server/library/MediaReadConnections.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

class clsDBInterface;
class SortTables;
class XSqlDatabase;
class XSqlStatement;
class XStrList;
struct BrowseResult;
struct ChildEntry;
struct ChildRef;
struct TrackSource;

// The tracks of a container as child entries: ListContainerTracks (declared
// with the other builders in NodeBuilders.h) decides whether a container
// shows tracks, how their titles are decorated, and builds the query;
// BuildTrackList turns the rows of a track query into entries.

// Title decorations of BuildTrackList, as bits.
inline constexpr uint32_t kFrontArtist = 0x1;   // the first artist and " - " in front of the title
inline constexpr uint32_t kTrackNumber = 0x2;   // the track number in front of the title
inline constexpr uint32_t kEndArtist = 0x4;     // "  [" the first artist "]" after the title
inline constexpr uint32_t kYear = 0x8;          // the year in front of the title
inline constexpr uint32_t kDiscNumber = 0x10;   // the disc number in front, for sets of more than one disc

// Fills columns (emptied first) with the 14 columns every track query reads,
// in order: "id", "iId", "title", "track", "disc", "year", "MainArtSizeCRC",
// "size", "lengthms", "frequency", "bitrate", "channels", "bits", "FileName".
void TrackColumnNames(XStrList& columns);

// Runs a prepared track query to its end and appends one track entry (kind
// 0, under parent) per row that passes the Search being answered and the
// A-to-Z letter (0: none): its numbers and file from the columns found by
// name, its artists, albums, album artists, composers, conductors and genres
// from the sort tables, its title decorated as flags say, and for an album
// listing a sort text that orders by disc, then track. A step error or a
// track's values that cannot be read end the list and set result's
// ReadFailed: no track is listed without its values, and the request fails
// rather than answer a list cut short.
void BuildTrackList(clsDBInterface& db, XSqlStatement& rows, BrowseResult& result, int32_t letter, int32_t parent,
                    uint32_t flags, bool albumListing);

// Runs a prepared track query to its end, as BuildTrackList does, but lists
// each accepted row only by its row id, item id and sort key
// (AddListedTrack): the query needs no more columns than "id", "iId",
// "title", "track", "disc", "year" (and the movement columns of a work
// listing). ListedTrackReader reads the entry back when it is written.
// listedRowIds, when given, maps item ids to the row ids the sort tables
// know them by, for rows a scan has rewritten since the tables were read. A
// failed read sets result's ReadFailed, as for BuildTrackList.
void ListTrackRows(clsDBInterface& db, XSqlStatement& rows, BrowseResult& result, int32_t letter,
                   const TrackSource& source, const std::unordered_map<int64_t, int32_t>* listedRowIds = nullptr);

// What reading a child of a listing back found.
struct ListedChild {
    enum class State {
        Found,  // entry is the child
        Gone,   // no row holds the track's file any more (a scan removed it)
        Failed, // the database could not be read (a statement failed to prepare or step)
    };
    State state = State::Gone;
    std::shared_ptr<ChildEntry> entry;
};

// The entries of a listing's children as they are written: a full entry as
// kept; a listed track read from its row by id, as BuildTrackList would
// have made it, one statement per reader. A track whose row is gone is
// looked for by its item id: a scan that rewrites a changed file gives it a
// new row with the same item id, and the track is written from that row
// (its value lists still from the sort tables, under the row id it was
// listed by). On the library object's own connection and sort tables under
// BrowseMutex; on a read connection and a copy of the sort tables without
// it.
class ListedTrackReader {
public:
    explicit ListedTrackReader(clsDBInterface& db);
    // The statements are prepared on database at the first read and kept
    // in statements; tables must outlive the reader. The tracks of the
    // reader's life are read in one read transaction, begun at its first
    // read and ended when it ends: it must end before database closes.
    ListedTrackReader(XSqlDatabase& database,
                      std::unique_ptr<XSqlStatement> (&statements)[kListedTrackStatements], const SortTables& tables);
    ~ListedTrackReader();
    ListedTrackReader(const ListedTrackReader&) = delete;
    ListedTrackReader& operator=(const ListedTrackReader&) = delete;

    ListedChild Read(const BrowseResult& record, const ChildRef& child);

private:
    struct Statements;
    XSqlDatabase& database_;
    // The reader's thread uses database_ while the reader lives.
    MediaConnectionUse use_;
    std::unique_ptr<XSqlStatement> (&kept_)[kListedTrackStatements];
    const SortTables& tables_;
    std::unique_ptr<Statements> statements_; // made at the first track read
};
