#include "scanner/FolderWalker.h"

#include "foundation/core/MD5.h"
#include "foundation/core/XBuffer.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XFolderList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"
#include "foundation/threads/KTThread.h"
#include "scanner/ArtStoreWriter.h"
#include "scanner/DatabaseOp.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/EmbeddedArt.h"
#include "scanner/IndexingErrors.h"
#include "scanner/LibraryContext.h"
#include "scanner/NameRules.h"
#include "scanner/PendingTrack.h"
#include "scanner/ShareCalls.h"
#include "scanner/TagReaderPool.h"
#include "scanner/TrackWriter.h"
#include "server/common/DebugLog.h"
#include "server/common/DiscFolders.h"
#include "server/common/MediaFolderBounds.h"
#include "server/common/StatusFile.h"
#include "server/common/UserFileCalls.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

constexpr int kListings = 5;
// Every this many audio files met the status shows the count.
constexpr int32_t kStatusInterval = 500;
// How many files each reader may have handed out ahead of the oldest one not
// taken back: enough to keep every reader busy while the walk writes a batch.
constexpr size_t kReadsInFlightPerReader = 32;
constexpr uint64_t kMaxQueuedArtBytes = 0x400000;
constexpr size_t kMaxQueuedWeight = 200;
constexpr size_t kImageWeight = 5;

// What the listings of one walk go by. Each listing runs on a thread of its
// own (ShareCalls), which may be left behind and outlive the walk, so they
// share this rather than read the context; only one of them runs at a time
// (a walk stops at a listing that did not answer).
struct ListingRules {
    XStrList audioExtensions;
    MediaFolderBounds bounds;
    bool foldsDiscFolders = false;
    bool trace = false; // the listing keeps its trace lines
};

// The contents of one folder as one listing found them.
struct FolderListing {
    std::vector<ListedFile> audio;
    std::vector<ListedFile> images;
    std::vector<XStr> folders;
    uint32_t entries = 0; // everything listed, skipped names included
    int error = 0;        // errno of a failed listing; 0 when it went well
    // Whether the folder is a mount point; asked only when it listed nothing.
    bool mountPoint = false;
    // The pictures of the album folder above a disc folder, when one of the
    // folder's audio files has no picture of its own (ListAlbumFolderImages).
    std::vector<ListedFile> albumImages;
    // The trace lines of the listing, for the walk to write.
    std::vector<XStr> trace;
};

std::u16string_view NameWithoutExtension(std::u16string_view name)
{
    const auto dot = name.find_last_of(u'.');
    return dot == std::u16string_view::npos ? name : name.substr(0, dot);
}

// Equal with the letters A to Z folded, as EqualsNoCase compares.
bool EqualsFoldingAscii(std::u16string_view a, std::u16string_view b)
{
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&lower](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

bool IsAudioFileName(const ListingRules& rules, const XStr& name)
{
    return rules.audioExtensions.Contains(GetExtension(name).GetText(), true);
}

void Trace(const ListingRules& rules, std::vector<XStr>& trace, XStr line)
{
    if (rules.trace)
        trace.push_back(std::move(line));
}

// Whether a listed entry that is no folder may be read (reading a FIFO
// would block the scan; a link out of the media folders would index a file
// from elsewhere).
bool IsReadableFile(const XFindFiles& find, const ListingRules& rules, std::vector<XStr>& trace)
{
    if (rules.bounds.HoldsListedFile(find))
        return true;
    if (find.findData.IsRegularFile())
        Trace(rules, trace, XStr::Formatted(u"Skipping link out of the media folders: %s", find.entryPath));
    return false;
}

// The first image, in listing order, whose name without its extension
// equals (A to Z without case) the first of names, else the second, ...
std::optional<ListedFile> FindImageNamed(const std::vector<ListedFile>& images,
                                         std::initializer_list<std::u16string_view> names)
{
    for (const std::u16string_view wanted : names) {
        for (const ListedFile& image : images) {
            if (EqualsFoldingAscii(NameWithoutExtension(image.name.View()), wanted))
                return image;
        }
    }
    return std::nullopt;
}

// The pictures of the album folder that a disc folder's tracks fall back on
// ("Album/Disc 1" takes "Album/folder.jpg"): those of the folder above it,
// when the scan folds disc folders into their album, the folder is a disc
// folder and the folder above lies inside the media folders.
std::vector<ListedFile> ListAlbumFolderImages(const ListingRules& rules, const XStr& folder, std::vector<XStr>& trace)
{
    std::vector<ListedFile> images;
    XStr parent;
    if (!rules.foldsDiscFolders || !GetDiscFolderParent(folder, parent) || !rules.bounds.Holds(parent))
        return images;
    XFindFiles find(XStr(u"*.*"), MakeFolderKey(parent));
    while (find.Next()) {
        const XFindData& entry = find.findData;
        if (!IsSkippedName(entry.cFileName) && !entry.IsFolder() && IsImageFileName(entry.cFileName) &&
            IsReadableFile(find, rules, trace))
            images.push_back({find.entryPath, entry.cFileName, entry.ftLastWriteTime, entry.ftCreationTime,
                              entry.nFileSize});
    }
    return images;
}

// Lists a folder, on the thread of its call (see ListingRules).
FolderListing ListFolder(ListingRules& rules, const XStr& folder)
{
    RunTestUserFileHook(UserFileCall::FolderRead, folder);
    FolderListing listing;
    XFindFiles find(XStr(u"*.*"), folder);
    for (;;) {
        // Ends a listing left behind once the share answers again.
        KT::checkAbort();
        if (!find.Next())
            break;
        ++listing.entries;
        const XFindData& entry = find.findData;
        if (IsSkippedName(entry.cFileName)) {
            Trace(rules, listing.trace, XStr::Formatted(u"Skipping hidden object: %s", find.entryPath));
            continue;
        }
        if (entry.IsFolder()) {
            listing.folders.push_back(find.entryPath);
            continue;
        }
        if (IsReadableFile(find, rules, listing.trace)) {
            ListedFile file{find.entryPath, entry.cFileName, entry.ftLastWriteTime, entry.ftCreationTime,
                            entry.IsRegularFile() ? std::optional<uint64_t>(entry.nFileSize) : std::nullopt};
            if (IsImageFileName(entry.cFileName)) {
                listing.images.push_back(std::move(file));
                continue;
            }
            if (IsAudioFileName(rules, entry.cFileName)) {
                listing.audio.push_back(std::move(file));
                continue;
            }
        }
        Trace(rules, listing.trace, XStr::Formatted(u"Skipping file: %s", find.entryPath));
    }
    listing.error = find.GetListingError();
    if (listing.entries == 0 && listing.error == 0)
        listing.mountPoint = IsMountPoint(folder);
    // Read once per disc folder, and only when one of its tracks needs it.
    const bool needsAlbumImages = std::any_of(listing.audio.begin(), listing.audio.end(), [&listing](const ListedFile& file) {
        return !FindFolderArt(file.path, listing.images);
    });
    if (needsAlbumImages)
        listing.albumImages = ListAlbumFolderImages(rules, folder, listing.trace);
    return listing;
}

// The folder's listing, tried again while it fails and finds nothing. Each
// listing is a call on the user's files under keys (ShareCalls); nothing
// when one did not answer in time.
std::optional<FolderListing> ListFolderWithRetries(LibraryContext& context, const std::vector<std::string>& keys,
                                                   const XStr& folder, const std::shared_ptr<ListingRules>& rules)
{
    for (int attempt = 1;; ++attempt) {
        std::optional<FolderListing> listing =
            context.shareCalls.Call<FolderListing>(keys, [rules, folder] { return ListFolder(*rules, folder); });
        if (!listing)
            return std::nullopt;
        for (const XStr& line : listing->trace)
            TraceLine(line);
        listing->trace.clear();
        TracePrint(u"Found %u files and %u folders, status: %u", static_cast<uint32_t>(listing->audio.size()),
                   static_cast<uint32_t>(listing->folders.size()), static_cast<uint32_t>(listing->error));
        if (listing->error == 0 || !listing->audio.empty() || !listing->folders.empty() || attempt == kListings)
            return listing;
        TraceLine(XStr(u"Retrying in 5 seconds..."));
        KT::waitAny({}, context.services.listingRetryPauseMs / 1000.0);
    }
}

void RemoveInternalItems(XTagList& tags)
{
    for (int64_t i = tags.GetCount() - 1; i >= 0; --i) {
        if (tags.At(i)->name.StartsWith(u"_"))
            tags.RemoveAt(i);
    }
}

// Notes that a root's files did not all answer in this scan: the scan holds
// its changes back until call has ended.
void NoteRootNotAnswered(LibraryContext& context, int64_t rootFolderId, const CallLeftBehind& call)
{
    context.rootsNotAnswered.try_emplace(rootFolderId, call);
}

// Queues a new or changed file as its reader left it; nothing is queued when
// its tags could not be read (its record goes to the errors log) or the
// exclusion rules leave it out (its old row, if any, stays). Then the flush
// rule, whether or not the file was queued.
// Before a read file takes its folder picture: when no reader read it and
// the scan has not met it yet, the picture is read here, as a call on the
// file's share. False when the share did not answer: the file is then not
// read after all.
bool LoadFolderArt(LibraryContext& context, TagReaderPool::Read& read)
{
    if (!read.folderArt || read.folderArtBytes.GetSize() > 0 || SelectMainPicture(read.tags))
        return true;
    FolderArt& known = context.folderArtCache[std::u16string(read.folderArt->path.View())];
    if (known.read)
        return true;
    std::optional<XBuffer> bytes = ReadFolderArtOnShare(context, read.share, read.folderArt->path);
    if (!bytes)
        return false;
    // A picture that could not be read is known as such (AddFolderArtwork
    // does not read it again).
    known.read = bytes->GetSize() == 0;
    read.folderArtBytes = std::move(*bytes);
    return true;
}

void CommitRead(LibraryContext& context, TagReaderPool::Read& read)
{
    if (read.ok && !LoadFolderArt(context, read)) {
        read.ok = false;
        read.notRead = true;
    }
    if (read.notRead) {
        // Its share did not answer, or no tag reader could start: neither
        // read nor failed.
        ++context.filesNotRead;
        NoteRootNotAnswered(context, read.rootFolderId,
                            read.waitFor ? read.waitFor : context.shareCalls.Unanswered({read.share}));
    } else if (!read.ok) {
        if (!read.failureRecord.IsEmpty())
            AppendIndexingError(read.failureRecord);
    } else {
        context.indexedPaths.insert(std::u16string(read.file.path.View()));
        if (!IsExcludedByRules(context.exclusionList, read.tags)) {
            auto track = std::make_unique<PendingTrack>();
            if (XTagItem* picture = SelectMainPicture(read.tags))
                (void)AttachEmbeddedArt(context, *track, picture->data);
            else if (read.folderArt)
                (void)AttachFolderArt(context, *track, *read.folderArt, &read.folderArtBytes);
            RemoveInternalItems(read.tags);
            track->FileName = read.file.path;
            track->FileCreateTime = read.creationTime;
            track->FileWriteTime = read.file.lastWriteTime;
            track->tags = std::move(read.tags);
            track->RootFolderID = read.rootFolderId;
            context.pendingTracks.push_back(std::move(track));
        }
    }
    if (IsFlushDue(context))
        (void)FlushPendingQueues(context);
}

// Takes back the reads that are done, in the order handed out, while more
// than inFlight are waiting also those still being read.
void CommitReads(LibraryContext& context, size_t inFlight)
{
    TagReaderPool& pool = *context.tagReaderPool;
    while (pool.Waiting() > 0) {
        std::unique_ptr<TagReaderPool::Read> read = pool.TakeOldest(pool.Waiting() > inFlight);
        if (!read)
            return;
        CommitRead(context, *read);
    }
}

TagReaderPool& ReaderPool(LibraryContext& context)
{
    if (!context.tagReaderPool) {
        const size_t readers =
            context.services.tagReaders > 0 ? context.services.tagReaders : TagReaderPool::AutomaticReaders();
        context.tagReaderPool = std::make_unique<TagReaderPool>(context, readers);
    }
    return *context.tagReaderPool;
}

// Why a folder's rows must stay, or nothing when its listing is to be
// trusted.
const char16_t* UnavailableReason(const FolderListing& listing)
{
    if (listing.error != 0)
        return u"it cannot be listed";
    if (listing.entries == 0 && listing.mountPoint)
        return u"it is an empty mount point";
    return nullptr;
}

// Where a walk is: the folder it was given (its text and its real path), the
// mount table, and what its calls are noted under.
struct WalkPlace {
    int64_t rootFolderId = 0;
    std::string rootKey;
    std::string mountTable;
    XStr start; // as a folder key
    XStr realStart;
    std::shared_ptr<ListingRules> rules;

    // The share key of a folder of the walk: the mount its real path lies on
    // (the walk enters no folder through a symlink).
    std::string ShareOf(const LibraryContext& context, const XStr& folder) const
    {
        return context.shareCalls.ShareOf(mountTable, RealPathBelow(start, realStart, folder).ToUtf8());
    }
};

// The paths of the first count files of a listing, audio files before
// images.
std::vector<XStr> FirstFilesOf(const FolderListing& listing, size_t count)
{
    std::vector<XStr> paths;
    for (const std::vector<ListedFile>* files : {&listing.audio, &listing.images}) {
        for (const ListedFile& file : *files) {
            if (paths.size() == count)
                return paths;
            paths.push_back(file.path);
        }
    }
    return paths;
}

// False when the folder did not answer: the walk stops there.
bool WalkOneFolder(LibraryContext& context, const XStr& folder, int32_t& trackCounter, WalkPlace& place,
                   std::deque<XStr>& work, WalkResult& result, bool isStart)
{
    TracePrint(u"Entering folder %s", folder);
    // Under the root and the share the folder's real path lies on: a listing
    // that runs out of its time holds back every root of that share.
    const std::vector<std::string> keys{place.rootKey, place.ShareOf(context, folder)};
    std::optional<FolderListing> listed = ListFolderWithRetries(context, keys, folder, place.rules);
    if (!listed) {
        result.notAnswered = true;
        result.call = context.shareCalls.Unanswered(keys);
        DebugPrint(u"The folder %s did not answer in time; the walk of its music folder stops here.", folder);
        return false;
    }
    FolderListing& listing = *listed;
    if (isStart && listing.entries == 0 && listing.error == 0)
        result.startListedEmpty = true;
    if (const char16_t* reason = UnavailableReason(listing)) {
        DebugPrint(u"The tracks below %s are kept: %s (errno %d).", folder, XStr(reason), listing.error);
        result.unavailableFolders.push_back(folder);
    }
    for (const XStr& sub : listing.folders)
        work.push_back(sub);
    // The share the folder's files are read from.
    const std::vector<std::string> fileShare{keys.back()};
    XStr lastArtAsked;
    // Two files of the folder, so that each file has another one to ask the
    // share with after its read ran out of its time.
    const std::vector<XStr> folderFiles = FirstFilesOf(listing, 2);

    for (ListedFile& file : listing.audio) {
        KT::checkAbort();
        if (++trackCounter % kStatusInterval == 0)
            WriteStatusFile(XStr::Formatted(u"Scanning Library...Track %d", trackCounter));
        const int64_t iId = PathHash(file.path);
        std::optional<ListedFile> folderArt = FindFolderArt(file.path, listing.images);
        if (!folderArt)
            folderArt = FindAlbumFolderArt(listing.albumImages);
        const auto existing = context.existingTracks.find(iId);
        if (existing != context.existingTracks.end()) {
            ExistingTrack& row = existing->second;
            row.seen = true;
            const int64_t folderArtTime = folderArt ? folderArt->lastWriteTime : 0;
            const bool changed = file.lastWriteTime != row.fileWriteTime ||
                                 (!row.artIsSelf && folderArtTime != row.artFileWriteTime);
            if (!changed)
                continue;
        }
        // A file of a share that did not answer is not read in this scan: its
        // row, if any, stays as it is (it was met), and the scan comes back
        // to it once the share answers.
        if (CallLeftBehind call = context.shareCalls.Unanswered(fileShare)) {
            TracePrint(u"Not read, its share does not answer: %s", file.path);
            ++context.filesNotRead;
            NoteRootNotAnswered(context, place.rootFolderId, call);
            continue;
        }
        TagReaderPool& pool = ReaderPool(context);
        auto read = std::make_unique<TagReaderPool::Read>();
        // The first file of the scan with a folder picture has its reader
        // read the picture too (used when the file takes its art from it).
        // The files of a folder mostly share one picture: it is looked up
        // once for them.
        if (folderArt && folderArt->path.View() != lastArtAsked.View()) {
            lastArtAsked = folderArt->path;
            read->readFolderArt = context.folderArtCache.try_emplace(std::u16string(folderArt->path.View())).second;
        }
        for (const XStr& other : folderFiles) {
            if (other.View() != file.path.View()) {
                read->otherFileOfFolder = other;
                break;
            }
        }
        read->file = std::move(file);
        read->folderArt = std::move(folderArt);
        read->rootFolderId = place.rootFolderId;
        read->share = fileShare.front();
        pool.Submit(std::move(read));
        CommitReads(context, kReadsInFlightPerReader * pool.Readers());
    }
    TracePrint(u"Left folder %s", folder);
    return true;
}

} // namespace

bool IsImageFileName(const XStr& name)
{
    static constexpr const char16_t* kExtensions[] = {u".jpg", u".jpeg", u".png", u".webp", u".bmp", u".gif"};
    const XStr extension = GetExtension(name);
    for (const char16_t* image : kExtensions) {
        if (EqualsNoCase(extension.GetText(), image))
            return true;
    }
    return false;
}

std::optional<ListedFile> FindFolderArt(const XStr& audioPath, const std::vector<ListedFile>& images)
{
    if (images.empty())
        return std::nullopt;
    const XStr name = GetFileName(audioPath);
    return FindImageNamed(images, {NameWithoutExtension(name.View()), u"folder", u"cover"});
}

std::optional<ListedFile> FindAlbumFolderArt(const std::vector<ListedFile>& images)
{
    return FindImageNamed(images, {u"folder", u"cover"});
}

bool AttachEmbeddedArt(LibraryContext& context, PendingTrack& track, XBuffer& picture)
{
    const ArtKeys keys = AddArtwork(context, picture);
    track.MainArtSizeCRC = keys.main;
    track.QuickBrowseArtSizeCRC = keys.browse;
    track.ArtFileName = XStr(u"{self}");
    track.ArtFileWriteTime = 0;
    return true;
}

bool AttachFolderArt(LibraryContext& context, PendingTrack& track, const ListedFile& image, XBuffer* readBefore)
{
    const ArtKeys keys = AddFolderArtwork(context, image.path, readBefore);
    track.MainArtSizeCRC = keys.main;
    track.QuickBrowseArtSizeCRC = keys.browse;
    track.ArtFileName = image.name;
    track.ArtFileWriteTime = image.lastWriteTime;
    return true;
}

bool IsFlushDue(const LibraryContext& context)
{
    uint64_t bytes = 0;
    for (const auto& [key, image] : context.pendingArt) {
        bytes += image.size();
        if (bytes > kMaxQueuedArtBytes)
            return true;
    }
    // Browse copies still being made are images on their way.
    const size_t images = context.pendingArt.size() + BrowseArtBeingMade(context);
    return context.pendingTracks.size() + kImageWeight * images > kMaxQueuedWeight;
}

bool FlushPendingQueues(LibraryContext& context)
{
    // Waited for before the write lock is taken.
    FinishBrowseArt(context);
    DatabaseOp op(context);
    if (!op.IsOpen())
        return false;
    // The library is marked changed with the first batch of tracks that
    // changes it, in that batch's write operation: a write outside one would
    // take no write lock, and the mark is of no use before the tracks land.
    if (!context.pendingTracks.empty())
        SetCleanFlag(context, true);
    StorePendingAlbumArt(context);
    StorePendingTags(context);
    if (!op.Commit())
        return false;
    context.pendingArt.clear();
    context.pendingTracks.clear();
    return true;
}

XStr RealPathBelow(const XStr& start, const XStr& realStart, const XStr& folder)
{
    const XStr startKey = MakeFolderKey(start);
    const XStr folderKey = MakeFolderKey(folder);
    std::u16string real(realStart.View());
    std::u16string_view rest = folderKey.View().substr(std::min(startKey.View().size(), folderKey.View().size()));
    if (!real.empty() && real.back() == u'/' && !rest.empty() && rest.front() == u'/')
        rest.remove_prefix(1);
    real += rest;
    return XStr(std::u16string_view(real));
}

WalkResult WalkFolder(LibraryContext& context, const XStr& folder, const XStr& realFolder, int64_t rootFolderId,
                      int32_t& trackCounter)
{
    WalkResult result;
    XStrList roots;
    {
        XCriticalSectionLock lock(&context.pendingLock);
        roots = context.rootFolders;
    }
    WalkPlace place;
    place.rootFolderId = rootFolderId;
    place.rootKey = RootKey(rootFolderId);
    place.mountTable = context.shareCalls.ReadMountTable();
    place.start = MakeFolderKey(folder);
    place.realStart = realFolder.IsEmpty() ? place.start : realFolder;
    // The bounds are resolved by the listings, on their own threads: a root
    // on a slow mount holds up no one.
    place.rules = std::make_shared<ListingRules>(ListingRules{
        context.audioExtensions, MediaFolderBounds(roots),
        FoldsDiscFolders(context.scanOptions.MultiDiscToAlbum, context.scanOptions.UseAlbumFolderHashINV),
        GetDebugLogHandle() >= 0});
    std::deque<XStr> work{folder};
    std::unordered_set<std::u16string> visited;
    bool isStart = true;
    while (!work.empty()) {
        // A folder is known by its text without trailing '/' (the root "/"
        // keeps its one).
        const XStr current = MakeFolderKey(work.front());
        work.pop_front();
        if (!visited.insert(std::u16string(current.View())).second)
            continue;
        if (!WalkOneFolder(context, current, trackCounter, place, work, result, isStart))
            break;
        isStart = false;
    }
    // The files still being read are taken back in order. When the walk is
    // stopped instead, they are dropped with the readers at the scan's end.
    if (context.tagReaderPool)
        CommitReads(context, 0);
    if (result.notAnswered)
        NoteRootNotAnswered(context, rootFolderId, result.call);
    return result;
}
