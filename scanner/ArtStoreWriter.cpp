/*
 * Stores the album art of a library scan. AddArtwork converts a picture to the configured size and
 * format, names it by a key taken from its bytes and queues it in context.pendingArt, while a
 * browse copy may be made on other threads. FinishBrowseArt collects those copies and completes
 * the queued tracks' keys, so it has to run before StorePendingAlbumArt, which appends the queued
 * images to the art store and adds their Art rows. RecoverArtStore makes the store file and the
 * database agree again.
 */
#include "scanner/ArtStoreWriter.h"

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/formats/XTagList.h"
#include "foundation/image/ImageReencode.h"
#include "foundation/image/ImageSniff.h"
#include "foundation/image/XImage.h"
#include "scanner/DatabaseOp.h"
#include "scanner/LibraryContext.h"
#include "scanner/NameRules.h"
#include "scanner/PendingTrack.h"
#include "scanner/TrackWriter.h"
#include "server/common/DebugLog.h"
#include "server/common/LineListFile.h"
#include "server/common/MediaDatabase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kArtWarning = "art";
constexpr const char16_t* kUpStreamArtFileName = u"UpStreamArtFor.txt";
// A folder picture is read only when it is this long at least and shorter
// than kMaxFolderArtBytes (64 MiB).
constexpr int64_t kMinFolderArtBytes = 17;
constexpr int64_t kMaxFolderArtBytes = 67'108'864;
// MainArtworkSize -2 keeps every picture as it was found.
constexpr int32_t kKeepAsFound = -2;
// The rank of an up-stream art source when no row exists yet.
constexpr int64_t kNoRowRank = 100;
// The browse copies are made on at most this many threads beside the scan.
constexpr size_t kMaxBrowseArtWorkers = 2;

// The image type of an image's bytes, as the image kit numbers types.
int32_t ImageTypeOf(const XBuffer& bytes)
{
    return XImage::TypeOfFormatIndex(SniffImage(bytes.GetData(), bytes.GetSize()).formatIndex);
}

// The key depends on the bytes alone, so equal pictures share one key and one stored image. It
// also carries the image's length, which ArtKeyLength reads back. 0 stands for no art.
uint64_t KeyOf(const XBuffer& bytes)
{
    return SizeCRC(bytes.GetData(), bytes.GetSize());
}

// The key as SQLite keeps it: the same 64 bits, signed.
int64_t Stored(uint64_t key)
{
    return static_cast<int64_t>(key);
}

// The browse copy of main: made beside the scan when a size is set (from
// bytes, which it takes over), otherwise the main image itself.
ArtKeys MakeBrowseArt(LibraryContext& context, uint64_t main, XBuffer& bytes)
{
    TraceLine(XStr(u"Resizing album art"));
    const ScanOptions& options = context.scanOptions;
    if (options.BrowseArtworkSize > 0) {
        if (!context.browseArtMaker) {
            // hardware_concurrency may answer 0; the max keeps cores - 1 from wrapping around. One
            // or two cores give one worker, three or more give two.
            const size_t cores = std::max(1u, std::thread::hardware_concurrency());
            context.browseArtMaker =
                std::make_unique<BrowseArtMaker>(std::clamp<size_t>(cores - 1, 1, kMaxBrowseArtWorkers));
        }
        // The copy's key is unknown until the copy exists, so 0 is returned in its place and
        // FinishBrowseArt fills it in. The caller must not use bytes after this move.
        context.browseArtMaker->Start(main, std::move(bytes), options.BrowseArtworkSize, options.ArtworkFormat);
        return {main, 0};
    }
    context.browseKeyMap[main] = main;
    return {main, main};
}

// Makes the scan forget an image that could not be stored, and every main
// image whose art needs it, so that a later track makes and stores them
// again; the queued tracks that use them get no art and are read again by
// the next scan.
void ForgetUnstoredArt(LibraryContext& context, uint64_t key)
{
    // Collected before anything is erased, as browseKeyMap is what leads from a browse copy back
    // to its main images. If main images 5 and 6 share the failed browse copy 9, the set becomes
    // 5, 6 and 9.
    std::set<uint64_t> mains{key};
    for (const auto& [main, browse] : context.browseKeyMap) {
        if (browse == key)
            mains.insert(main);
    }
    for (uint64_t main : mains)
        context.browseKeyMap.erase(main);
    // With such an entry left, AddArtwork would take the picture for one already converted, find
    // no browse key and give it no art for the rest of the scan.
    std::erase_if(context.mainKeyMap, [&](const auto& entry) { return mains.count(entry.second) != 0; });
    std::erase_if(context.folderArtCache, [&](const auto& entry) {
        return mains.count(entry.second.keys.main) != 0 || entry.second.keys.browse == key;
    });
    for (const std::unique_ptr<PendingTrack>& track : context.pendingTracks) {
        if (mains.count(track->MainArtSizeCRC) != 0 || track->QuickBrowseArtSizeCRC == key) {
            track->MainArtSizeCRC = 0;
            track->QuickBrowseArtSizeCRC = 0;
            track->FileWriteTime = 0;
        }
    }
}

void WarnArtNotStored(LibraryContext& context, const XStr& reason)
{
    context.warnings.Raise(kArtWarning,
                           XStr::Formatted(u"Album art could not be stored in %s (%s). The tracks concerned show no "
                                           u"art until a later scan stores it.",
                                           context.artStore.GetPath(), reason));
}

// Cuts the store back to length after a failed append.
void CutStoreBack(LibraryContext& context, int64_t length)
{
    if (!context.artStore.SetLength(length))
        DebugPrint(u"Could not cut the art store back to %s bytes", XStr::FromInt64(length));
}

// The text of an errno value for the user.
XStr ErrorText(int error)
{
    return XStr(std::strerror(error), true);
}

} // namespace

// Two zero keys mean no art; a main key with browse key 0 means that the copy is still being made.
// bytes may be converted in place or moved away, so the caller can't rely on its contents
// afterwards.
ArtKeys AddArtwork(LibraryContext& context, XBuffer& bytes)
{
    const uint64_t found = KeyOf(bytes);
    if (found == 0)
        return {};
    TracePrint(u"AddArtwork() : got album art of %u bytes", ArtKeyLength(found));
    // Stored as found, such a picture would reach renderers that have to
    // decode it whole.
    if (DeclaresTooManyPixels(bytes.GetData(), bytes.GetSize())) {
        TraceLine(XStr(u"The picture states more pixels than album art may have; it is left out."));
        return {};
    }
    const ScanOptions& options = context.scanOptions;
    uint64_t main = found;
    bool fresh = false;
    if (const auto known = context.mainKeyMap.find(found); known != context.mainKeyMap.end()) {
        main = known->second; // converted earlier in this scan
    } else {
        // While fresh is set, bytes hold the image that main names, also after a conversion.
        // Otherwise they are still the unconverted picture and must not be queued under the
        // converted key.
        fresh = true;
        bool changed = false;
        if (options.MainArtworkSize > 0)
            changed = scanner::ResizeImageBuffer(bytes, options.MainArtworkSize, options.ArtworkFormat);
        // Checked after the resize, so a picture that already came out in the wanted format is not
        // encoded again. A MainArtworkSize of 0 skips the resize but still converts the format.
        if (options.MainArtworkSize != kKeepAsFound && ImageTypeOf(bytes) != options.ArtworkFormat) {
            // A picture that cannot be converted is kept as it is, and the
            // conversion is not tried again in this scan.
            if (bytes.GetSize() > 0)
                (void)scanner::ReencodeImageBuffer(bytes, options.ArtworkFormat);
            changed = true;
        }
        if (changed) {
            // New bytes mean a new key. If picture 5 became image 8, the map sends 5 to 8 and the
            // next track with picture 5 skips the conversion; a picture left unchanged by a failed
            // conversion maps to itself.
            main = KeyOf(bytes);
            context.mainKeyMap[found] = main;
        }
    }
    if (main == 0)
        return {};
    // Asked before FindBrowseKey, because an image whose copy is still being made may have no
    // entry there yet and would be queued and started a second time.
    if (context.browseArtMaker && context.browseArtMaker->IsMaking(main))
        return {main, 0};
    uint64_t browse = 0;
    if (FindBrowseKey(context, main, browse))
        return browse == 0 ? ArtKeys{} : ArtKeys{main, browse};
    if (!fresh)
        return {};
    // This has to come first, since MakeBrowseArt may move the bytes away.
    QueueArtBytes(context, main, bytes);
    return MakeBrowseArt(context, main, bytes);
}

bool ReadFolderArtFile(const XStr& imagePath, XBuffer& bytes)
{
    XFile file;
    if (!file.OpenPath(imagePath, XFile::kRead, XFileDisposition::OpenExisting))
        return false;
    const int64_t size = file.GetSize();
    if (size < kMinFolderArtBytes || size >= kMaxFolderArtBytes)
        return false;
    if (!bytes.Assign(nullptr, static_cast<uint64_t>(size)))
        return false;
    bool failed = false;
    // The size limit above keeps the 32-bit casts exact. A short read counts as a failure and can
    // leave bytes partly filled, so callers have to go by the result.
    return file.Read(bytes.GetData(), static_cast<uint32_t>(size), &failed) == static_cast<uint32_t>(size) && !failed;
}

std::optional<XBuffer> ReadFolderArtOnShare(LibraryContext& context, const std::string& share, const XStr& imagePath)
{
    // The call gets its own copy of the path and touches neither the context nor the caller's
    // variables.
    return context.shareCalls.Call<XBuffer>({share}, [imagePath] {
        XBuffer bytes;
        if (!ReadFolderArtFile(imagePath, bytes))
            bytes = XBuffer();
        return bytes;
    });
}

// The first call for a path adds the picture; later ones answer from folderArtCache, so tracks
// sharing a folder picture cost one read. A readBefore that holds bytes replaces the read and is
// moved from; an empty one counts as not given.
ArtKeys AddFolderArtwork(LibraryContext& context, const XStr& imagePath, XBuffer* readBefore)
{
    FolderArt& known = context.folderArtCache[std::u16string(imagePath.View())];
    if (known.read)
        return known.keys.main == 0 ? ArtKeys{} : known.keys;
    // Set before the read, so that a picture that cannot be read is not tried again for every
    // track of the folder.
    known.read = true;
    XBuffer bytes;
    if (readBefore && readBefore->GetSize() > 0)
        bytes = std::move(*readBefore);
    else if (!ReadFolderArtFile(imagePath, bytes))
        return {};
    const ArtKeys keys = AddArtwork(context, bytes);
    context.folderArtCache[std::u16string(imagePath.View())].keys = keys;
    return keys;
}

void QueueArtBytes(LibraryContext& context, uint64_t key, const XBuffer& bytes)
{
    context.pendingArt[key].assign(bytes.GetData(), bytes.GetData() + bytes.GetSize());
}

// False means that neither this scan nor a track row knows the main image, so AddArtwork queues
// it. True with browse 0 means a row without a browse key, which AddArtwork answers with no art.
bool FindBrowseKey(LibraryContext& context, uint64_t main, uint64_t& browse)
{
    auto known = context.browseKeyMap.find(main);
    if (known == context.browseKeyMap.end() && !context.browseKeysLoaded) {
        // One pass over the tracks instead of one unindexed query per new
        // picture; what this scan set stays, and the first row of a main key
        // wins as the query's first row would.
        context.browseKeysLoaded = true;
        // The flag is already set, so a failed query is not repeated in this scan. Its pictures
        // then count as new, but StoreArtBytes still finds their Art rows and does not write them
        // twice.
        XSqlStatement select;
        if (XSqlStatement::Prepare(select,
                                   XStr(u"SELECT MainArtSizeCRC, QuickBrowseArtSizeCRC FROM QuarnTable "
                                        u"WHERE MainArtSizeCRC != 0 ORDER BY id"),
                                   context.db)) {
            while (select.Step()) {
                // emplace leaves an existing entry alone: rows (5, 7) and (5, 9) give 5 the browse
                // key 7.
                context.browseKeyMap.emplace(static_cast<uint64_t>(select.ColumnInt64(0)),
                                             static_cast<uint64_t>(select.ColumnInt64(1)));
            }
        }
        known = context.browseKeyMap.find(main);
    }
    if (known == context.browseKeyMap.end())
        return false;
    browse = known->second;
    return true;
}

// Has to run while the tracks are still in pendingTracks, as those whose copy was being made carry
// browse key 0 until here.
void FinishBrowseArt(LibraryContext& context)
{
    if (context.browseArtMaker) {
        for (BrowseArtMaker::Made& made : context.browseArtMaker->TakeAll()) {
            // Without bytes from the maker, the main image serves as its own browse copy, as it
            // does when no browse size is set.
            uint64_t browse = made.main;
            if (!made.bytes.empty()) {
                browse = SizeCRC(made.bytes.data(), made.bytes.size());
                context.pendingArt[browse] = std::move(made.bytes);
            }
            context.browseKeyMap[made.main] = browse;
        }
    }
    for (const std::unique_ptr<PendingTrack>& track : context.pendingTracks) {
        if (track->MainArtSizeCRC == 0 || track->QuickBrowseArtSizeCRC != 0)
            continue;
        const auto browse = context.browseKeyMap.find(track->MainArtSizeCRC);
        if (browse != context.browseKeyMap.end() && browse->second != 0) {
            track->QuickBrowseArtSizeCRC = browse->second;
        } else {
            // Its art was forgotten meanwhile: read again by the next scan.
            track->MainArtSizeCRC = 0;
            track->FileWriteTime = 0;
        }
    }
}

size_t BrowseArtBeingMade(const LibraryContext& context)
{
    return context.browseArtMaker ? context.browseArtMaker->Count() : 0;
}

// Returns the image's offset in the store, or -1 after raising the warning. The bytes are appended
// before the row is inserted: a stop between the two leaves unused bytes at the end, which
// RecoverArtStore can cut off, rather than a row pointing past the end.
int64_t StoreArtBytes(LibraryContext& context, XSqlStatementCache& statements, uint64_t key,
                      std::span<const uint8_t> bytes)
{
    if (XSqlStatement* find = statements.Get(u"SELECT OffsetInArtStore FROM Art WHERE (SizeCRC=?);")) {
        (void)find->BindInt64(Stored(key));
        if (find->Step())
            return find->ColumnInt64(0);
    }
    XFile& store = context.artStore;
    // The length before the append is both the image's offset and the length to cut back to. In a
    // store of 5000 bytes, a 300-byte image gets offset 5000 and the next one 5300.
    const int64_t offset = store.IsOpen() ? store.GetSize() : -1;
    if (offset < 0 || !store.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), XFile::kEnd)) {
        // errno is taken first, before printing or cutting back can change it. A store that is not
        // open made no failing call, so EBADF is given for it.
        const int error = store.IsOpen() ? errno : EBADF;
        DebugPrint(u"Problem writing album art file");
        if (offset >= 0)
            CutStoreBack(context, offset);
        WarnArtNotStored(context, ErrorText(error));
        return -1;
    }
    XSqlStatement* insert = statements.Get(u"INSERT INTO Art (SizeCRC, OffsetInArtStore) VALUES(?,?);");
    if (insert) {
        (void)insert->BindInt64(Stored(key));
        (void)insert->BindInt64(offset);
    }
    if (!RunToEnd(insert)) {
        const XStr error = context.db.IsOpen() ? GetLastErrorText(context.db) : XStr(u"Database Not Open");
        DebugPrint(u"Problem storing album art reference in SQL: %s", error);
        // No row will ever name these bytes.
        CutStoreBack(context, offset);
        WarnArtNotStored(context, error);
        return -1;
    }
    context.warnings.Clear(kArtWarning);
    return offset;
}

void StorePendingAlbumArt(LibraryContext& context)
{
    TraceLine(XStr(u"Entering StorePendingAlbumArt()"));
    // Failed keys are only noted in the loop, because erasing them from pendingArt there would
    // invalidate the loop's iterator.
    std::vector<uint64_t> unstored;
    {
        XSqlStatementCache statements(context.db);
        for (const auto& [key, image] : context.pendingArt) {
            if (StoreArtBytes(context, statements, key, image) < 0)
                unstored.push_back(key);
        }
    }
    // Only tracks still in pendingTracks have their keys cleared here; a row already written would
    // go on naming the missing image.
    for (uint64_t key : unstored) {
        context.pendingArt.erase(key);
        ForgetUnstoredArt(context, key);
    }
    TraceLine(XStr(u"Leaving StorePendingAlbumArt()"));
}

// Offers the browse image to each element the track's tags name, such as "Jazz-genre". It replaces
// the stored image only with a lower rank; on an equal rank the earlier image stays.
void UpdateUpStreamArt(LibraryContext& context, TrackStatements& statements, XTagList& tags, uint64_t browseKey)
{
    if (browseKey == 0)
        return;
    const bool compilation = ParseInt64(tags.GetValue(u"Compilation")) != 0;
    for (int64_t f = 0; f < context.upStreamArtFields.GetCount(); ++f) {
        const XStr& field = context.upStreamArtFields.At(f);
        const bool isArtist = EqualsNoCase(field.GetText(), u"artist");
        // The artist field takes the album artist too, as its best source.
        const int passes = isArtist ? 2 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            XStrList values;
            // One tag may hold several values, separated by carriage returns. The second pass
            // reads the album artist but keeps the field's own name, so both passes meet in the
            // same element.
            values.Split(tags.GetValue(pass == 0 ? field.GetText() : u"Album Artist").GetText(), u"\r");
            for (int64_t i = 0; i < values.GetCount(); ++i) {
                XStr value = values.At(i);
                StripArticle(value);
                if (value.IsEmpty() || value.Find(u"(unknown", 1, true) != 0)
                    continue;
                const XStr element = XStr::Formatted(u"%s-%s", value, field);
                // Lower is better. With Artist "A\rB" and Album Artist "A", the first pass gives A
                // rank 1 and B rank 2, and the second takes A over with rank 0. On a compilation
                // every value gets 3.
                const int64_t rank = compilation ? 3 : i > 0 ? 2 : (isArtist && pass == 0) ? 1 : 0;
                int64_t id = 0;
                int64_t storedRank = kNoRowRank;
                // An element met before in this scan is answered without a
                // query; most tracks leave its row as it is.
                if (!context.knownRows.FindUpStream(element.View(), id, storedRank)) {
                    if (XSqlStatement* find = statements.Get(TrackStatements::Fixed::FindUpStream)) {
                        (void)find->BindText(element);
                        if (find->Step()) {
                            id = find->ColumnInt64(0);
                            storedRank = find->ColumnInt64(1);
                            context.knownRows.LearnUpStream(element.View(), id, storedRank);
                        }
                    }
                }
                // A missing row has rank 100, above every rank given here, so it always gets past
                // this test.
                if (rank >= storedRank)
                    continue;
                XSqlStatement* write = nullptr;
                if (id == 0) {
                    write = statements.Get(TrackStatements::Fixed::AddUpStream);
                    if (write) {
                        (void)write->BindText(element);
                        (void)write->BindInt64(Stored(browseKey));
                        (void)write->BindInt64(rank);
                    }
                } else {
                    write = statements.Get(TrackStatements::Fixed::SetUpStream);
                    if (write) {
                        (void)write->BindInt64(Stored(browseKey));
                        (void)write->BindInt64(rank);
                        (void)write->BindInt64(id);
                    }
                }
                // knownRows learns nothing from a failed write, so a later track tries again.
                if (!RunToEnd(write)) {
                    DebugPrint(u"Could not write the up-stream art of %s: %s", element, GetLastErrorText(context.db));
                    continue;
                }
                if (id == 0)
                    context.knownRows.LearnUpStream(element.View(), GetLastInsertRowId(context.db), rank);
                else
                    context.knownRows.LearnUpStreamRank(id, rank);
            }
        }
    }
}

void ForgetScanArt(LibraryContext& context)
{
    context.browseArtMaker.reset();
    context.mainKeyMap.clear();
    context.browseKeyMap.clear();
    // Has to be reset along with the map: otherwise FindBrowseKey would take the emptied map for
    // complete and treat stored pictures as new.
    context.browseKeysLoaded = false;
    context.folderArtCache.clear();
}

void LoadUpStreamArtFields(LibraryContext& context)
{
    ReadLineListFile(XStr(kUpStreamArtFileName), context.upStreamArtFields, false);
    if (context.upStreamArtFields.GetCount() > 0)
        return;
    // Used when reading leaves the list empty; the defaults are also written to the file, where
    // the next load can find them.
    for (const char16_t* field : {u"artist", u"genre", u"style", u"composer", u"conductor"})
        context.upStreamArtFields.Add(field);
    WriteUpStreamArtFields(context.upStreamArtFields);
}

void WriteUpStreamArtFields(const XStrList& fields)
{
    if (!WriteLineListFile(XStr(kUpStreamArtFileName), fields, false))
        DebugPrint(u"Could not write %s", XStr(kUpStreamArtFileName));
}

namespace {

// The rows of tracks and up-stream art that name art keys without an Art
// row, once the rows of cut are gone too.
struct DanglingArt {
    // RecoverArtStore resets these track rows but deletes the up-stream rows.
    std::vector<int64_t> tracks;    // ids in QuarnTable
    std::vector<uint64_t> upStream; // keys in UpStreamArt
    bool Empty() const { return tracks.empty() && upStream.empty(); }
};

// False when the rows could not be read.
bool FindDanglingArt(LibraryContext& context, const std::unordered_set<uint64_t>& kept, DanglingArt& dangling)
{
    // Key 0 is a row without art, not a dangling one. Keys about to be cut are not in kept, so
    // rows naming them are found too.
    const auto missing = [&kept](int64_t key) { return key != 0 && !kept.count(static_cast<uint64_t>(key)); };
    XSqlStatement tracks;
    if (!XSqlStatement::Prepare(tracks,
                                XStr(u"SELECT id, MainArtSizeCRC, QuickBrowseArtSizeCRC FROM QuarnTable "
                                     u"WHERE MainArtSizeCRC != 0 OR QuickBrowseArtSizeCRC != 0"),
                                context.db))
        return false;
    while (tracks.Step()) {
        if (missing(tracks.ColumnInt64(1)) || missing(tracks.ColumnInt64(2)))
            dangling.tracks.push_back(tracks.ColumnInt64(0));
    }
    XSqlStatement upStream;
    // Step also ends the loop on an error, and IsDone tells that from the last row. A partly read
    // list is not acted on.
    if (!tracks.IsDone() ||
        !XSqlStatement::Prepare(upStream, XStr(u"SELECT DISTINCT SizeCRC FROM UpStreamArt"), context.db))
        return false;
    while (upStream.Step()) {
        if (missing(upStream.ColumnInt64(0)))
            dangling.upStream.push_back(static_cast<uint64_t>(upStream.ColumnInt64(0)));
    }
    return upStream.IsDone();
}

} // namespace

// artStoreRecovered is set only at the end, so every early return leaves the work to the next
// call.
void RecoverArtStore(LibraryContext& context)
{
    if (context.artStoreRecovered || !context.artStore.IsOpen())
        return;
    const int64_t storeLength = context.artStore.GetSize();
    if (storeLength < 0)
        return;
    std::unordered_set<uint64_t> cut;
    std::unordered_set<uint64_t> kept;
    int64_t lastEnd = 0;
    {
        XSqlStatement select;
        if (!XSqlStatement::Prepare(select, XStr(u"SELECT SizeCRC, OffsetInArtStore, Path IS NULL FROM Art"),
                                    context.db))
            return;
        while (select.Step()) {
            const auto key = static_cast<uint64_t>(select.ColumnInt64(0));
            const int64_t offset = select.ColumnInt64(1);
            // In a store of 1000 bytes, an image of 400 at offset 0 is kept and one of 700 at
            // offset 400 would end at 1100, so its row is cut. lastEnd is then 400 and the last
            // 600 bytes go.
            const int64_t end = offset + ArtKeyLength(key);
            if (select.ColumnInt(2) == 0) {
                kept.insert(key); // a picture file the server reads by its path
            } else if (offset < 0 || end > storeLength) {
                cut.insert(key);
            } else {
                kept.insert(key);
                lastEnd = std::max(lastEnd, end);
            }
        }
        // After a partial read, kept and lastEnd would be too small, and the steps below would
        // reset tracks with good art and cut off images in use.
        if (!select.IsDone())
            return;
    }
    // Keys naming no row: left by a batch that half landed when the disk
    // was full, or by the rows cut here.
    DanglingArt dangling;
    if (!FindDanglingArt(context, kept, dangling))
        return;
    if (!cut.empty() || !dangling.Empty()) {
        DebugPrint(u"The art store ends before %u of its images and %u tracks name art that is not stored; their "
                   u"tracks are read again.",
                   static_cast<uint32_t>(cut.size()), static_cast<uint32_t>(dangling.tracks.size()));
        DatabaseOp op(context);
        if (!op.IsOpen())
            return;
        {
            XSqlStatementCache statements(context.db);
            const auto run = [&statements](const char16_t* sql, int64_t value) {
                XSqlStatement* statement = statements.Get(sql);
                if (statement)
                    (void)statement->BindInt64(value);
                (void)RunToEnd(statement);
            };
            for (uint64_t key : cut)
                run(u"DELETE FROM Art WHERE (SizeCRC=?);", Stored(key));
            for (uint64_t key : dangling.upStream)
                run(u"DELETE FROM UpStreamArt WHERE (SizeCRC=?);", Stored(key));
            // Rows remembered from before may just have been deleted, and UpdateUpStreamArt would
            // then update an id that no longer exists.
            context.knownRows.Forget();
            for (int64_t id : dangling.tracks) {
                run(u"UPDATE QuarnTable SET MainArtSizeCRC=0, QuickBrowseArtSizeCRC=0, FileWriteTime=0 WHERE (id=?);",
                    id);
            }
        }
        // The file is cut only after the rows are committed; if that fails, it stays as it is for
        // the next call.
        if (!op.Commit())
            return;
    }
    if (storeLength > lastEnd) {
        DebugPrint(u"Cutting %s bytes that no image uses off the end of the art store",
                   XStr::FromInt64(storeLength - lastEnd));
        CutStoreBack(context, lastEnd);
    }
    context.artStoreRecovered = true;
}
