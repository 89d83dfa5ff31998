#pragma once

#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/formats/XTagList.h"
#include "foundation/threads/KTThread.h"
#include "foundation/threads/XCriticalSection.h"
#include "scanner/ArtStoreWriter.h"
#include "scanner/AudioExtensions.h"
#include "scanner/BrowseArtMaker.h"
#include "scanner/FolderWatcher.h"
#include "scanner/KnownRows.h"
#include "scanner/NameRules.h"
#include "scanner/PendingTrack.h"
#include "scanner/ProgramStarter.h"
#include "scanner/ScanOptions.h"
#include "scanner/ScannerClock.h"
#include "scanner/ShareCalls.h"
#include "scanner/TagReaderClient.h"
#include "scanner/UserWarnings.h"
#include "server/common/DebugLog.h"
#include "server/common/MediaDatabase.h"
#include "server/common/UserFileCalls.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The scanner's one context object: everything one scanner process works on
// for its instance, built once at start and torn down in order at the end.

// The changes waiting for a scan: for each root folder, keyed by the PathHash
// of its text as listed, the changed names below it (UTF-8, relative to the
// root, '/' between parts); the empty name stands for the whole root.
using PendingChanges = std::unordered_map<int64_t, std::set<std::string>>;

// The changes of a root that a scan left for later because a call on the
// root's files did not answer: they are pending again once that call ends.
struct DeferredChanges {
    int64_t rootFolderId = 0;
    std::set<std::string> names;
    CallLeftBehind call;
};

// A track row already in the database, as a scan found it at its start.
struct ExistingTrack {
    int64_t fileWriteTime = 0;
    int64_t artFileWriteTime = 0;
    int64_t rootFolderId = 0;
    bool artIsSelf = false; // its art came from the file itself
    bool seen = false;      // the scan met the file
};

struct LibraryContext;
class TagReaderPool;
// One scan of the pending changes, run on the scan thread.
using ScanFunction = std::function<void(LibraryContext& context)>;

// What the program plugs into the scanner: the parts other modules supply, and
// the clock and busy timeout that tests change.
struct ScannerServices {
    // The extensions of the decoder plug-ins; none: no file counts as audio.
    DecoderExtensionSource listDecoderExtensions;
    // The watcher of a root folder; none: every root gets an inert watcher.
    FolderWatcherFactory makeFolderWatcher;
    // One scan; none: the scan thread only takes the pending changes over.
    ScanFunction scanLibrary;
    // Null: the system's clocks.
    ScannerClock* clock = nullptr;
    // How long one statement waits for a lock another connection holds.
    int busyTimeoutMs = 300000;
    // The pause before a folder whose listing failed is listed again.
    int listingRetryPauseMs = 5000;
    // How many tag-reader programs read files at once; 0: one per core
    // beside the scan thread's (TagReaderPool::AutomaticReaders).
    size_t tagReaders = 0;
    // How long a call on the user's files is waited for (ShareCalls).
    std::chrono::milliseconds userFileWaitLimit = kUserFileWaitLimit;
    // How long the start waits for the folder watchers' set-ups, in all.
    int watchSetUpWaitMs = kWatchSetUpWaitMs;
    // The mount point of a real path; none: the mount table's.
    ShareCalls::ShareFinder shareOf;
};

struct LibraryContext {
    // Builds the context of the current instance: the settings and debug log,
    // the free-space line, the clean-up of older versions' files, the
    // first-run flag, "MediaFoldersWatch.txt" when missing, the field list,
    // rename and exclusion lists, the art store, and, while the debug log is
    // on, the tag reader's debug file. Problems left in
    // "userwarning.txt" by an earlier run are dropped first.
    explicit LibraryContext(ScannerServices services = {});
    // Stops the scan thread first, then frees the rest in the reverse order.
    ~LibraryContext();
    LibraryContext(const LibraryContext&) = delete;
    LibraryContext& operator=(const LibraryContext&) = delete;

    ScannerServices services;
    ScannerClock& clock;
    UserWarnings warnings;
    // The calls on the user's files, and those left behind on a share that
    // did not answer (safe to use from every thread).
    ShareCalls shareCalls;

    // The media database connection; closed between uses.
    XSqlDatabase db;
    KT::thread scanThread{"Ferndex scan", KT::thread::ownAborter};
    std::unordered_map<int64_t, ExistingTrack> existingTracks; // by iId
    XDbFieldList fields;
    // One watcher per root folder, in the order of rootFolders; both change
    // only under the pending lock.
    std::vector<std::unique_ptr<FolderWatcher>> watchers;
    XStrList rootFolders;
    PendingChanges pendingChanges;
    // Changes held back until a call on their root's files ends.
    std::vector<DeferredChanges> deferredChanges;
    // Guards pendingChanges, deferredChanges, watchers and rootFolders.
    XCriticalSection pendingLock;
    // The roots of the scan in progress whose files did not all answer, with
    // the call that did not (the scan thread's; emptied at each scan's start).
    std::map<int64_t, CallLeftBehind> rootsNotAnswered;
    // The new and changed files of the scan in progress that were not read
    // because their share did not answer.
    size_t filesNotRead = 0;
    XStrList audioExtensions;
    XTagList exclusionList;
    RenameLists renames;
    // Starts the tag-reader programs at the priority of the thread that made
    // the context (normal in the program), not at the scan's low one; it
    // outlives every client and reader below.
    ProgramStarter programStarter;
    // Has the tag-reader program read single files; its program path,
    // settings file, time-out and debug file are those of the readers of a
    // scan too. Only the scan thread uses it.
    TagReaderClient tagReader;
    // The readers of the scan in progress (made by its first walk that reads
    // a file, stopped at its end).
    std::unique_ptr<TagReaderPool> tagReaderPool;
    // The files whose tags were read in the scan in progress (their old
    // errors-log records go at its end).
    std::unordered_set<std::u16string> indexedPaths;
    XFile artStore;
    MediaDatabaseWriteLock writeLock;
    DebugLogFile debugLog;

    // The options of the scan in progress (read at its start).
    ScanOptions scanOptions;
    // New and changed files waiting to be written, in the order met.
    std::vector<std::unique_ptr<PendingTrack>> pendingTracks;
    // Images waiting to be appended to the art store, by art key.
    std::map<uint64_t, std::vector<uint8_t>> pendingArt;
    // What the scan in progress learned of pictures (all emptied at its end):
    // the key of a picture as found -> the key of its main image, for
    // pictures that were resized or converted;
    std::map<uint64_t, uint64_t> mainKeyMap;
    // main key -> browse key, for main images met in this scan or used by a
    // track of the database (those read once per scan: browseKeysLoaded);
    std::map<uint64_t, uint64_t> browseKeyMap;
    bool browseKeysLoaded = false;
    // folder picture path -> its keys once read ((0, 0) when it could not
    // be read); an entry not yet read names a picture that a tag reader was
    // asked to read with a file;
    std::unordered_map<std::u16string, FolderArt> folderArtCache;
    // the browse copies being made (made when first needed).
    std::unique_ptr<BrowseArtMaker> browseArtMaker;
    // The value and up-stream art rows the scan in progress found or added
    // (forgotten at its start and end, and when a write is rolled back).
    KnownRows knownRows;
    // The fields whose values get up-stream art ("UpStreamArtFor.txt").
    XStrList upStreamArtFields;
    // The art store was checked against the Art rows in this process.
    bool artStoreRecovered = false;
    // The tracks of roots no longer listed were removed in this process.
    bool droppedRootsRemoved = false;

    // The CleanFlag last written (known when set).
    bool cleanFlagKnown = false;
    bool cleanFlagChanged = false;
    // No media database existed when the scanner started.
    bool firstRun = false;
    // The schema check still has to run in this process.
    bool schemaCheckPending = true;
    // The start code of the command line ('s', 'u'); 0 once handled.
    char16_t startCode = 0;
    // When the last scan ended (clock milliseconds); the scan thread's.
    uint64_t lastScanTick = 0;

    // The write operation in progress (BeginDatabaseOp to EndDatabaseOp).
    bool opOpen = false;
    uint64_t opStartTick = 0;
    int64_t opArtStoreLength = -1; // the art store's length at the begin
    // Keeps the operation's statements from landing one by one once SQLite
    // has rolled its transaction back on its own (a full disk).
    std::optional<XSqlTransactionGuard> opGuard;
    // The error of the last write operation that failed; empty when none has
    // since the scan began.
    XStr lastWriteError;
};

// Re-reads the settings when their file changed, then opens, cuts, reopens
// or closes the debug log as the setting TundoDebug and the clear-log event
// ask.
void RefreshSettingsAndDebugLog(LibraryContext& context);
