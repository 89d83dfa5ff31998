#pragma once

#include "foundation/core/XStr.h"
#include "foundation/formats/XSqlite.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

class XDbField;
struct LibraryContext;
struct PendingTrack;
struct ScanOptions;

// The rows of the media database that the scanner writes for its tracks: one
// QuarnTable row per audio file, and for every browse field one link row per
// value ("t_<field>_to_quarn": track row id, value id, the value's place in
// the tag) pointing at a value row that is found or added in the field's
// value table; album rows are told apart by album artist and album folder.
// Value rows are never deleted. Every value is bound to its statement; the
// names of the field list are quoted.

// The statements the writer runs within one write operation, each prepared
// at its first use and then reused with new values. Must end before the
// operation does.
class TrackStatements {
public:
    explicit TrackStatements(LibraryContext& context);
    TrackStatements(const TrackStatements&) = delete;
    TrackStatements& operator=(const TrackStatements&) = delete;

    // A statement of fixed text.
    XSqlStatement* Get(std::u16string_view sql) { return fixed_.Get(sql); }
    // The statements run for every track, kept apart so that their texts are
    // not looked up each time: the track's play count and row id by iId, its
    // removal, the QuarnTable insert (columns of TrackColumns), and the
    // look-up, insert and update of an UpStreamArt element.
    enum class Fixed { PlayCount, RowId, DeleteTrack, InsertTrack, FindUpStream, AddUpStream, SetUpStream, Count };
    XSqlStatement* Get(Fixed which);

    // What the writer needs of each browse field, worked out once per write
    // operation: the names of its sort tags ("<field> Sort", and the same
    // without spaces), whether its values take articles under the scan's
    // options, whether it is the album field, and its unknown-value text.
    struct BrowseField {
        const XDbField* field = nullptr;
        XStr sortTag;
        XStr sortTagWithoutSpaces;
        bool articles = false;
        bool album = false;
        XStr unknownValue;
    };
    // The browse fields of the field list, in list order.
    const std::vector<BrowseField>& BrowseFields();
    // The statements of a browse field: its value look-up (for the album
    // field with or without the album artist condition), value insert, sort
    // value update, link insert and link removal.
    XSqlStatement* FindValue(const XDbField& field, bool byAlbumArtist);
    XSqlStatement* AddValue(const XDbField& field);
    XSqlStatement* SetSortValue(const XDbField& field);
    XSqlStatement* AddLink(const XDbField& field);
    XSqlStatement* DeleteLinks(const XDbField& field);

private:
    struct FieldStatements {
        std::unique_ptr<XSqlStatement> find;
        std::unique_ptr<XSqlStatement> findByAlbumArtist;
        std::unique_ptr<XSqlStatement> add;
        std::unique_ptr<XSqlStatement> setSort;
        std::unique_ptr<XSqlStatement> link;
        std::unique_ptr<XSqlStatement> deleteLinks;
    };
    // The statement of slot, prepared from makeSql() at the first use.
    template <typename MakeSql>
    XSqlStatement* Ready(std::unique_ptr<XSqlStatement>& slot, const MakeSql& makeSql);

    LibraryContext& context_;
    XSqlDatabase& db_;
    XSqlStatementCache fixed_;
    std::unique_ptr<XSqlStatement> perTrack_[static_cast<size_t>(Fixed::Count)];
    std::unordered_map<const XDbField*, FieldStatements> fields_;
    std::optional<std::vector<BrowseField>> browseFields_;
};

// Runs a statement that returns no rows; true when it ran to its end (false
// for no statement).
bool RunToEnd(XSqlStatement* statement);

// Writes every queued track of the context, in queue order, inside the
// caller's write operation; the queue is left as it is (the flush empties it
// once the operation is committed). A file whose row is there already is
// replaced: its old row and links go, the new row takes its play count. A
// track whose insert fails is logged and skipped.
void StorePendingTags(LibraryContext& context);

// A value of the QuarnTable insert: a 64-bit integer, or a text that the
// column's declared type converts as SQLite converts a quoted literal (a view
// of the track's own text, valid while the track is unchanged).
struct TrackValue {
    bool isText = false;
    int64_t number = 0;
    std::u16string_view text;
};

// The columns of a track's QuarnTable row, quoted, in the order of
// BuildTrackValues.
std::vector<XStr> TrackColumns(const LibraryContext& context);
// The values of a track's QuarnTable row (without its automatic id): iId,
// RootFolderID, FileCreateTime, FileWriteTime, PlayCount, FileName, the two
// art keys, ArtFileName, ArtFileWriteTime, FolderHash (PathHash of the
// file's folder with its trailing '/'), then the text of each typed field of
// the field list (its tag, empty when absent). Ranks the track's art for the
// up-stream art of its values when it has art.
std::vector<TrackValue> BuildTrackValues(LibraryContext& context, TrackStatements& statements, PendingTrack& track,
                                         int64_t iId, int64_t playCount);

// Writes the link rows (and the value rows they need) of one inserted track.
void StoreBrowseValues(LibraryContext& context, TrackStatements& statements, int64_t trackRowId,
                       PendingTrack& track);

// The id of the value row of a browse field with this stored text (for the
// album field also this album artist row, unless albumArtistId is -1, and
// this album folder key); a missing row is added unless lookupOnly. An empty
// sort text found empty in the row is filled in. 0 for an empty stored text,
// a row not found with lookupOnly, or a failed insert.
int32_t FindOrAddBrowseValue(LibraryContext& context, TrackStatements& statements, const XDbField& field,
                             const XStr& stored, const XStr& sort, int64_t albumArtistId, bool lookupOnly,
                             int64_t albumPathHash);

// The folder key that tells albums of one name apart: 0 when the options
// keep albums apart by name and album artist only (UseAlbumFolderHashINV 1)
// or when the disc tag gives a disc total above 1 (unless
// UseAlbumFolderHashINV is 2); otherwise PathHash of the file's folder, where
// disc folders ("CD1", "Disc 2", "Hits, Disc 1", " [CD 1/2]"...) count as
// the album folder they belong to when MultiDiscToAlbum and
// UseAlbumFolderHashINV are both 0.
int64_t AlbumPathHash(const ScanOptions& options, PendingTrack& track);

// The sort value to store: the sort text, or else the stored text, with
// accented Latin letters replaced by their ASCII letters; stays empty when
// there was no sort text and folding changed nothing.
void MakeSortValue(const XStr& stored, XStr& sort);

// Removes a track's row and its link rows (value rows stay), inside the
// caller's write operation.
void DeleteTrack(LibraryContext& context, TrackStatements& statements, int64_t iId);

// At the end of a scan that changed the library, in one write operation:
// the album track counts recounted, CleanFlag "1", LibraryUpdateID raised by
// 1. False when the operation could not be written (CleanFlag then stays
// "0" and the next scan does it again).
bool CountAlbumTracks(LibraryContext& context);
