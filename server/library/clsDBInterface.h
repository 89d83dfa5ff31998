#pragma once

#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/XBuffer.h"
#include "foundation/core/XNamedList.h"
#include "foundation/core/XStr.h"
#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/threads/XThread.h"
#include "server/common/DebugLog.h"
#include "server/common/MediaDatabase.h"
#include "server/library/AlbumArtRequest.h"
#include "server/library/ArtRows.h"
#include "server/library/ArtStore.h"
#include "server/library/BrowseLock.h"
#include "server/library/BrowseResult.h"
#include "server/library/BrowseTreeNodes.h"
#include "server/library/ContainerRegistry.h"
#include "server/library/ControlPoints.h"
#include "server/library/DefinedAudioTypes.h"
#include "server/library/DisplayNameMap.h"
#include "server/library/FixedURLRecord.h"
#include "server/library/RadioDirectoryState.h"
#include "server/library/FolderArt.h"
#include "server/library/ManualBrowseArt.h"
#include "server/library/MediaReadConnections.h"
#include "server/library/PlayTracking.h"
#include "server/library/SearchConditions.h"
#include "server/library/SortTables.h"
#include "server/library/TrackSearch.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class clsDBInterface;
class PlaylistFile;

// Serialises, in a server child, everything that reads or changes the library
// object's shared state: Browse, Search and BrowseMetadata requests, the
// SystemUpdateID refresh, the stream look-up, the play-count job, the
// protocolInfo and content-type look-ups and the object's teardown. The
// thread that holds it may take it again (the browse worker re-enters itself,
// a Search runs the browse worker inside its own hold).
//
// Lock order in the server child, outermost first:
//   1. BrowseMutex;
//   2. DBWriteLock, the media database's cross-process write lock (taken only
//      by the play-count job, inside BrowseMutex);
//   3. SQLite's own locks on the media database: a connection's read lock,
//      taken by its first read and kept until its transaction ends or its
//      statement is reset; the write lock of an UPDATE;
//   4. innermost, each guarding its own data only and held for no wait: the
//      read-connection pool's mutex, the art reader's and the art store's
//      mutexes, PlayLock, the job pool's queue, the settings lock.
// The database runs in rollback-journal mode: a writer's commit (the
// scanner's, under DBWriteLock, for as long as its busy waits last) waits for
// every read lock, and once it waits no new read lock is granted. Reading
// the tracks of a page without BrowseMutex (a pooled read connection, see
// BrowseWorker.cpp) adds two rules, checked in debug builds:
//   (1) a thread that does not already hold BrowseMutex never waits for it
//       while it holds a media database read lock: what a page's item writer
//       needs of the library object (protocolInfo texts, item classes,
//       parent ids, settings) is read under the lock before its tracks are
//       read, or is fixed from construction on (DefinedAudioTypes);
//   (2) nothing waits for DBWriteLock while a media database connection it
//       uses holds a read lock (the holder of BrowseMutex uses the library
//       object's own connection, MainDB).
// SQLite's locks on the media database are POSIX record locks: they belong
// to the whole process, and closing any descriptor of the file drops all of
// them, so nothing here opens the file but SQLite (its size is read from its
// directory entry, GetFileSizeWithoutOpening).
// Within its hold, a holder of BrowseMutex may read on a pooled connection
// (a Search does) but then holds no read lock on MainDB. Every read
// transaction belongs to a scope that ends it on every way out
// (XSqlReadTransaction), and debug builds check, when BrowseMutex is
// released, that MainDB is in none.
//
// No thread waits for the user's files while it holds BrowseMutex: a
// listing of a folder or a playlist folder, a playlist file and its entries'
// tags, a folder's art, a media folder's real path. They may lie on a
// network share that stopped answering, and every Browse, Search and stream
// start waits for this lock. A request that needs them notes them under the
// lock, lets it go, reads them on threads of their own, waiting for them as
// CallOnUserFiles says, and starts again with what it read (see
// UserFileAnswers.h); the levels a request lists inside another one's hold
// (a short id's container-path walk, a name path, BrowseMetadata's count of
// the root) hand what they need up to the request that took the lock. The
// stream look-up and the album-art requests read the files after letting
// the lock go. Debug builds abort a call on the user's files made under the
// lock (AssertNotUnderBrowseMutex).
extern BrowseLock BrowseMutex;

// The fixed container object ids beside the short ids ("co" and 16
// hexadecimal digits): "0" is the root and "playliststore" the playlist
// store. kEmptyContainerId names no container of this server, yet Browse and
// Search accept it as an object id and answer it with an empty, successful
// result (nothing listed, TotalMatches 0) rather than an error; it never
// resolves to a container (ResolveShortContainerId gives -1).
inline constexpr const char16_t* kEmptyContainerId = u"13";

// The server child's one library object, set once it is fully built and
// cleared first thing in its teardown. Code that is not handed the object
// (the HTTP handlers, the stream threads) reaches it through this pointer.
extern std::atomic<clsDBInterface*> TheDBInterface;

// What the layers above the library (the browse tree, the codec plug-ins)
// plug into the object; each one may be left unset.
struct LibraryServices {
    // Appends the file extensions (with their dot) that the decoder plug-ins
    // decode. Unset: none.
    std::function<void(XStrList& extensions)> listDecoderExtensions;
    // Reads the browse tree's definition files (the audio types, the rename
    // list, the browse tree), run where the object's construction reads them.
    std::function<void(clsDBInterface& db)> loadBrowseDefinitions;
    // Lists a container's children once, so that they are registered: how the
    // container-path walk finds a level it has not met in this process.
    // Unset: such a level is not found.
    std::function<void(clsDBInterface& db, int32_t containerIndex)> registerChildren;
    // Empties the browse worker's DIDL result cache when a setting that shapes
    // browse answers changed. Unset: there is no cache.
    std::function<void(clsDBInterface& db)> emptyResultCache;
    // The folder whose "decoder/" plug-ins read the tags of files outside
    // the library and list the capture inputs. Empty: the program's own.
    XStr programFolder;
};

// The media library of a server child: the media database and the child's
// own cache database, the field list, the sort tables, the container registry
// and short container ids, the control-point lists and profiles, the user
// images and the debug log. One per server child, built and destroyed by its
// UPnP service thread; the browse, search, metadata, art and stream code work
// on its members.
//
// Members follow the fixed order of the object (they are torn down in reverse
// order). A topic that comes with its own code adds its members at their
// place below and its methods in a .cpp file of its own.
//
// Locks: BrowseMutex guards every member that the request paths share
// (registry, short ids, sort tables, both connections, the current-request
// members, the lists and profiles). The user image lists are replaced whole
// under BrowseMutex and read without it. The job pool's queue has its own lock.
class clsDBInterface {
public:
    // Builds the object for the current instance; see the constructor for the
    // steps. Neither database is opened here. Never fails: what cannot be
    // loaded stays empty, what cannot be opened is tried again at its use.
    explicit clsDBInterface(LibraryServices services = {});
    // Stops the job pool (a running job finishes, queued ones are deleted
    // unrun), clears TheDBInterface, then under BrowseMutex writes the pending
    // short ids, commits the cache database and closes the media database;
    // then the members go in reverse order.
    ~clsDBInterface();
    clsDBInterface(const clsDBInterface&) = delete;
    clsDBInterface& operator=(const clsDBInterface&) = delete;

    // --- Life cycle, debug log, user images, icons (clsDBInterface.cpp) ---

    // Opens, cuts, reopens or closes the debug log "tundo-debug-tundo.txt" as
    // the setting TundoDebug and the clear-log event ask.
    void UpdateDebugLog();
    // (Re)loads the two user image lists and the menu background colour.
    void LoadUserImages();
    // The user image lists as they are now: the art handler keeps the list it
    // started with while a settings change loads new ones.
    std::shared_ptr<const clManualBrowseArt> GetUserImages() const { return UserImages.load(); }
    std::shared_ptr<const clManualBrowseArt> GetUserUpstreamImages() const { return UserUpstreamImages.load(); }
    // The device icons from the built-in logo, its background painted in the
    // menu colour: 48 and 120 pixels as JPEG (quality 90), 48 and 120 pixels
    // as PNG. Four empty buffers without a logo.
    void MakeServerIcons(std::array<XBuffer, 4>& icons) const;

    // --- Databases (LibraryDatabase.cpp) ---

    // Opens the media database on first use (a missing or empty file is not
    // opened and gives false; the server never creates it) and reads, once,
    // the field list; with reloadSortTables, reloads the sort tables when the
    // library generation changed (generation and tables read in one read
    // transaction), and LibraryUpdateId becomes the generation of the tables
    // once they are read. LibraryUpdateId never moves without them. True
    // when MainDB is open afterwards. The caller holds BrowseMutex.
    bool OpenMainDB(bool reloadSortTables);
    // Puts MainDB right after a call on it failed (the caller holds
    // BrowseMutex; no statement of its own runs on MainDB, and no read
    // transaction scope is open on it): the kept statements are reset and a
    // transaction MainDB is in is rolled back, so that nothing goes on with
    // the state the failure met. When a fresh connection may cure the
    // failure (XSqlFailure::FreshConnectionMayCure), MainDB is closed, the
    // idle read connections with it, and opened again (the sort tables are
    // kept until the next reload); a MainDB that is not open is opened. True
    // when MainDB was opened again: the failed statement may run once more.
    // What it did goes to the debug log.
    bool RecoverMainDB(const XSqlFailure& failure);
    // The library generation the media database holds now, for the
    // SystemUpdateID that control points are told: ahead of LibraryUpdateId
    // until the next browse reloads the sort tables. LibraryUpdateId when it
    // cannot be read. The caller holds BrowseMutex.
    int32_t ReadSystemUpdateId();
    // The FdxConfig value of "LibraryUpdateID"; empty when there is none or
    // it cannot be read.
    XStr GetLibraryUpdateId();
    // Opens the cache database on first use (mode 0600, its two tables made
    // when missing) and, with beginTransaction, begins the one transaction that
    // the next short-id flush commits. False only when it cannot be opened.
    bool OpenCacheDB(bool beginTransaction);
    // Makes SearchTitles the titles of the sort tables' generation, read in
    // one read transaction with that generation (TrackSearch.cpp). False
    // when they cannot be had for it (the library has moved on, or a read
    // failed): SearchTitles is then empty, and track searches read the rows.
    bool LoadTrackTitles();

    // --- Container registry (ContainerRegistry.cpp) ---

    // The record of a container index; EmptyContainer for an index that names
    // no registered container (never null).
    const STReturnedContainer& GetContainer(int32_t index) const;
    // The first registered container (buckets 0 to 255, each in registration
    // order) with that parent and segment key; -1 when none.
    int32_t FindChildContainer(int32_t parent, uint64_t segmentKey) const;
    // Registers a container, or finds it registered already (same key, name,
    // path, condition and letter; only its art key is then updated), and
    // returns its index. A null text is a missing text: it never matches and
    // is written "(null)" into the keys.
    uint32_t ContainerAddToCache(const NewContainer& container);
    // The number of registered containers.
    int64_t GetRegisteredContainerCount() const;
    // ContainerAddToCache with the name replaced by its display text when
    // the display-name map knows the name (lower-cased A to Z).
    uint32_t AddContainerWithDisplayName(const NewContainer& container);

    // --- Short container ids (ShortIds.cpp) ---

    // The object id of a container: "0" for the root, "co" and 16 upper-case
    // hexadecimal digits (the wrapping sum of the segment keys from the
    // container up to the root) for any other, "-1" for a negative index. An
    // id not yet in the cache database is queued for the next flush.
    XStr GetShortContainerId(int32_t index);
    // The container index of an object id: the root for "0", "co0" and any id
    // that does not begin with "co"; -1 for kEmptyContainerId and for a "co"
    // id that neither this process nor the cache database knows.
    int32_t ResolveShortContainerId(const XStr& id);
    // Queues a short id with its path text for the next flush.
    void AddPendingShortId(uint64_t value, const XStr& path);
    // Writes the queued short ids to the cache database and commits its open
    // transaction. Ids that cannot be written stay queued. Every browse and
    // search request runs it on its way out, before BrowseMutex is released
    // (see MakeFlushGuard).
    void FlushContainerIds();
    // A guard that runs FlushContainerIds when the request's scope ends:
    // declare it after the lock guard of BrowseMutex.
    auto MakeFlushGuard()
    {
        return CallOnDestroy([this] { FlushContainerIds(); });
    }
    // The container reached from the root by a path of hexadecimal segment
    // keys, registering levels through LibraryServices::registerChildren where
    // they are not registered yet; -1 when a level is not found.
    int32_t WalkContainerPath(const XStrList& keys);

    // --- Fixed URL rows (FixedURLs.cpp) ---

    // The FixedURLs row of iId; Loaded false when there is none.
    FixedURLRecord LoadFixedURL(int64_t iId);
    // The row id of url in FixedURLs (added when missing, "Added Fixed URL"
    // traced), its other fields then set to these values (FileSize 0). 0
    // when the cache database cannot be opened or the look-up or the insert
    // fails: the caller then makes no item.
    int64_t AddOrUpdateFixedUrl(const XStr& url, const XStr& artWorkUrl, const XStr& shownText, uint32_t lengthMs,
                                const XStr& radioAudioFormat, uint8_t isRadioTime);

    // --- Stream look-up and play counts (PlayTracking.cpp) ---

    // What a "/content/" URL's last element stands for: "d<iId>..." the
    // library track's file (or the first stand-in of the "PretendDecode"
    // folder with its extension); "f", "r" and "w" followed by a row id the
    // FixedURLs row (IsRadio and IsCapture by the letter, even without a
    // row). Anything else, or a URL without '/', gives the empty source. A
    // track's row that cannot be read (as against a row that is not there)
    // gives ReadFailure, once MainDB was put right and the read tried once
    // more (RecoverMainDB). Takes BrowseMutex.
    StreamSource LookupStreamSource(std::string_view url);
    // Reports that delivered bytes of a stream of total bytes just went out
    // (the stream's read calls it after every read). Once a URL's reports add
    // up to more than half of its total, its play count is queued, once: a URL
    // starts again from nothing after kPlayReportGapMs without a report.
    // Unknown totals (0, all ones), total < delivered and delivered 0 count
    // nothing. Holds PlayLock only, never BrowseMutex or the database.
    void TrackPlayProgress(std::string_view url, uint64_t delivered, uint64_t total);
    // Queues the play-count job for a URL whose last element is "d<iId>...";
    // any other URL queues nothing.
    void QueuePlaycountJob(std::string_view url);
    // The job (on the job pool's thread): under BrowseMutex and then the
    // media database's write lock, PlayCount + 1 for the iId; then the track
    // goes to the front of the recently played list, which keeps
    // max(kMinRecentlyPlayedCount, TundoDynamicPlaylistCnt) records. The
    // play counts when the update changed the track's row; a failed update
    // goes to the debug log with SQLite's error and is tried again, after
    // MainDB was put right (RecoverMainDB) and then up to kPlayCountTries
    // times in all, PlayCountRetryDelayMs and then twice as long each time
    // apart, BrowseMutex let go meanwhile (later jobs wait: counts are
    // written in order). A play that is not counted (its row is gone, every
    // try failed, the pool stopped) is logged as such. The list is written
    // once, whatever became of the count.
    void IncrementPlaycount(STIncrementPlaycount& argument, XEvent& stop);

    // --- Album art (AlbumArt.cpp, FolderArt.cpp) ---

    // Answers an album-art request: path is the request's percent-decoded
    // path ("/aa/<argument>/<last part>"), query its raw query text (see
    // AlbumArtRequest.h for the forms). True with answer filled (content
    // type and the image's bytes); false when nothing was found, which the
    // file handler answers with 404 "File Not Found". Runs on any thread,
    // without BrowseMutex: it reads the Art rows on a connection of its own,
    // the art store through ArtStore and the user image lists as they are.
    bool ServeAlbumArt(std::string_view path, std::string_view query, AlbumArtAnswer& answer);
    // The file that holds a folder's art (see FolderArt.h): an image named
    // folder or cover, else the first audio file, else the same in the first
    // sub-folder, at most kMaxFolderArtDepth levels down; nothing for a
    // folder outside the media folders.
    FolderArtFile FindFolderArtFile(const XStr& folder) const;
    // Whether the folder has art, reading no image: an image file, or an
    // audio file with an embedded front cover. In a request (under
    // BrowseMutex) the folder is read once per request without the lock:
    // the first time this throws UserFilesWanted (see UserFileAnswers.h). A
    // folder whose share did not answer in time has none for the request,
    // whose answer is then incomplete.
    bool HasFolderArt(const XStr& folder) const;
    // The same answer for a request that notes every folder of a window
    // first: null when it is noted and not read yet.
    std::shared_ptr<const bool> FindFolderArtAnswer(const XStr& folder) const;
    // Tells the request that the folder has no art, without asking its
    // share: a share that did not answer the request in time is not asked
    // again for decoration (the answer is then incomplete already).
    void GoOnWithoutFolderArt(const XStr& folder) const;
    // The folder's art: the image file's bytes, or the embedded front cover
    // of the audio file. False when there is none or it cannot be read (an
    // image that vanished since the listing included), or when the folder's
    // share did not answer in time (see CallOnUserFiles): then unanswered
    // (optional) is set. Never under BrowseMutex.
    bool ReadFolderArt(const XStr& folder, XBuffer& out, bool* unanswered = nullptr) const;

    // --- Control points (ControlPoints.cpp) ---

    // Takes in the settings changed since the last request: the user images,
    // the A-to-Z group size, the browse result cache, the debug log.
    void ApplyChangedSettings();
    // Names the request's control point and its address and keeps
    // "KnownControlPoints.txt" (most recent first, at most 20 lines).
    void IdentifyControlPoint(const ControlPointRequest& request);
    // False when the name or address is blocked, or an allow list exists and
    // names neither (whole texts, case-sensitive).
    bool IsControlPointAllowed(const XStr& name, const XStr& address) const;
    // The options of the current control point: the settings, then the option
    // lines of its override entry (which becomes the current row).
    ControlPointProfile ResolveControlPointOptions();
    // Reads "OverrideSettings.txt", or the built-in list when it has no line.
    void LoadControlPointOverrides();

    // --- Browse-tree node table (BrowseTreeNodes.cpp) ---

    // Appends a node with aToZ 0 and makes it current; with noTrackList also
    // its twin (the path and a backslash), which then becomes current.
    void AddBrowseTreeNode(const XStr& path, int32_t noList, int32_t noTrackList);
    // The index of the first node whose path is exactly path (it becomes
    // current); -1 when none (or path is null).
    int64_t FindBrowseTreeNode(const char16_t* path);
    // Whether the node of path has the flag of modifier (kNoTrackListModifier,
    // kNoListModifier or kAtoZModifier); false for another text or no node.
    bool BrowseTreeNodeHasFlag(const XStr& path, const char16_t* modifier);

    // --- Audio types, protocolInfo and classes (DefinedAudioTypes.cpp,
    // ProtocolInfo.cpp, ItemClasses.cpp) ---

    // Fills DefinedAudioTypes from "TundoUPnPDefinedAudioTypesv5.txt" of the
    // instance folder, writing it with the built-in rows first when it is
    // missing or empty. Does nothing while the table holds rows; a file that
    // cannot be written or read leaves the table empty.
    void LoadDefinedAudioTypes();
    // The protocolInfo of a resource of extension (dot included) with the
    // channel count and rate in Hz of linear PCM (0: none given): ".l16" and
    // ".l24" by their own rules, then the first defined audio type of that
    // extension, then the fixed video, picture and playlist rows, else the
    // octet-stream row. Extensions compare without ASCII case. Takes
    // BrowseMutex (its holder may call it).
    XStr MakeProtocolInfo(const XStr& extension, int32_t channels, int32_t rate);
    // The upnp:class of an item by its extension: a music track for a
    // defined audio type, a movie or a photo for the fixed video and picture
    // extensions, else "object.item.audioItem". Takes BrowseMutex.
    XStr GetItemClass(const XStr& extension);
    // The upnp:class of a registered container: a storage folder for a
    // folder container; else by the last part of its path (an artist, album
    // or genre node: the value's class when the path ends with a backslash,
    // the menu's otherwise), "object.container" for an A-to-Z menu, the
    // " [All Tracks]" and " [Shuffle Tracks]" entries and any other node.
    XStr GetContainerClass(const STReturnedContainer& record);

    // --- Browse tree: defined in server/browse, not in this library, which
    // never calls them. The browse library links this one and adds these
    // methods from above (each definition's file is named at it). ---

    // Answers a Browse of a container's direct children (the browse worker):
    // appends to didl (which holds the opening DIDL-Lite element) the window
    // [start, start + count) of its children (count 0: all of them) and sets
    // returned and total (which the caller sets to 0 first) and updateId. A
    // null filter is the empty one. internal: called by Search for its result
    // container (no control-point checks, plain titles). 0 on success; -1 for
    // a refused control point or an id that names no container;
    // kBrowseReadFailed when the window's tracks could not be read.
    // Defined in server/browse/BrowseWorker.cpp.
    int OnBrowseDirectChildren(std::string& didl, const char* filter, std::string_view objectId, uint32_t start,
                               uint32_t count, uint32_t& returned, uint32_t& total,
                               const BrowseRequestContext& context, bool internal, const XStr& classOverride,
                               int32_t& updateId);
    // Answers a Search (SearchAction.cpp) as a Browse of a result container
    // registered under the searched container, through the browse worker with
    // the parsed criteria in SearchConditions; arguments as for
    // OnBrowseDirectChildren, criteria in UTF-8. 0 when answered (possibly
    // with nothing listed), -1 for a refused control point,
    // kSearchInvalidCriteria, kSearchNoSuchContainer or kBrowseReadFailed.
    // Defined in server/browse/SearchAction.cpp.
    int OnSearch(std::string& didl, const char* filter, std::string_view containerId, std::string_view criteria,
                 uint32_t start, uint32_t count, uint32_t& returned, uint32_t& total,
                 const BrowseRequestContext& context, int32_t& updateId);
    // Whether text belongs to the A-to-Z group of letter: 0 or '*' every
    // text; '.' a text whose first character (A to Z folded) is no letter a to
    // z, the empty text included; a letter a to z the texts whose first
    // character is one of the AtoZGroupCount letters from it, never past z.
    // Defined in server/browse/AtoZGroups.cpp.
    bool MatchesAtoZGroup(int32_t letter, const XStr& text) const;
    // Reads the rename list into DisplayNames and FileNameTemplate.
    // Defined in server/browse/DisplayNames.cpp.
    void LoadUserRenameList();
    // Rebuilds BrowseTreeNodes from the fixed nodes and the browse-tree file.
    // Defined in server/browse/BrowseTreeFile.cpp.
    void LoadDefinedBrowseTree();
    // Puts the menus one level below the container's node in front of its
    // Containers.
    // Defined in server/browse/NodeChildren.cpp.
    void AddNodeChildContainers(int32_t index, BrowseResult& result, const ControlPointProfile& profile);
    // The children of the "[Details]" menus.
    // Defined in server/browse/NodeChildren.cpp.
    void AddDetailsContainers(int32_t index, BrowseResult& result);
    // Registers the A-to-Z group containers of a menu under index (all
    // values, one per run of AtoZGroupCount letters, "[0-9]") at
    // containerPath and appends them to result; equals appends "=" to their
    // condition. Always true.
    // Defined in server/browse/AtoZGroups.cpp.
    bool AddAtoZGroupContainers(int32_t index, BrowseResult& result, const XStr& fieldName,
                                const XStr& containerPath, bool equals);

    // Node builders that are methods of the object; the browse tree's other
    // builders are free functions in server/browse/NodeBuilders.h.

    // Which album smart list a container is (sets at most one flag), or lists
    // the track smart lists itself (true).
    // Defined in server/browse/SmartLists.cpp.
    bool RecogniseSmartList(int32_t index, BrowseResult& result, const ControlPointProfile& profile,
                            SmartListFlags& flags);
    // Defined in server/browse/SmartLists.cpp.
    bool AddStreamAsContainers(int32_t index, BrowseResult& result);
    // One item per input of the sound card (kind 4, on the FixedURLs row of
    // "c:\<name>.WASAPI"), as the decoder plug-in of ".WASAPI" lists them,
    // in title order. Always true.
    // Defined in server/browse/PlaylistItems.cpp.
    bool AddCaptureInputs(int32_t index, BrowseResult& result);
    // A folder container (kFolderContainer) of folder browsing: the media folders at
    // the top (empty filter), else the sub-folders and the library tracks of
    // the folder its filter names. Always true.
    // Defined in server/browse/FolderBrowsing.cpp.
    bool BrowseFolders(int32_t index, BrowseResult& result);
    // One item per row of a playlist under parent, in row order. In a
    // request, the files of the entries outside the library are read once,
    // without BrowseMutex: the first time this throws UserFilesWanted (see
    // UserFileAnswers.h).
    // Defined in server/browse/PlaylistItems.cpp.
    void AddPlaylistItems(const PlaylistFile& playlist, int32_t parent, BrowseResult& result);
    // The item of one playlist entry: the library track at path, else a
    // kind-2 item on the FixedURLs row of path when the entry passes
    // IsAcceptedPlaylistEntry; its row holds the playlist's title (else the address, or the file name
    // without its extension) and length (none given, "-1": the decoder's), which the item shows; the
    // entry's other fields come from the file's tags when a decoder reads them. In a request that has
    // not read the entry's file yet, nothing is added and the file is noted (AddPlaylistItems asks).
    // Defined in server/browse/PlaylistItems.cpp.
    void AddPlaylistItem(const XStr& title, const XStr& length, const XStr& path, int32_t parent,
                         BrowseResult& result);
    // Appends the DIDL container element of index (child of parent) to out.
    // Defined in server/browse/ContainerObjects.cpp.
    bool BuildContainerObject(int32_t index, DidlBuffer& out, int32_t parent,
                              const std::vector<std::string>& addresses, std::string_view filter,
                              std::string_view artBaseUrl, const ControlPointProfile& profile, bool upStreamArt,
                              const XStr& classOverride);

    // ---------------------------------------------------------------------
    // Members, in the object's order.

    STReturnedContainer EmptyContainer;
    // The registry: bucket b holds the containers whose key has low byte b.
    std::array<std::unique_ptr<STContainerCacheInt>, 256> ContainerBuckets;
    STContainerCacheInt* CurrentBucket = nullptr;
    int32_t RootContainer = -1;
    // Short id value -> container index, for ids issued or met in this process.
    std::unordered_map<uint64_t, int32_t> ShortIdMap;
    // Short id value -> path text, for ids not yet written to the cache database.
    std::unordered_map<uint64_t, XStr> PendingShortIds;
    // Letters per A-to-Z group: TundoGroupAtoZCount + 1, kept within 1..26.
    int32_t AtoZGroupCount = 1;
    bool DynamicBrowseUsed = false;
    bool DynamicBrowseAllowed = false;
    SearchRequest SearchConditions;
    XStrList KnownControlPoints;
    std::unordered_set<std::u16string> DynamicBrowseDisabled;
    XStrList BlockedControlPoints;
    XStrList AllowedControlPoints;
    XSqlDatabase MainDB;
    // The library's update id query on MainDB, prepared once: every request
    // reads it. Finalized before MainDB closes.
    std::unique_ptr<XSqlStatement> UpdateIdStatement;
    // The statements that read a listed track back by row id and by item id
    // (plain and work listings; TrackLists.cpp), prepared at the first read
    // and kept: every page of a listing reads its tracks. Finalized before
    // MainDB closes.
    std::unique_ptr<XSqlStatement> ListedTrackStatements[kListedTrackStatements];
    // The file MainDB was opened on; empty until it is.
    XStr MainDBPath;
    // Why the media database file, there and not empty, did not open at the
    // last try; no failure once it opened, or when it is missing or empty.
    XSqlFailure MainDBOpenFailure;
    // Read connections to the same file for the tracks of Browse pages,
    // read without BrowseMutex.
    MediaReadConnections ReadConnections;
    MediaDatabaseWriteLock DBWriteLock;
    XSqlDatabase CacheDB;
    bool CacheTransactionOpen = false;
    // The browse worker's answers, kept for paging.
    ::DidlCache DidlCache;
    // The user's browse tree.
    BrowseTreeNodeTable BrowseTreeNodes;
    // The audio formats offered: "TundoUPnPDefinedAudioTypesv5.txt".
    DefinedAudioTypeTable DefinedAudioTypes;
    XStrList DecoderExtensions;
    std::atomic<std::shared_ptr<const clManualBrowseArt>> UserImages;
    std::atomic<std::shared_ptr<const clManualBrowseArt>> UserUpstreamImages;
    int32_t MenuIconsBackground = 0;
    XNamedList ControlPointOverrides;
    // The ticks (32-bit milliseconds, oldest first) of the recent requests of
    // each control-point key that made new dynamic-browsing containers.
    std::unordered_map<std::u16string, std::vector<uint32_t>> DynamicBrowseTimes;
    XStr CurrentControlPointName;
    XStr CurrentControlPointAddress;
    ::DebugLogFile DebugLog;
    XStrList PretendDecodeFiles;
    XDbFieldList Fields;
    ::SortTables SortTables;
    // The titles track searches test, of one library generation (never
    // null; replaced, not changed, when another generation's are loaded).
    std::shared_ptr<TrackTitles> SearchTitles = std::make_shared<TrackTitles>();
    // The album-art store reader and its cache of resized copies.
    ::ArtStore ArtStore;
    // The Art rows, on the album-art requests' own connection.
    ArtRowReader ArtRows;
    int32_t PlaylistStoreContainer = 0;
    XThreadPool JobPool{1};
    DisplayNameMap DisplayNames;
    XStr FileNameTemplate;
    // Guards PlayProgress alone.
    std::mutex PlayLock;
    // Stream URL -> how much of it went out.
    PlayProgressMap PlayProgress;
    // The play clock in milliseconds (MonotonicMilliseconds unless a test
    // sets another before the first report).
    std::function<uint64_t()> PlayClock = MonotonicMilliseconds;
    // The wait before the second try of a play count that failed (doubled
    // before each later one); tests shorten it.
    int32_t PlayCountRetryDelayMs = kPlayCountRetryDelayMs;
    // The library generation of SortTables (0 until they are first read).
    int32_t LibraryUpdateId = 0;
    // The JSON radio directory's chosen server.
    ::RadioDirectoryState RadioDirectoryState;

    LibraryServices Services;

private:
    // One try at OnBrowseDirectChildren's answer: kPlacedOnOldListing when
    // its window was placed on a kept listing that pages before it have
    // shortened since (they found tracks gone): the caller then answers
    // again from the listing as it is now.
    // Defined in server/browse/BrowseWorker.cpp.
    int TryBrowseDirectChildren(std::string& didl, const char* filter, std::string_view objectId, uint32_t start,
                                uint32_t count, uint32_t& returned, uint32_t& total,
                                const BrowseRequestContext& context, bool internal, const XStr& classOverride,
                                int32_t& updateId);
    void WriteStartupReport();
    // Reads the library generation; false when it cannot be read (a missing
    // row is generation 0).
    bool ReadLibraryUpdateId(int32_t& generation);
    void LoadFieldsOnce();
    // Reads the FileName of the track iId from MainDB (BrowseMutex held),
    // once more after RecoverMainDB when the read failed. Failed fills
    // failure; heldReadLock tells whether MainDB held a read lock before the
    // read.
    MainDBRead ReadTrackFileName(int64_t iId, XStr& path, XSqlFailure& failure, bool& heldReadLock);
    // One run of a play count's update, under DBWriteLock (BrowseMutex
    // held). Failed fills failure.
    PlayCountWrite WritePlayCount(int64_t iId, XSqlFailure& failure);
};

// Results of OnSearch that the device answers with these UPnP errors.
inline constexpr int kSearchInvalidCriteria = 708; // "Unsupported or invalid search criteria"
inline constexpr int kSearchNoSuchContainer = 710; // "No such container"
// The browse worker's result when the media database could not be read for
// the answer (a statement failed to prepare or step). The device answers it
// as any failing worker, with UPnP 800 "Internal error"; nothing is written
// or kept.
inline constexpr int kBrowseReadFailed = -2;

// AtoZGroupCount for a value of the setting TundoGroupAtoZCount: the value
// plus 1, kept within 1..26 (below 1 the A-to-Z groups would never end).
int32_t AtoZGroupCountFor(int64_t setting);

// The device icons of MakeServerIcons made from a given logo image.
void MakeServerIconsFrom(const uint8_t* logo, size_t length, uint32_t backgroundColour,
                         std::array<XBuffer, 4>& icons);
