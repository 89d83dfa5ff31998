#include "scanner/ScanDriver.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/KTException.h"
#include "foundation/core/MD5.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XFolderList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/threads/KTThread.h"
#include "foundation/threads/XCriticalSection.h"
#include "platform/HeapRetention.h"
#include "platform/MountPoints.h"
#include "scanner/ArtStoreWriter.h"
#include "scanner/DatabaseOp.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/FolderWalker.h"
#include "scanner/IndexingErrors.h"
#include "scanner/MainLoop.h"
#include "scanner/ShareCalls.h"
#include "scanner/TagReaderPool.h"
#include "scanner/ScanOptions.h"
#include "scanner/TrackWriter.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"
#include "server/common/StatusFile.h"
#include "server/common/UserFileCalls.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

constexpr const char* kUnavailableWarning = "unavailable:";

// A folder whose rows stay in this scan, with the root it lies under.
struct KeptFolder {
    int64_t rootId = 0;
    XStr folder;
};

// What one scan gathers over its roots.
struct ScanState {
    PendingChanges snapshot;
    XStrList roots;
    std::unordered_set<int64_t> coveredRoots; // roots whose unseen rows are removed
    std::vector<KeptFolder> keptFolders;
    int32_t trackCounter = 0;
    // Roots whose walk (or look-ups) did not answer in time.
    std::unordered_set<int64_t> unansweredRoots;
};

// The key of a folder's warning; a folder's key begins with the keys of the
// folders above it, so a folder's warnings go together.
std::string WarningKey(const XStr& folder)
{
    std::string key = kUnavailableWarning + MakeFolderKey(folder).ToUtf8();
    if (key.back() != '/')
        key += '/';
    return key;
}

// Shows the folders of a walk of scope whose rows were kept, and takes back
// the warnings of every other folder of scope, which the walk found again.
void ReportKeptFolders(LibraryContext& context, const XStr& scope, const std::vector<XStr>& kept)
{
    std::set<std::string> current;
    for (const XStr& folder : kept) {
        current.insert(WarningKey(folder));
        context.warnings.Raise(WarningKey(folder),
                               XStr::Formatted(u"The music folder %s could not be read, or is an empty mount point "
                                               u"(a disk not mounted?); its tracks are kept.",
                                               folder));
    }
    context.warnings.ClearStartingWith(WarningKey(scope), current);
}

// Calls visit with every root of the scan that has changes in its snapshot,
// its id and its changed names, in the roots' order.
void ForEachScannedRoot(ScanState& scan, const std::function<void(const XStr& root, int64_t id,
                                                                  std::set<std::string>& names)>& visit)
{
    for (int64_t i = 0; i < scan.roots.GetCount(); ++i) {
        const XStr& root = scan.roots.At(i);
        const int64_t id = PathHash(root);
        const auto entry = scan.snapshot.find(id);
        if (entry != scan.snapshot.end())
            visit(root, id, entry->second);
    }
}

// The key of the warning that a root did not answer (or some of its files
// were not read).
std::string UnansweredWarningKey(const XStr& root)
{
    return "unanswered:" + MakeFolderKey(root).ToUtf8();
}

// A root that a call did not answer for in time: what the scan did not meet
// of it is unknown, never gone (the root is not covered), and the scan comes
// back to it once the call has ended (HoldBackUnansweredRoots). A root held
// back by a call on its share (made for another root) does not answer
// either until that call ends: nothing more is asked of its files, the
// errors log's look-ups at the scan's end included.
void ReportUnansweredRoot(LibraryContext& context, ScanState& scan, const XStr& root, int64_t id,
                          const CallLeftBehind& call)
{
    if (!Ended(call) && !context.shareCalls.Unanswered({RootKey(id)}))
        context.shareCalls.Note({RootKey(id)}, call);
    context.rootsNotAnswered.try_emplace(id, call);
    scan.unansweredRoots.insert(id);
    DebugPrint(u"The music folder %s did not answer in time: its tracks are kept, and it is scanned again once it "
               u"answers.",
               root);
}

void ReportUnavailableRoot(LibraryContext& context, const XStr& root, const char16_t* why)
{
    DebugPrint(u"The music folder %s %s: it is taken as unavailable and its tracks are kept.", root, XStr(why));
    context.warnings.Raise(WarningKey(root),
                           XStr::Formatted(u"The music folder %s %s (a disk not mounted?); its tracks are kept.", root,
                                           XStr(why)));
}

bool RootHasRows(const LibraryContext& context, int64_t rootId)
{
    return std::any_of(context.existingTracks.begin(), context.existingTracks.end(),
                       [rootId](const auto& entry) { return entry.second.rootFolderId == rootId; });
}

// Calls visit(iId, FileName) for every row of a root.
void ForEachRowOfRoot(LibraryContext& context, int64_t rootId, const std::function<void(int64_t, const XStr&)>& visit)
{
    XSqlStatement select;
    if (!XSqlStatement::Prepare(select, u"SELECT iId, FileName, RootFolderID FROM QuarnTable WHERE RootFolderID = ?",
                                context.db))
        return;
    (void)select.BindInt64(rootId);
    while (select.Step())
        visit(select.ColumnInt64(0), select.ColumnText(1));
}

void MarkSeen(LibraryContext& context, int64_t iId)
{
    const auto row = context.existingTracks.find(iId);
    if (row != context.existingTracks.end())
        row->second.seen = true;
}

bool StartsWith(const XStr& text, const XStr& prefix)
{
    return text.View().substr(0, prefix.GetLength()) == prefix.View();
}

// Whether a path is the folder itself or lies below it.
bool IsAtOrBelow(const XStr& path, const XStr& folder)
{
    XStr key = MakeFolderKey(folder);
    if (path == key)
        return true;
    AddTrailingBackslash(key);
    return StartsWith(path, key);
}

constexpr const char16_t* kMissing = u"cannot be found";
constexpr const char16_t* kListsNothing = u"lists nothing while the library holds tracks of it";

// Whether a folder's listing finds at least one entry, or fails.
bool ListsSomethingOrFails(const XStr& folder)
{
    XFindFiles probe(XStr(u"*.*"), MakeFolderKey(folder));
    return probe.Next() || probe.GetListingError() != 0;
}

// Where a root really lies: its real path and the share of the mount that
// holds it, found one mount at a time, so that a root that is a link into a
// share counts against the share and never against the disk the link lies
// on. Nothing when the look-up did not answer in time, or met a share known
// not to answer: the root is then left for later.
std::optional<ShareCalls::RealPlace> FindRoot(LibraryContext& context, ScanState& scan, const XStr& root, int64_t id)
{
    CallLeftBehind notAnswered;
    std::optional<ShareCalls::RealPlace> place = context.shareCalls.LookUpRealPath(root.ToUtf8(), notAnswered);
    if (!place)
        ReportUnansweredRoot(context, scan, root, id, notAnswered);
    return place;
}

// What a call on a root's files is made under: the root, and the share its
// real path lies on. A call that runs out of its time holds back every root
// on that share at once, not one root after another.
std::vector<std::string> RootKeys(const ShareCalls::RealPlace& place, int64_t id)
{
    return {RootKey(id), place.share};
}

// The real path a walk of the root starts from (its text when the look-up
// did not find it).
XStr RealStart(const ShareCalls::RealPlace& place, const XStr& root)
{
    return place.error == 0 ? XStr(place.realPath.c_str(), true) : root;
}

// Whether a root exists, as a call on its files under keys (nothing when it
// did not answer in time).
std::optional<bool> RootExists(LibraryContext& context, const XStr& root, const std::vector<std::string>& keys)
{
    return context.shareCalls.Call<bool>(keys, [root] {
        RunTestUserFileHook(UserFileCall::FolderRead, root);
        return PathExists(root);
    });
}

// The whole root (step 7 of a scan).
void ScanWholeRoot(LibraryContext& context, ScanState& scan, const XStr& root, int64_t id)
{
    const std::optional<ShareCalls::RealPlace> place = FindRoot(context, scan, root, id);
    if (!place)
        return;
    const std::vector<std::string> keys = RootKeys(*place, id);
    const std::optional<bool> exists = RootExists(context, root, keys);
    if (!exists) {
        ReportUnansweredRoot(context, scan, root, id, context.shareCalls.Unanswered(keys));
        return;
    }
    if (!*exists) {
        ReportUnavailableRoot(context, root, kMissing);
        return;
    }
    const WalkResult walk = WalkFolder(context, root, RealStart(*place, root), id, scan.trackCounter);
    if (walk.notAnswered) {
        ReportUnansweredRoot(context, scan, root, id, walk.call);
        return;
    }
    if (walk.startListedEmpty && RootHasRows(context, id)) {
        ReportUnavailableRoot(context, root, kListsNothing);
        return;
    }
    scan.coveredRoots.insert(id);
    for (const XStr& folder : walk.unavailableFolders)
        scan.keptFolders.push_back({id, folder});
    ReportKeptFolders(context, root, walk.unavailableFolders);
}

// What the look-ups before a quick rescan of a root found.
struct ChangedNamesLookUp {
    bool rootExists = false;
    bool rootListsSomethingOrFails = false;
    struct Name {
        bool found = false;
        bool isFolder = false; // a folder, not a symlink to one
        int error = 0;         // the look-up's errno when not found
    };
    std::vector<Name> names; // in the order asked
};

ChangedNamesLookUp LookUpChangedNames(const XStr& root, const std::vector<XStr>& paths)
{
    RunTestUserFileHook(UserFileCall::FolderRead, root);
    ChangedNamesLookUp found;
    found.rootExists = PathExists(root);
    if (!found.rootExists)
        return found;
    found.rootListsSomethingOrFails = ListsSomethingOrFails(root);
    for (const XStr& path : paths) {
        KT::checkAbort();
        ChangedNamesLookUp::Name& name = found.names.emplace_back();
        XFindFiles find(path);
        name.found = find.Next();
        if (name.found) {
            const XFindData& entry = find.findData;
            name.isFolder = entry.IsFolder() && !(entry.dwFileAttributes & XFindData::kReparsePoint);
        } else {
            name.error = find.GetListingError();
        }
    }
    return found;
}

// The changed names below a root (step 8 of a scan).
void ScanChangedNames(LibraryContext& context, ScanState& scan, const XStr& root, int64_t id,
                      const std::set<std::string>& names)
{
    std::vector<XStr> paths;
    for (const std::string& name : names) {
        XStr path = root;
        path.AppendPathComponent(XStr(name.c_str(), true).GetText());
        paths.push_back(std::move(path));
    }
    const std::optional<ShareCalls::RealPlace> place = FindRoot(context, scan, root, id);
    if (!place)
        return;
    // The root and every name are looked up in one call.
    const std::vector<std::string> keys = RootKeys(*place, id);
    const std::optional<ChangedNamesLookUp> lookUp = context.shareCalls.Call<ChangedNamesLookUp>(
        keys, [root, paths] { return LookUpChangedNames(root, paths); });
    if (!lookUp) {
        ReportUnansweredRoot(context, scan, root, id, context.shareCalls.Unanswered(keys));
        return;
    }
    // Below a root that is gone or lists nothing every name looks deleted:
    // nothing of it is touched.
    if (!lookUp->rootExists) {
        ReportUnavailableRoot(context, root, kMissing);
        return;
    }
    if (!lookUp->rootListsSomethingOrFails && RootHasRows(context, id)) {
        ReportUnavailableRoot(context, root, kListsNothing);
        return;
    }
    XStrList folders;
    XStrList gonePrefixes;
    std::unordered_set<int64_t> goneTracks;
    for (size_t i = 0; i < paths.size(); ++i) {
        const XStr& path = paths[i];
        const ChangedNamesLookUp::Name& found = lookUp->names[i];
        if (found.found) {
            // A symlink to a folder is never entered: its own folder is
            // listed again instead.
            if (found.isFolder) {
                folders.Add(path.GetText());
            } else {
                XStr folder = GetFolder(path);
                if (MakeFolderKey(folder).GetLength() <= MakeFolderKey(root).GetLength())
                    folder = root;
                folders.Add(MakeFolderKey(folder).GetText());
            }
            continue;
        }
        if (found.error != ENOENT && found.error != ENOTDIR) {
            // It could not be looked up (a folder above it unreadable): what
            // is known of it stays.
            DebugPrint(u"%s cannot be looked up (errno %d); its tracks are kept.", path, found.error);
            scan.keptFolders.push_back({id, path});
            continue;
        }
        const int64_t key = PathHash(path);
        if (context.existingTracks.count(key))
            goneTracks.insert(key);
        else
            gonePrefixes.Add(path.GetText());
    }

    (void)RemoveDuplicateAndNestedFolders(folders);
    std::vector<std::vector<XStr>> unavailable;
    for (int64_t i = 0; i < folders.GetCount(); ++i) {
        const XStr& folder = folders.At(i);
        TracePrint(u"Quick-rescanning changed folder: %s", folder);
        // The watchers report no folder reached through a symlink, nor does
        // a changed folder's look-up take one for a folder.
        WalkResult walk =
            WalkFolder(context, folder, RealPathBelow(root, RealStart(*place, root), folder), id, scan.trackCounter);
        if (walk.notAnswered) {
            // What the walks met is written; nothing of the root is removed.
            ReportUnansweredRoot(context, scan, root, id, walk.call);
            return;
        }
        gonePrefixes.Add(folder.GetText());
        unavailable.push_back(std::move(walk.unavailableFolders));
    }
    for (int64_t i = 0; i < folders.GetCount(); ++i) {
        const std::vector<XStr>& kept = unavailable[static_cast<size_t>(i)];
        for (const XStr& folder : kept)
            scan.keptFolders.push_back({id, folder});
        ReportKeptFolders(context, folders.At(i), kept);
    }

    (void)RemoveDuplicateAndNestedFolders(gonePrefixes);
    for (int64_t i = 0; i < gonePrefixes.GetCount(); ++i)
        AddTrailingBackslash(gonePrefixes.At(i));
    // Rows outside what changed are kept as they are; rows below a changed
    // folder stay as its walk left them.
    ForEachRowOfRoot(context, id, [&](int64_t iId, const XStr& fileName) {
        if (goneTracks.count(iId))
            return;
        for (int64_t i = 0; i < gonePrefixes.GetCount(); ++i) {
            if (StartsWith(fileName, gonePrefixes.At(i)))
                return;
        }
        MarkSeen(context, iId);
    });
    scan.coveredRoots.insert(id);
}

// The rows below folders that could not be looked at stay.
void KeepRowsOfKeptFolders(LibraryContext& context, const std::vector<KeptFolder>& kept)
{
    std::set<int64_t> roots;
    for (const KeptFolder& entry : kept)
        roots.insert(entry.rootId);
    for (int64_t rootId : roots) {
        ForEachRowOfRoot(context, rootId, [&](int64_t iId, const XStr& fileName) {
            for (const KeptFolder& entry : kept) {
                if (entry.rootId == rootId && IsAtOrBelow(fileName, entry.folder)) {
                    MarkSeen(context, iId);
                    return;
                }
            }
        });
    }
}

// Removes the rows of the covered roots that the scan did not meet (step 10).
// False when that could not be written.
bool RemoveMissingTracks(LibraryContext& context, const std::unordered_set<int64_t>& coveredRoots)
{
    std::vector<int64_t> gone;
    for (const auto& [iId, row] : context.existingTracks) {
        if (!row.seen && coveredRoots.count(row.rootFolderId))
            gone.push_back(iId);
    }
    if (gone.empty())
        return true;
    std::sort(gone.begin(), gone.end());
    DatabaseOp op(context);
    if (!op.IsOpen())
        return false;
    SetCleanFlag(context, true);
    {
        TrackStatements statements(context);
        for (int64_t iId : gone) {
            TracePrint(u"Removing Missing Track HASH %s", XStr::FromInt64(iId));
            DeleteTrack(context, statements, iId);
        }
    }
    return op.Commit();
}

// Puts a scan's changes back for the next scan, which then does again what
// this one could not write.
void RequeueChanges(LibraryContext& context, PendingChanges& snapshot)
{
    DebugPrint(u"The scan could not write all its changes; they are scanned again.");
    XCriticalSectionLock lock(&context.pendingLock);
    for (auto& [root, names] : snapshot)
        context.pendingChanges[root].merge(names);
}

int64_t CountOf(LibraryContext& context, const XStr& sql)
{
    XSqlStatement statement;
    (void)XSqlStatement::Prepare(statement, sql, context.db);
    return ParseInt64(QueryValue(statement, u"Count"));
}

// What only a scan needed goes when it ends; the watcher's state and the
// context's lists stay for the next scan.
void ReleaseScanMemory(LibraryContext& context)
{
    // Assigning empty containers frees their tables too (clear keeps a hash
    // table's buckets and a vector's capacity, sized for the whole library).
    context.existingTracks = {};
    context.indexedPaths = {};
    // A queue still holding tracks (a scan that failed on its way) keeps
    // them for the next scan to write.
    if (context.pendingTracks.empty())
        context.pendingTracks.shrink_to_fit();
    // The scan's reader and art threads each allocated in an arena of their
    // own; what they freed stays with the process until it is handed back.
    platform::ReleaseFreeHeapMemory();
}

// Whether a file of the errors log exists, as a call on the user's files:
// nothing when that cannot be told in time, nor once the scan is being
// stopped (this runs as the scan ends, also when it ends by its stop).
std::optional<bool> FileExistsOnShare(LibraryContext& context, const std::string& mountTable, const XStr& path)
{
    if (const KT::aborter* abort = KT::currentAborter(); abort && abort->isSignalled())
        return std::nullopt;
    // Under the mount the path's text names (not its real one: the look-up
    // is what would find that), and under the root that holds it.
    std::vector<std::string> keys{"errors-log:" + platform::MountPointHoldingPath(mountTable, path.ToUtf8())};
    {
        XCriticalSectionLock lock(&context.pendingLock);
        for (int64_t i = 0; i < context.rootFolders.GetCount(); ++i) {
            if (IsAtOrBelow(path, context.rootFolders.At(i)))
                keys.push_back(RootKey(PathHash(context.rootFolders.At(i))));
        }
    }
    try {
        return context.shareCalls.Call<bool>(keys, [path] { return PathExists(path); });
    } catch (const KT::user_abort&) {
        return std::nullopt;
    }
}

// The changes of the roots that did not all answer wait until the call that
// did not answer ends; the user sees which roots they are.
void HoldBackUnansweredRoots(LibraryContext& context, ScanState& scan)
{
    if (context.filesNotRead > 0) {
        DebugPrint(u"%d new or changed files were not read: their share did not answer in time. They are read once "
                   u"it answers.",
                   static_cast<int32_t>(context.filesNotRead));
    }
    ForEachScannedRoot(scan, [&context, &scan](const XStr& root, int64_t id, std::set<std::string>& names) {
        const auto notAnswered = context.rootsNotAnswered.find(id);
        const std::string key = UnansweredWarningKey(root);
        if (notAnswered == context.rootsNotAnswered.end()) {
            context.warnings.Clear(key);
            return;
        }
        if (scan.unansweredRoots.count(id) != 0) {
            context.warnings.Raise(key, XStr::Formatted(u"The music folder %s did not answer in time (a network "
                                                        u"share that stopped answering?); its tracks are kept, and it "
                                                        u"is scanned again once it answers.",
                                                        root));
        } else {
            context.warnings.Raise(key, XStr::Formatted(u"Some files of the music folder %s were not read: they lie "
                                                        u"on a network share that did not answer in time. They are "
                                                        u"read once it answers.",
                                                        root));
        }
        DeferChanges(context, id, std::move(names), notAnswered->second);
    });
    context.rootsNotAnswered.clear();
}

} // namespace

void LoadExistingTracks(LibraryContext& context, const PendingChanges& snapshot)
{
    context.existingTracks.clear();
    XSqlStatement select;
    if (!XSqlStatement::Prepare(select,
                                u"SELECT iId, FileWriteTime, ArtFileWriteTime, RootFolderID, "
                                u"iif(ArtFileName==?,1,0) FROM QuarnTable",
                                context.db))
        return;
    (void)select.BindText(XStr(u"{self}"));
    while (select.Step()) {
        const int64_t rootId = select.ColumnInt64(3);
        if (!snapshot.count(rootId))
            continue;
        ExistingTrack& row = context.existingTracks[select.ColumnInt64(0)];
        row.fileWriteTime = select.ColumnInt64(1);
        row.artFileWriteTime = select.ColumnInt64(2);
        row.rootFolderId = rootId;
        row.artIsSelf = select.ColumnInt(4) != 0;
        row.seen = false;
    }
}

void RemoveDroppedRoots(LibraryContext& context, const XStrList& roots)
{
    if (context.droppedRootsRemoved)
        return;
    std::set<int64_t> dropped = ListRootFolderIds(context);
    for (int64_t i = 0; i < roots.GetCount(); ++i)
        dropped.erase(PathHash(roots.At(i)));
    if (dropped.empty()) {
        context.droppedRootsRemoved = true;
        return;
    }
    DatabaseOp op(context);
    if (!op.IsOpen())
        return; // tried again at the next scan
    SetCleanFlag(context, true);
    {
        TrackStatements statements(context);
        for (int64_t rootId : dropped) {
            DebugPrint(u"Removing the tracks of a music folder no longer listed (id %s)", XStr::FromInt64(rootId));
            std::vector<int64_t> tracks;
            if (XSqlStatement* select = statements.Get(u"SELECT iId FROM QuarnTable WHERE RootFolderID=?")) {
                (void)select->BindInt64(rootId);
                while (select->Step())
                    tracks.push_back(select->ColumnInt64(0));
            }
            for (int64_t iId : tracks)
                DeleteTrack(context, statements, iId);
        }
    }
    if (op.Commit())
        context.droppedRootsRemoved = true;
}

void LogLibraryStatistics(LibraryContext& context)
{
    if (!context.lastWriteError.IsEmpty()) {
        // The counts of a library that misses what the scan found would
        // pass for a finished scan.
        WriteStatusFile(UnwrittenScanStatus(context.lastWriteError));
        return;
    }
    int64_t tracks = 0;
    int64_t albums = 0;
    const bool wasOpen = context.db.IsOpen();
    // A statistics line never creates the database.
    if (wasOpen || (PathExists(GetCollectionFilePath(kMediaDatabaseFileName)) && OpenMainDatabase(context))) {
        const XDbField& album = context.fields.Find(u"album");
        if (album.browse) {
            albums = CountOf(context, XStr::Formatted(u"SELECT COUNT(*) AS NumberOfAlbums FROM %s WHERE (trackcount > 0);",
                                                      QuoteSqlIdentifier(album.tableName)));
        }
        tracks = CountOf(context, XStr(u"SELECT COUNT(*) AS NumberOfTracks FROM QuarnTable;"));
        if (!wasOpen)
            CloseDatabase(context.db);
    }
    WriteStatusFile(XStr::Formatted(u"Library Contains %s Tracks, %s Albums", XStr::FromInt64(tracks),
                                    XStr::FromInt64(albums)));
}

void ScanLibrary(LibraryContext& context)
{
    RefreshSettingsAndDebugLog(context);
    const uint64_t start = context.clock.TickMs();
    WriteStatusFile(XStr(u"Scanning Library..."));
    // However the scan ends: this scan's picture caches go, the tag-reader
    // program ends (the next file starts a fresh one), the database closes.
    CallOnDestroy finish([&context, start] {
        // The readers go first: a file still being read is dropped.
        context.tagReaderPool.reset();
        ForgetScanArt(context);
        context.knownRows.Forget();
        context.tagReader.Reset();
        CloseDatabase(context.db);
        // One errors-log record per file that still fails.
        const std::string mountTable = platform::ReadMountTable();
        CompactIndexingErrors(context.indexedPaths, [&context, &mountTable](const XStr& path) {
            return FileExistsOnShare(context, mountTable, path);
        });
        ReleaseScanMemory(context);
        DebugPrint(u"Scan Finished Tick Time: %d", static_cast<int32_t>(context.clock.TickMs() - start));
    });
    // Rows learned before this scan may have changed since.
    context.knownRows.Forget();
    if (!OpenMainDatabase(context))
        return; // the changes stay pending
    CheckDatabaseSchema(context);
    if (context.schemaCheckPending) {
        // Rows written under the old schema could not be read back: the
        // changes wait for a scan that can write the new one.
        DebugPrint(u"The database could not be rebuilt for the field list; the scan waits.");
        return;
    }
    context.scanOptions = ReadScanOptions();
    context.lastWriteError = XStr();
    context.rootsNotAnswered.clear();
    context.filesNotRead = 0;

    ScanState scan;
    {
        XCriticalSectionLock lock(&context.pendingLock);
        scan.snapshot = std::move(context.pendingChanges);
        context.pendingChanges.clear();
        scan.roots = context.rootFolders;
    }
    RecoverArtStore(context);
    RemoveDroppedRoots(context, scan.roots);
    LoadExistingTracks(context, scan.snapshot);

    ForEachScannedRoot(scan, [&context, &scan](const XStr& root, int64_t id, std::set<std::string>& names) {
        if (names.count(std::string()))
            ScanWholeRoot(context, scan, root, id);
        else
            ScanChangedNames(context, scan, root, id, names);
    });

    const bool nothingQueued =
        context.pendingTracks.empty() && context.pendingArt.empty() && BrowseArtBeingMade(context) == 0;
    const bool written = nothingQueued || FlushPendingQueues(context);
    KeepRowsOfKeptFolders(context, scan.keptFolders);
    const bool removed = RemoveMissingTracks(context, scan.coveredRoots);
    context.existingTracks.clear();
    const bool counted =
        !written || !removed || ParseInt64(GetConfigValue(context, u"CleanFlag")) != 0 || CountAlbumTracks(context);
    if (!written || !removed || !counted) {
        // The files are found again as new or changed by the next scan,
        // which also counts again. The user learns of it until then, even
        // when a later, smaller write of this scan went through.
        context.pendingTracks.clear();
        context.pendingArt.clear();
        RequeueChanges(context, scan.snapshot);
        WarnOfFailedWrite(context,
                          context.lastWriteError.IsEmpty() ? GetLastErrorText(context.db) : context.lastWriteError);
        return;
    }
    context.lastWriteError = XStr();
    HoldBackUnansweredRoots(context, scan);
}
