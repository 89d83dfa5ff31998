#pragma once

#include "foundation/core/XStr.h"
#include "foundation/core/XStrList.h"
#include "server/library/ControlPoints.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The records of one browse answer: the children of a container as the node
// builders list them (BrowseResult, with its child entries), the text the
// answer is written into (DidlBuffer), and the cache of answers kept for
// paging (DidlCache). The browse tree fills them; the library object owns the
// cache.

// The values of one tag of a child entry (its artists, albums...), in order,
// kept in one text: a listing of a whole library holds tens of thousands of
// entries with six such lists each. A value ends at its first U+0000, as a
// library text does.
class EntryValues {
public:
    int64_t GetCount() const;
    // The value at index, 0 to GetCount() - 1.
    std::u16string_view At(int64_t index) const;
    void Add(std::u16string_view value);
    void Clear() { text_.clear(); }
    // Empties the list and adds every item of list.
    void Assign(const XStrList& list);
    // The values joined by separator.
    XStr Join(std::u16string_view separator) const;

private:
    std::u16string text_; // every value followed by U+0000
};

// One child of a browse answer that is an item: a library track, a text
// line, a fixed URL, a radio station or a capture input. A new entry holds 0
// in every number and empty texts and lists.
struct ChildEntry {
    enum : int32_t { LibraryTrack = 0, TextLine = 1, FixedUrl = 2, RadioStation = 3, CaptureInput = 4 };

    int32_t Kind = LibraryTrack;
    int32_t Parent = 0; // container index of the container the entry belongs to
    XStr Title;         // the shown title, or the text of a text line
    XStr SortText;      // the sort key; empty: the title is the key
    int64_t ItemId = 0; // tracks: iId; fixed URLs, stations, inputs: the FixedURLs row id
    int64_t ArtKey = 0; // the track's MainArtSizeCRC
    int32_t SampleRate = 0;
    int16_t Bits = 0;
    int16_t Channels = 0;
    int32_t Bitrate = 0; // bits per second
    int32_t LengthMs = 0;
    int64_t Size = 0;
    int16_t Year = 0;
    int16_t TrackNumber = 0;
    int16_t DiscNumber = 0;
    int16_t DiscTotal = 0;
    EntryValues Artists;
    EntryValues Albums;
    EntryValues AlbumArtists;
    EntryValues Composers;
    EntryValues Conductors;
    EntryValues Genres;
    XStr FilePath;     // the audio file, or the source a builder records
    XStr StreamFormat; // stations and fixed URLs: the stream's format as an extension (".mp3")
    XStr PlainTitle;   // a track's title without decorations
};

// One child item of a listing, in output order: a full entry (Source
// kEntry: Id is its position in Entries) or a library track kept as its
// QuarnTable row id (Id), its file's item id (ItemId, the iId of the file's
// path) and the position in TrackSources of how it is read back and shown
// when it is written. A listing of a whole library keeps only these, a few
// bytes per track; the track's texts are read when written. A scan that
// rewrites a changed file gives it a new row but keeps its item id, by which
// the track is then found again.
struct ChildRef {
    static constexpr int32_t kEntry = -1;
    int32_t Id = 0;
    int32_t Source = kEntry;
    // While the listing is built: the position of the track's sort key in
    // the listing's SortKeys.
    uint32_t Key = 0;
    int64_t ItemId = 0;

    bool IsTrack() const { return Source != kEntry; }
};

// How the tracks of one track query are shown: the parent they are listed
// under and the title decorations they get (TrackLists.h).
struct TrackSource {
    int32_t Parent = 0;
    uint32_t Flags = 0;
    bool AlbumListing = false; // sort text by disc, then track
    bool WorkListing = false;  // movement name and number read too

    bool operator==(const TrackSource&) const = default;
};

// The sort keys of the listed tracks while a listing is built, one block of
// NUL-terminated texts. Empty keys (tracks listed in their final order) take
// no room.
class ListingKeys {
public:
    uint32_t Add(std::u16string_view key);
    const char16_t* At(uint32_t key) const { return key == kEmptyKey ? u"" : text_.data() + starts_[key]; }
    size_t GetBytes() const { return text_.capacity() * sizeof(char16_t) + starts_.capacity() * sizeof(uint32_t); }
    // Empties the block and gives its memory back.
    void Free();

private:
    static constexpr uint32_t kEmptyKey = UINT32_MAX;

    std::u16string text_;
    std::vector<uint32_t> starts_;
};

class PassingTrackRun;

// The children of one container as listed for one request; kept by the DIDL
// cache for the pages that follow.
struct BrowseResult {
    int32_t ContainerIndex = 0;
    // The kept listing the record is (0: not kept). A page that finds tracks
    // gone replaces the record in the cache by a copy without them, which
    // keeps the id.
    uint64_t ListingId = 0;
    uint32_t LastUse = 0;  // tick (ms) when made or last regenerated
    int32_t UpdateId = 0;  // the library generation it was listed from
    uint32_t Lifetime = 0; // ms it may stay cached; 0: never cached
    XStr Filter;           // the Browse Filter it was written for
    // Child containers (registry indexes), in output order.
    std::vector<int32_t> Containers;
    // Full child entries (text lines, stations, fixed URLs, and tracks
    // listed by id) in the order they were added. Shared: an answer's items
    // are written after BrowseMutex is released, and the entries of its
    // window outlive the record if the cache drops it meanwhile.
    std::vector<std::shared_ptr<ChildEntry>> Entries;
    ChildEntry* CurrentEntry = nullptr;
    // How listed tracks are read back (ChildRef::Source).
    std::vector<TrackSource> TrackSources;
    // The output order of the child items.
    std::vector<ChildRef> Order;
    // Library tracks listed by row id (each in Order unless a builder
    // emptied it, or in Run).
    size_t ListedTracks = 0;
    // Set by a builder when the media database could not be read for the
    // listing (a track query failed to step, or a track's values could not be
    // read): the listing lacks what it should hold, so the answer fails and
    // the record is never kept.
    bool ReadFailed = false;
    // Set before the listing when the record serves the answer of one
    // window and is never kept (a Search): a listing may then leave tracks
    // in Run for FinishListing to place only those of the window.
    bool OneWindow = false;
    // Library tracks listed after Order's items and not placed in it yet
    // (only when OneWindow). After FinishListing, what is left serves only
    // to fill the window when some of its tracks are found gone; null when
    // nothing is left.
    std::shared_ptr<PassingTrackRun> Run;
    // The items of the run before and after the window FinishListing
    // placed, which Order does not hold.
    size_t ItemsBefore = 0;
    size_t ItemsAfter = 0;
    // Sort keys of the listed tracks; freed once the listing is complete.
    ListingKeys SortKeys;
    // Bytes the listing holds (set when it is complete; the cache bounds
    // records by it and by their stored answer).
    size_t ListingBytes = 0;
    // The last answer written from this record (the DIDL text as sent, its
    // opening element included) and its window and counts; HasAnswer is set
    // once one is stored (a record is kept while its first answer is still
    // being written).
    std::string Didl;
    bool HasAnswer = false;
    uint32_t Start = 0;
    uint32_t Count = 0;
    uint32_t Returned = 0;
    uint32_t Total = 0;

    // Entries and listed tracks together.
    size_t GetEntryCount() const { return Entries.size() + ListedTracks; }
    // The child items of the listing, placed in Order or not.
    size_t GetItemCount() const { return ItemsBefore + Order.size() + ItemsAfter; }
    // Done when the listing is complete: the tracks of a run are placed, the
    // sort keys go and ListingBytes is counted. Of a run after no other
    // item, only the tracks that the window of children from position start
    // (count of them, 0: all) can show are placed, the ones before it
    // counted in ItemsBefore and the rest in ItemsAfter; a run after other
    // items is placed whole.
    void FinishListing(uint32_t start = 0, uint32_t count = 0);
    // What the record holds in the cache: its listing and its stored answer.
    size_t GetBytes() const { return ListingBytes + Didl.size(); }
};

// A new record for the DIDL cache. When the record of a listing of more than
// kLargeListingEntries entries goes, the freed memory is given back to the
// system: such a listing (tens of megabytes) is built on whichever request
// thread asks, and its pages would otherwise stay in that thread's heap arena.
inline constexpr size_t kLargeListingEntries = 10000;
// Sort keys of more bytes are given back to the system in the same way once
// a listing is complete (a listing made in order keeps none).
inline constexpr size_t kLargeListingKeyBytes = size_t{1} << 20;
std::shared_ptr<BrowseResult> MakeBrowseResult();

// Appends a new entry (all defaults) to Entries, makes it CurrentEntry,
// appends its position to Order and returns it for the caller to fill.
ChildEntry& AddChild(BrowseResult& result);
// The position in result's TrackSources of source, appended when new.
int32_t TrackSourceIndex(BrowseResult& result, const TrackSource& source);
// Appends a library track by its row id and its file's item id, read back
// through source, with its sort key, to Order.
void AddListedTrack(BrowseResult& result, const TrackSource& source, int32_t rowId, int64_t itemId,
                    std::u16string_view sortKey);
// A text line (kind 1) with the text under parent.
ChildEntry& AddTextEntry(const XStr& text, int32_t parent, BrowseResult& result);

// The album smart lists a container can be: the node dispatcher lists the
// albums of the one that is set.
struct SmartListFlags {
    bool NewAlbums = false;
    bool RecentAlbums = false;
    bool TopAlbums = false;
    bool TopArtists = false;
    bool LeastPlayedAlbums = false;
    bool JukeboxAlbums = false;

    bool Any() const { return NewAlbums || RecentAlbums || TopAlbums || TopArtists || LeastPlayedAlbums || JukeboxAlbums; }
};

// Where a Browse, Search or BrowseMetadata request came in: what the device
// hands the browse worker besides the action's arguments.
struct BrowseRequestContext {
    ControlPointRequest controlPoint; // the player's headers and address
    std::string localAddress;         // the server address that received the request (dotted)
    std::string contentBaseUrl;       // the device's media URL ("http://host:port/content")
    std::string artBaseUrl;           // the device's album-art URL ("http://host:port/aa")
};

// The UTF-8 text of an answer's children, appended to by the container and
// item writers. Starts with room for 16384 bytes and doubles as it grows.
class DidlBuffer {
public:
    static constexpr size_t kInitialCapacity = 16384;

    DidlBuffer() { text_.reserve(kInitialCapacity); }
    // Appends to text, which the buffer takes over: an answer is written
    // straight after its opening element instead of being copied there,
    // and roomAfter more bytes always fit behind what is written (the
    // closing element), so that neither needs the text moved once more.
    // With expected (bytes, 0: unknown), room for that much text is made at
    // once; the buffer doubles from there if the text grows beyond it.
    DidlBuffer(std::string text, size_t roomAfter, size_t expected = 0);
    void Append(std::string_view text);
    const std::string& Text() const { return text_; }
    size_t GetLength() const { return text_.size(); }
    bool IsEmpty() const { return text_.empty(); }
    // Hands the text over; the buffer is left empty.
    std::string Take() { return std::exchange(text_, std::string()); }
    // Empties the text and gives its memory back.
    void Free();

private:
    std::string text_;
    size_t roomAfter_ = 0;
};

// A monotonic millisecond tick count (CLOCK_MONOTONIC), cut to 32 bits: it
// wraps after about 49.7 days, so ages are taken as unsigned differences.
uint32_t MonotonicTickMs();

// The answers of one control point on one server address.
struct DidlResultList {
    // Shared: a request writing its items from a record keeps it alive when the
    // cache drops it meanwhile.
    std::vector<std::shared_ptr<BrowseResult>> Records;
};

// The browse worker's cache of answers, kept so that the pages of one
// container are cut from one listing and a repeated page is a copy.
class DidlCache {
public:
    // At most this many records per list survive a trim.
    static constexpr size_t kMaxRecordsPerList = 50;
    // Records that hold more bytes go at the next trim: a compact listing
    // of 200,000 tracks (24 bytes each) stays, a listing of a few thousand
    // full entries or a stored answer of every child of a big container
    // does not.
    static constexpr size_t kMaxCachedBytes = size_t{6} << 20;
    // Full trims of an unchanged library are at least this far apart, unless
    // a list holds more than kTrimRecordThreshold records or a record more
    // than kMaxCachedBytes.
    static constexpr uint32_t kTrimIntervalMs = 5000;
    static constexpr size_t kTrimRecordThreshold = 200;

    // A page of a kept listing from its placing until it is answered: its
    // items are read meanwhile without BrowseMutex, and may find tracks gone
    // that move the pages after it.
    struct PageInFlight {
        uint64_t Listing = 0;
        uint32_t Start = 0;
        uint64_t Serial = 0;
    };

    // One key per control point and server address ("name :: address ::
    // local address"), in order of first use; Lists[i] belongs to Keys[i].
    XStrList Keys;
    std::vector<std::unique_ptr<DidlResultList>> Lists;
    DidlResultList* CurrentList = nullptr;
    std::vector<PageInFlight> PagesInFlight;
    // The last listing id or page serial handed out.
    uint64_t LastId = 0;
    uint32_t LastTrimTick = 0;
    int32_t LastTrimUpdateId = 0;
    // The tick source; tests set their own.
    std::function<uint32_t()> Clock = MonotonicTickMs;

    uint32_t Now() const { return Clock(); }
    // The list of a key (exact match), appended with the key when new; it
    // becomes CurrentList.
    DidlResultList& SelectList(const XStr& key);
    // Drops what the cache may no longer keep, for library generation
    // updateId: records holding too many bytes, expired records, all but the
    // 50 most recently used of a list, and records of another generation.
    // Lists left empty go with their keys.
    void Trim(int32_t updateId);
    // Frees every record, list and key (pages in flight stay: they are
    // answered without a kept listing).
    void Clear();
    // The record kept for a listing id, wherever a list keeps it; null when
    // none is kept (any more).
    std::shared_ptr<BrowseResult>* FindListing(uint64_t listing);
};
