#include "server/browse/BrowseWorker.h"

#include "foundation/core/CallOnDestroy.h"
#include "server/browse/ChildrenDispatch.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/TrackLists.h"
#include "server/common/SettingsStore.h"
#include "server/didl/DidlText.h"
#include "server/didl/ServerAddresses.h"
#include "server/library/TrackSearch.h"
#include "server/library/UserFileAnswers.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Container paths whose content is live or comes from outside: listed anew
// for every request.
constexpr const char16_t* kUncachedPaths[] = {u"PC Sound Capture [WASAPI]", u"User Radio Stations",
                                              u"TuneIn Internet Radio", u"RadioBrowser", u"Playlists  "};

bool IsHexDigit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// One try at an answer whose window was placed on a kept listing that pages
// before it have shortened since: the request is answered again.
constexpr int kPlacedOnOldListing = -1000;

// Wakes the pages that wait for the pages before them in their listing to
// be answered (DidlCache::PagesInFlight); waited on with BrowseMutex.
std::condition_variable_any PageAnswered;

// The items of one answer's window: prepared under BrowseMutex by
// DidlWindowWriter and written after the lock is released, or read and
// written one by one without it by DeferredTrackReader; what reading them
// met.
struct WindowItems {
    std::optional<ItemFormatSettings> Settings;
    std::vector<DidlItemSource> Items;
    // The row ids of the window's listed tracks whose files are no longer in
    // the library, as met.
    std::vector<int32_t> Gone;
    // The children of the window that were read, in order (gone ones
    // aside): where the window lay in the listing.
    std::vector<ChildRef> Visited;
    // A read failed: the window ends there.
    bool Failed = false;
};

// A page of a kept listing in the cache's PagesInFlight, from its placing
// until it is answered; made and ended under BrowseMutex.
class PageInFlight {
public:
    PageInFlight(DidlCache& cache, uint64_t listing, uint32_t start)
        : cache_(cache), listing_(listing), start_(start), serial_(++cache.LastId)
    {
        cache.PagesInFlight.push_back({listing, start, serial_});
    }
    // A page left by an exception: ended here.
    ~PageInFlight()
    {
        if (!ended_) {
            std::lock_guard lock(BrowseMutex);
            End();
        }
    }
    PageInFlight(const PageInFlight&) = delete;
    PageInFlight& operator=(const PageInFlight&) = delete;

    uint64_t Listing() const { return listing_; }

    // Under BrowseMutex: whether a page of the same listing whose window
    // starts before this one's, placed no later than the page of serial
    // horizon, is still in flight. (Pages placed later are not waited for:
    // under a steady stream of requests for earlier windows a page would
    // otherwise wait without end.)
    bool AfterAPageInFlight(uint64_t horizon) const
    {
        return std::any_of(cache_.PagesInFlight.begin(), cache_.PagesInFlight.end(),
                           [this, horizon](const DidlCache::PageInFlight& page) {
                               return page.Listing == listing_ && page.Start < start_ && page.Serial <= horizon;
                           });
    }

    // Under BrowseMutex: the page is answered (or failed); the pages that
    // wait for it go on.
    void End()
    {
        if (ended_)
            return;
        ended_ = true;
        std::erase_if(cache_.PagesInFlight,
                      [this](const DidlCache::PageInFlight& page) { return page.Serial == serial_; });
        PageAnswered.notify_all();
    }

private:
    DidlCache& cache_;
    uint64_t listing_;
    uint32_t start_;
    uint64_t serial_;
    bool ended_ = false;
};

// Reads a listed child through reader; null when it gives no item (its file
// has left the library, noted in items.Gone, or the read failed, noted in
// items.Failed). A child read is noted in items.Visited.
std::shared_ptr<ChildEntry> ReadListedChild(ListedTrackReader& reader, const BrowseResult& record,
                                            const ChildRef& child, WindowItems& items)
{
    ListedChild read = reader.Read(record, child);
    if (read.state == ListedChild::State::Failed) {
        items.Failed = true;
        return nullptr;
    }
    if (read.state == ListedChild::State::Gone) {
        items.Gone.push_back(child.Id);
        return nullptr;
    }
    items.Visited.push_back(child);
    return std::move(read.entry);
}

// Whether the window that a page read from item on (index in Order), meeting
// visited there, lies at the same place in record: record holds those
// children from item on, and the page ended for its count or, as record
// does, at the listing's end. (record is the listing the page read, or a
// copy of it with fewer tracks.)
bool WindowStands(const BrowseResult& record, size_t item, const std::vector<ChildRef>& visited, bool countReached)
{
    if (item >= record.Order.size())
        return visited.empty();
    if (record.Order.size() - item < visited.size())
        return false;
    for (size_t i = 0; i < visited.size(); ++i) {
        const ChildRef& kept = record.Order[item + i];
        if (kept.Id != visited[i].Id || kept.Source != visited[i].Source)
            return false;
    }
    return countReached || item + visited.size() == record.Order.size();
}

// Writes containers through the container objects as the window is walked,
// under BrowseMutex. Items are only prepared then (what they need of the
// library object read) and written afterwards, which needs no lock: writing
// items is most of an answer's work, and pages of one listing can then be
// written side by side. The items of a listing of
// library tracks are not even read under the lock: DeferItems takes what
// reading them needs, and DeferredTrackReader reads them after it is
// released.
class DidlWindowWriter final : public BrowseWindowWriter {
public:
    DidlWindowWriter(clsDBInterface& db, DidlBuffer& out, int32_t parent, const std::vector<std::string>& addresses,
                     std::string_view filter, const BrowseRequestContext& context, const ControlPointProfile& profile,
                     const XStr& classOverride, WindowItems& items)
        : db_(db), out_(out), parent_(parent), addresses_(addresses), filter_(filter), context_(context),
          profile_(profile), classOverride_(classOverride), items_(items), entries_(std::in_place, db)
    {
    }

    bool WriteContainer(int32_t index) override
    {
        if (!upStreamArt_)
            upStreamArt_ = GetSettingInt32(Setting::TundoNoUpStreamArt) == 0;
        return db_.BuildContainerObject(index, out_, parent_, addresses_, filter_, context_.artBaseUrl, profile_,
                                        *upStreamArt_, classOverride_);
    }

    // A listed track is read from its row here (or from the row that holds
    // its file now). One whose file is no longer in the library is not
    // written, and its row id is noted (Gone); a read that fails ends the
    // window (Failed).
    bool WriteItem(const BrowseResult& record, const ChildRef& child) override
    {
        const std::shared_ptr<ChildEntry> entry = ReadListedChild(*entries_, record, child, items_);
        if (!entry)
            return false;
        if (!items_.Settings)
            items_.Settings = ReadItemFormatSettings();
        DidlItemSource& item = items_.Items.emplace_back();
        if (PrepareDidlItem(db_, *entry, item, &parentIds_)) {
            item.Owner = entry;
            return true;
        }
        items_.Items.pop_back();
        return false;
    }

    bool Failed() const override { return items_.Failed; }

    // Done with the library object (under BrowseMutex): the statements that
    // read listed tracks go.
    void EndWindow() { entries_.reset(); }

    // Whether the window's items can be read after BrowseMutex is released:
    // every child item of the listing is a library track listed by row id.
    static bool CanDeferItems(const BrowseResult& record) { return record.Entries.empty(); }

    // Under BrowseMutex, instead of writing the items: the item settings,
    // and each track source's parent (index in record's TrackSources) for
    // the reader of the items.
    std::vector<ParentIdMemo> DeferItems(const BrowseResult& record)
    {
        entries_.reset();
        items_.Settings = ReadItemFormatSettings();
        std::vector<ParentIdMemo> parents(record.TrackSources.size());
        for (size_t i = 0; i < parents.size(); ++i)
            ReadParentMemo(db_, record.TrackSources[i].Parent, parents[i]);
        return parents;
    }

private:
    clsDBInterface& db_;
    DidlBuffer& out_;
    int32_t parent_;
    const std::vector<std::string>& addresses_;
    std::string_view filter_;
    const BrowseRequestContext& context_;
    const ControlPointProfile& profile_;
    const XStr& classOverride_;
    WindowItems& items_;
    std::optional<bool> upStreamArt_;
    ParentIdMemo parentIds_;
    std::optional<ListedTrackReader> entries_;
};

// What reading a window's listed tracks reaches of the library object once
// BrowseMutex is released, and nothing more: the pool of read connections
// to the media database file, a copy of the sort tables, and the library
// object's own connection with its statements, used only under BrowseMutex
// when no read connection can be had. Made under BrowseMutex.
class ListedTrackAccess {
public:
    explicit ListedTrackAccess(clsDBInterface& db)
        : connections_(db.ReadConnections), path_(db.MainDBPath), tables_(db.SortTables), mainDb_(db.MainDB),
          mainStatements_(db.ListedTrackStatements)
    {
    }

    // A read connection to the file the library object reads; null when
    // none can be had.
    std::unique_ptr<MediaReadConnection> TakeConnection() { return connections_.Take(path_); }
    void GiveConnection(std::unique_ptr<MediaReadConnection> connection) { connections_.Give(std::move(connection)); }
    const SortTables& Tables() const { return tables_; }

    // Calls read with the library object's own connection and statements,
    // under BrowseMutex.
    template <typename Read>
    void ReadOnLibraryConnection(Read&& read)
    {
        std::lock_guard lock(BrowseMutex);
        read(mainDb_, mainStatements_);
    }

private:
    MediaReadConnections& connections_;
    XStr path_;
    SortTables tables_;
    XSqlDatabase& mainDb_;
    std::unique_ptr<XSqlStatement> (&mainStatements_)[kListedTrackStatements];
};

// Without BrowseMutex: reads the tracks of a window as WriteBrowseWindow
// would have under the lock, prepares their items with the parents
// DeferItems read, and has write write each one at once: a wide page then
// holds one track's entry at a time rather than all of them.
class DeferredTrackReader final : public BrowseWindowWriter {
public:
    using ItemWriter = std::function<void(const DidlItemSource&)>;

    DeferredTrackReader(ListedTrackAccess& access, const std::vector<ParentIdMemo>& parents, WindowItems& items,
                        ItemWriter write, uint32_t start)
        : access_(access), parents_(parents), items_(items), write_(std::move(write)), start_(start)
    {
    }

    // Reads the window's tracks from item on (index in record's Order) on a
    // read connection and the copied sort tables. When no read connection
    // can be had, the tracks are read under BrowseMutex on the library
    // object's own connection.
    void ReadWindow(const BrowseResult& record, size_t item, uint32_t count, uint32_t& returned)
    {
        std::unique_ptr<MediaReadConnection> connection = access_.TakeConnection();
        if (!connection) {
            access_.ReadOnLibraryConnection(
                [&](XSqlDatabase& database, std::unique_ptr<XSqlStatement> (&statements)[kListedTrackStatements]) {
                    // The reader ends, and its read transaction with it, on
                    // every way out of the lock's scope, an exception's too.
                    CallOnDestroy endRead([this] { reader_.reset(); });
                    reader_.emplace(database, statements, access_.Tables());
                    WriteBrowseWindowItems(record, item, count, returned, *this);
                });
            return;
        }
        {
            // The reader ends before the connection it reads on, on every
            // way out: its end commits the read transaction on it.
            CallOnDestroy endRead([this] { reader_.reset(); });
            reader_.emplace(connection->Database, connection->ListedTrackStatements, access_.Tables());
            WriteBrowseWindowItems(record, item, count, returned, *this);
        }
        // A connection that failed a read is closed rather than kept: the
        // next request opens one afresh.
        if (!items_.Failed)
            access_.GiveConnection(std::move(connection));
    }

    bool WriteContainer(int32_t) override { return false; }

    bool WriteItem(const BrowseResult& record, const ChildRef& child) override
    {
        const std::shared_ptr<ChildEntry> entry = ReadListedChild(*reader_, record, child, items_);
        if (!entry)
            return false;
        if (const auto& hook = TestBrowsePageHooks().trackRead)
            hook(start_);
        DidlItemSource item;
        PrepareListedTrack(entry, parents_[static_cast<size_t>(child.Source)], item);
        write_(item);
        return true;
    }

    bool Failed() const override { return items_.Failed; }

private:
    ListedTrackAccess& access_;
    const std::vector<ParentIdMemo>& parents_;
    WindowItems& items_;
    ItemWriter write_;
    uint32_t start_;
    std::optional<ListedTrackReader> reader_;
};

// Replaces the kept record by a copy without the listed tracks of those row
// ids: their files have left the library since it was listed. The page that
// found them was filled from the places after them, so it is the same window
// of the listing without them, and the next page goes on from there. The
// copy keeps no stored answer: its window may have moved. Returns the record
// kept now (kept itself when it lists none of them).
std::shared_ptr<BrowseResult> DropGoneTracks(std::shared_ptr<BrowseResult>& kept, std::vector<int32_t> gone)
{
    std::sort(gone.begin(), gone.end());
    const auto isGone = [&gone](const ChildRef& child) {
        return child.IsTrack() && std::binary_search(gone.begin(), gone.end(), child.Id);
    };
    const size_t dropped = static_cast<size_t>(std::count_if(kept->Order.begin(), kept->Order.end(), isGone));
    if (dropped == 0)
        return kept;
    auto copy = std::make_shared<BrowseResult>(*kept);
    std::erase_if(copy->Order, isGone);
    copy->ListedTracks -= dropped;
    copy->HasAnswer = false;
    copy->FinishListing();
    kept = copy;
    return copy;
}

// The bytes an answer of record's window from start (count children, 0:
// all) is expected to take, opening text included: the children of the
// window at the bytes per child of the record's last answer, and an eighth
// more; 0 when the record has no answer to go by. The answer's text is then
// allocated once rather than doubled into, which leaves blocks of every
// smaller size behind in the request thread's heap.
size_t ExpectedAnswerBytes(const BrowseResult& record, uint32_t start, uint32_t count, size_t opening)
{
    if (!record.HasAnswer || record.Returned == 0 || record.Didl.size() <= opening)
        return 0;
    const size_t children = record.Containers.size() + record.GetItemCount();
    if (start >= children)
        return 0;
    size_t window = children - start;
    if (count != 0)
        window = std::min<size_t>(window, count);
    const size_t perChild = (record.Didl.size() - opening) / record.Returned;
    return opening + window * perChild + window * perChild / 8;
}

// Notes the folder art of the folder containers in the window of record's
// children from start (count of them, 0: all) as questions of the request
// (see UserFileAnswers), so that their folders are read together.
void NoteWindowFolderArt(const clsDBInterface& db, const BrowseResult& record, uint32_t start, uint32_t count)
{
    const size_t containers = record.Containers.size();
    const size_t end = count == 0 ? containers : std::min<size_t>(containers, size_t{start} + count);
    for (size_t position = start; position < end; ++position) {
        const STReturnedContainer& child = db.GetContainer(record.Containers[position]);
        if (child.Kind == kFolderContainer)
            (void)db.FindFolderArtAnswer(child.Sql);
    }
}

void TraceListing(const clsDBInterface& db, const BrowseResult& record)
{
    if (GetDebugLogHandle() < 0)
        return;
    TraceLine(XStr(u"\r\n========================FOLDERS=================="));
    for (int32_t index : record.Containers) {
        const STReturnedContainer& child = db.GetContainer(index);
        TracePrint(u"%s: co%d: %s: %s: %s", child.Name, index, child.ContainerLong, child.Sql, child.SortText);
    }
    TraceLine(XStr(u"\r\n========================TRACKS=================="));
    for (const ChildRef& child : record.Order) {
        if (child.IsTrack())
            TracePrint(u"track row %d", child.Id);
        else
            TraceLine(record.Entries[static_cast<size_t>(child.Id)]->Title);
    }
}

} // namespace

void InitBrowseResult(clsDBInterface& db, BrowseResult& record, int32_t index, int32_t updateId, const XStr& filter)
{
    record.LastUse = db.DidlCache.Now();
    record.ContainerIndex = index;
    record.Didl.clear();
    record.Start = record.Count = record.Returned = record.Total = 0;
    record.UpdateId = updateId;
    record.Filter = filter;
    const XStr& path = db.GetContainer(index).ContainerLong;
    record.Lifetime = path.Find(u"Folders & Filename Browsing") > 0 ? kFolderListingLifetimeMs : kListingLifetimeMs;
    for (const char16_t* live : kUncachedPaths) {
        if (path.Find(live) > 0)
            record.Lifetime = 0;
    }
    if (db.SearchConditions.Conditions.HasTokens())
        record.Lifetime = 0;
}

XStr ControlPointKey(const XStr& name)
{
    return name.IsEmpty() ? XStr(u"[noid]") : name;
}

XStr DidlCacheKey(const XStr& name, const XStr& address, std::string_view localAddress)
{
    return XStr::Formatted(u"%s :: %s :: %s", name, address, XStr(std::string(localAddress).c_str(), true));
}

bool IsContainerObjectId(const XStr& id)
{
    if (id.Equals(u"0"))
        return true;
    const std::u16string_view text = id.View();
    if (!text.starts_with(u"co") || text.size() < 3 || text.size() > 18)
        return false;
    for (char16_t c : text.substr(2)) {
        if (!IsHexDigit(c))
            return false;
    }
    return true;
}

bool AdmitRequest(clsDBInterface& db, const BrowseRequestContext& context, bool internal, int32_t& updateId)
{
    if (!internal) {
        db.ApplyChangedSettings();
        db.IdentifyControlPoint(context.controlPoint);
        if (!db.IsControlPointAllowed(db.CurrentControlPointName, db.CurrentControlPointAddress))
            return false;
    }
    (void)db.OpenMainDB(true);
    updateId = db.LibraryUpdateId;
    return true;
}

void ReportFailedLibraryRead(clsDBInterface& db, const char16_t* request, const XSqlFailure& failure)
{
    DebugPrint(u"%s could not read the media database: %s", XStr(request), failure.Describe());
    std::lock_guard lock(BrowseMutex);
    (void)db.RecoverMainDB(failure);
}

int32_t ResolveRequestContainer(clsDBInterface& db, XStr& id)
{
    if (id.Equals(u"playliststore")) {
        if (db.PlaylistStoreContainer == 0)
            db.PlaylistStoreContainer = static_cast<int32_t>(db.AddContainerWithDisplayName({
                .kind = kPlaylistStoreContainer, .parent = db.RootContainer, .name = u"playliststore",
                .path = u"playliststore"}));
        id = db.GetShortContainerId(db.PlaylistStoreContainer);
    }
    // Any other id is a container's, or names nothing: an unknown text must
    // not be read as the root.
    if (!IsContainerObjectId(id)) {
        TracePrint(u"Not a container id: %s", id);
        return -1;
    }
    return db.ResolveShortContainerId(id);
}

size_t WriteBrowseWindowContainers(const BrowseResult& record, uint32_t start, uint32_t count, uint32_t& returned,
                                   uint32_t& total, BrowseWindowWriter& writer)
{
    const size_t containers = record.Containers.size();
    total += static_cast<uint32_t>(containers + record.GetItemCount());
    size_t position = start;
    for (; position < containers && (count == 0 || returned < count); ++position) {
        if (writer.WriteContainer(record.Containers[position]))
            ++returned;
    }
    if (position < containers)
        return record.Order.size();
    // A record of one window holds its items from the window's start on.
    const size_t item = position - containers;
    return item - std::min(item, record.ItemsBefore);
}

void WriteBrowseWindowItems(const BrowseResult& record, size_t item, uint32_t count, uint32_t& returned,
                            BrowseWindowWriter& writer)
{
    const auto wanted = [&] { return (count == 0 || returned < count) && !writer.Failed(); };
    for (; item < record.Order.size() && wanted(); ++item) {
        if (writer.WriteItem(record, record.Order[item]))
            ++returned;
    }
    // The window of a record of one window goes on with the tracks of its
    // run when some of the placed ones were found gone, as a whole listing
    // would have gone on with the places after them.
    std::vector<ChildRef> more;
    while (record.Run && record.Run->Remaining() != 0 && wanted()) {
        more.clear();
        record.Run->Take(count == 0 ? record.Run->Remaining() : count - returned, more);
        for (size_t i = 0; i < more.size() && wanted(); ++i) {
            if (writer.WriteItem(record, more[i]))
                ++returned;
        }
    }
}

void WriteBrowseWindow(const BrowseResult& record, uint32_t start, uint32_t count, uint32_t& returned,
                       uint32_t& total, BrowseWindowWriter& writer)
{
    const size_t item = WriteBrowseWindowContainers(record, start, count, returned, total, writer);
    WriteBrowseWindowItems(record, item, count, returned, writer);
}

ItemFormatSettings ReadItemFormatSettings()
{
    ItemFormatSettings settings;
    settings.Max2Chan = GetSettingInt32(Setting::TundoUPnPMax2Chan) != 0;
    settings.Max16Bit = GetSettingInt32(Setting::TundoUPnPMax16Bit) != 0;
    settings.Max48KHz = GetSettingInt32(Setting::TundoUPnPMax48KHz);
    settings.RPGEnable = GetSettingInt32(Setting::TundoUPnPRPGEnable) != 0;
    settings.RPG24Bit = GetSettingInt32(Setting::TundoUPnPRPG24Bit) != 0;
    settings.L24 = GetSettingInt32(Setting::TundoL24) != 0;
    settings.Mp3BitRate = GetSettingInt32(Setting::TundoUPnPMp3BitRate);
    return settings;
}

BrowsePageHooks& TestBrowsePageHooks()
{
    static BrowsePageHooks hooks;
    return hooks;
}

int clsDBInterface::OnBrowseDirectChildren(std::string& didl, const char* filter, std::string_view objectId,
                                           uint32_t start, uint32_t count, uint32_t& returned, uint32_t& total,
                                           const BrowseRequestContext& context, bool internal,
                                           const XStr& classOverride, int32_t& updateId)
{
    // The user's folders a listing reads are read with BrowseMutex let go
    // (see UserFileAnswers): the request then starts again.
    return AnswerWithUserFiles([&] {
        for (;;) {
            XSqlFailureWatch failures;
            const int result = TryBrowseDirectChildren(didl, filter, objectId, start, count, returned, total,
                                                       context, internal, classOverride, updateId);
            // Its answer stays the failure; the log says what SQLite met,
            // and the next request reads on a connection put right.
            if (result == kBrowseReadFailed)
                ReportFailedLibraryRead(*this, internal ? u"Search" : u"Browse", failures.First());
            if (result != kPlacedOnOldListing)
                return result;
        }
    });
}

int clsDBInterface::TryBrowseDirectChildren(std::string& didl, const char* filter, std::string_view objectId,
                                            uint32_t start, uint32_t count, uint32_t& returned, uint32_t& total,
                                            const BrowseRequestContext& context, bool internal,
                                            const XStr& classOverride, int32_t& updateId)
{
    const XStr wideFilter = filter ? XStr(filter, false) : XStr();
    ControlPointProfile profile;
    std::vector<std::string> addresses;
    // Takes the answer's text over once its window is written (the opening
    // element stays first); failed requests give it back as it came.
    std::optional<DidlBuffer> buffer;
    const size_t openingLength = didl.size();
    const auto giveBack = [&] {
        didl = buffer->Take();
        didl.resize(openingLength);
        returned = total = 0;
    };
    WindowItems items;
    // The index in the listing's Order of the window's first item.
    size_t firstItem = 0;
    // A listing whose items are read after the lock is released, what
    // reading them may reach and the parents of its track sources.
    std::shared_ptr<const BrowseResult> deferred;
    std::optional<ListedTrackAccess> deferredAccess;
    std::vector<ParentIdMemo> deferredParents;
    // The page of a kept listing, from its placing until it is answered.
    std::optional<PageInFlight> page;
    {
        std::lock_guard lock(BrowseMutex);
        if (!AdmitRequest(*this, context, internal, updateId))
            return -1;
        auto flush = MakeFlushGuard();

        XStr id;
        id.SetFromUtf8(objectId);
        if (id.Equals(kEmptyContainerId))
            return 0;
        const int32_t index = ResolveRequestContainer(*this, id);
        if (index < 0)
            return -1;
        const int64_t registeredBefore = GetRegisteredContainerCount();

        DynamicBrowseUsed = false;
        DynamicBrowseAllowed =
            DynamicBrowseDisabled.count(std::u16string(ControlPointKey(CurrentControlPointName).View())) == 0;
        profile = ResolveControlPointOptions();
        if (internal) {
            // Search answers show plain titles.
            profile.NoPrependTrackNum = true;
            profile.NoTrackFrontArtist = true;
            profile.NoTrackEndArtist = true;
            profile.NoAlbumArtist = true;
            profile.NoMultiDiscTrackTitle = true;
        }

        const STReturnedContainer& container = GetContainer(index);
        TracePrint(u"OnBrowseDirectChildren::object_id: %s", id);
        TracePrint(u"  ControlPoint: %s", CurrentControlPointName);
        TracePrint(u"  ContainerLong: %s", container.ContainerLong);
        TracePrint(u"  SQL: %s", container.Sql);
        if (container.AtoZLimiter != 0)
            TracePrint(u"  A to Z Limiter: %d", container.AtoZLimiter);

        if (start == 0)
            DidlCache.Trim(LibraryUpdateId);
        if (container.ContainerLong.Find(u"&+&") > 0)
            return ResolveContainerID(*this, index, didl, filter, start, count, returned, total, context);

        const XStr key = DidlCacheKey(CurrentControlPointName, CurrentControlPointAddress, context.localAddress);
        TracePrint(u"DIDL Cache Key: %s", key);
        DidlResultList& list = DidlCache.SelectList(key);

        std::shared_ptr<BrowseResult> reused;
        if (!SearchConditions.Conditions.HasTokens()) {
            for (size_t i = 0; i < list.Records.size();) {
                const std::shared_ptr<BrowseResult>& kept = list.Records[i];
                if (kept->ContainerIndex != index || kept->Filter != wideFilter || kept->Lifetime == 0) {
                    ++i;
                    continue;
                }
                // A listing of an earlier library generation is never served:
                // its pages would mix generations and its TotalMatches be stale.
                if (kept->UpdateId != LibraryUpdateId) {
                    list.Records.erase(list.Records.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                if (kept->HasAnswer && kept->Start == start && kept->Count == count) {
                    // With room for the closing element the caller appends.
                    didl.reserve(kept->Didl.size() + kDidlLiteClose.size());
                    didl = kept->Didl;
                    returned = kept->Returned;
                    total = kept->Total;
                    TraceLine(XStr(u"Taken From Didl Cache <<<<<<<<<<<<<<<<<<<<<"));
                    return 0;
                }
                // "Postitions" is spelled so on purpose: the line is a fixed text
                // that tests and readers of the debug log match.
                TraceLine(XStr(u"Generating (New Postitions) From Didl Cache <<<<<<<<<<<<<<<<<<<<<"));
                reused = kept;
                ++i;
            }
        }

        std::shared_ptr<BrowseResult> record = std::move(reused);
        if (record) {
            record->LastUse = DidlCache.Now();
        } else {
            record = MakeBrowseResult();
            InitBrowseResult(*this, *record, index, LibraryUpdateId, wideFilter);
            // A record that is never kept serves this answer alone: only its
            // window need be listed.
            record->OneWindow = record->Lifetime == 0;
            GetChildren(*this, index, *record, profile);
            // A listing a failed read cut short is neither answered nor kept.
            if (record->ReadFailed) {
                TraceLine(XStr(u"The library could not be read: the request fails"));
                return kBrowseReadFailed;
            }
            record->FinishListing(start, count);
            // Kept at once, so that the next pages are cut from this listing
            // even while this answer's items are still being written; not
            // when it went without some of the user's files (see
            // UserFileAnswers): the next request lists it whole.
            if (record->Lifetime != 0 && !UserFileAnswersIncomplete()) {
                record->ListingId = ++DidlCache.LastId;
                list.Records.push_back(record);
            }
        }
        TraceListing(*this, *record);
        // The art of the window's folder containers is read from their
        // folders, all at once and without BrowseMutex, before the window is
        // written (see UserFileAnswers).
        NoteWindowFolderArt(*this, *record, start, count);
        ThrowIfUserFilesWanted();
        if (record->ListingId != 0)
            page.emplace(DidlCache, record->ListingId, start);

        GetServerAddresses(addresses, context.localAddress);
        buffer.emplace(std::move(didl), kDidlLiteClose.size(),
                       ExpectedAnswerBytes(*record, start, count, openingLength));
        // A window that needs the user's files after all gives the answer's
        // text back before the request starts again.
        const int unwinding = std::uncaught_exceptions();
        CallOnDestroy giveBackOnRestart([&] {
            if (std::uncaught_exceptions() > unwinding)
                giveBack();
        });
        DidlWindowWriter writer(*this, *buffer, index, addresses,
                                filter ? std::string_view(filter) : std::string_view(), context, profile,
                                classOverride, items);
        firstItem = WriteBrowseWindowContainers(*record, start, count, returned, total, writer);
        // The tracks of a listing of library tracks are read after the lock
        // is released, so that the pages of several requests read their
        // rows side by side; the containers are written here.
        if (DidlWindowWriter::CanDeferItems(*record)) {
            deferredParents = writer.DeferItems(*record);
            deferredAccess.emplace(*this);
            deferred = record;
        } else {
            WriteBrowseWindowItems(*record, firstItem, count, returned, writer);
            writer.EndWindow();
            if (writer.Failed()) {
                TraceLine(XStr(u"The library could not be read: the request fails"));
                giveBack();
                return kBrowseReadFailed;
            }
        }

        if (DynamicBrowseUsed && GetRegisteredContainerCount() > registeredBefore) {
            const XStr controlPoint = ControlPointKey(CurrentControlPointName);
            if (CountDynamicBrowse(*this, controlPoint))
                DisableDynamicBrowse(*this, controlPoint);
        }
    }

    // From here on the items are read and written through deferredAccess
    // and types only, which reach nothing else of the library object and
    // take no lock: the reader holds a read lock on the media database.
    ItemTypeMemo types(DefinedAudioTypes);
    const std::string_view itemFilter = filter ? std::string_view(filter) : std::string_view();
    // Appends an item after the containers.
    const auto writeItem = [&](const DidlItemSource& item) {
        WriteDidlItem(item, *buffer, addresses, itemFilter, context.artBaseUrl, *items.Settings,
                      context.contentBaseUrl, profile, types);
    };
    if (deferred) {
        if (const auto& hook = TestBrowsePageHooks().tracksDeferred)
            hook(start);
        DeferredTrackReader reader(*deferredAccess, deferredParents, items, writeItem, start);
        reader.ReadWindow(*deferred, firstItem, count, returned);
        // A failed read fails the request: its answer is neither sent nor
        // kept, and the next request for the window reads it again.
        if (items.Failed) {
            std::lock_guard lock(BrowseMutex);
            if (page)
                page->End();
            TraceLine(XStr(u"The library could not be read: the request fails"));
            giveBack();
            return kBrowseReadFailed;
        }
        if (const auto& hook = TestBrowsePageHooks().windowRead)
            hook(start);
    }
    for (const DidlItemSource& item : items.Items)
        writeItem(item);
    didl = buffer->Take();
    // Tracks whose files have left the library are not counted.
    const std::vector<int32_t>& gone = items.Gone;
    total -= static_cast<uint32_t>(gone.size());

    if (!page) {
        // A Search's page: what it found gone stays gone for every later
        // Search of the generation (the Search holds BrowseMutex throughout).
        if (!gone.empty()) {
            std::lock_guard lock(BrowseMutex);
            if (SearchConditions.Conditions.HasTokens())
                NoteGoneTracks(*SearchTitles, gone);
        }
        return 0;
    }
    std::unique_lock lock(BrowseMutex);
    // Pages before this one, asked for before it waits, may still find
    // tracks gone, which moves this one's window: it is answered after them.
    // (A holder of BrowseMutex from an outer request cannot wait here; the
    // pages in flight need the lock to end.)
    if (BrowseMutex.HeldCountOfThisThread() == 1) {
        const uint64_t horizon = DidlCache.LastId;
        if (const auto& hook = TestBrowsePageHooks().waiting)
            hook(start);
        PageAnswered.wait(lock, [&page, horizon] { return !page->AfterAPageInFlight(horizon); });
    }
    std::shared_ptr<BrowseResult>* kept = DidlCache.FindListing(page->Listing());
    page->End();
    if (!kept)
        return 0;
    // Every drop reaches the kept listing, whichever copy the page read.
    const std::shared_ptr<BrowseResult> record = DropGoneTracks(*kept, gone);
    const bool countReached = count != 0 && returned >= count;
    if (!WindowStands(*record, firstItem, items.Visited, countReached)) {
        TraceLine(XStr(u"The listing moved under the window while it was read: placed again"));
        didl.resize(openingLength);
        returned = total = 0;
        return kPlacedOnOldListing;
    }
    total = static_cast<uint32_t>(record->Containers.size() + record->GetItemCount());
    // An answer that went without some of the user's files (a folder's art
    // whose share did not answer in time) is not kept: the next request for
    // the window writes it again, whole once the share answers.
    if (UserFileAnswersIncomplete()) {
        TraceLine(XStr(u"The answer lacks what the user's files did not give in time: not kept"));
        return 0;
    }
    // Written over the answer it replaces when that one's room fits: the
    // pages of a walk are of one size, and a new block each time would be
    // made on whichever request thread answers and freed by another, leaving
    // holes in every thread's heap arena. A copy of its own size otherwise,
    // so that no stored answer keeps much more room than it needs.
    if (record->Didl.capacity() >= didl.size() && record->Didl.capacity() / 2 <= didl.size())
        record->Didl.assign(didl);
    else
        record->Didl = std::string(didl);
    record->Returned = returned;
    record->Total = total;
    record->Start = start;
    record->Count = count;
    record->HasAnswer = true;
    return 0;
}
