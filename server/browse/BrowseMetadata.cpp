#include "server/browse/BrowseMetadata.h"

#include "server/browse/BrowseWorker.h"
#include "server/browse/ChildrenDispatch.h"
#include "server/browse/NodeBuilders.h"
#include "server/common/SettingsStore.h"
#include "server/didl/ServerAddresses.h"
#include "server/library/ItemIds.h"
#include "server/library/UserFileAnswers.h"
#include "server/library/clsDBInterface.h"

#include <limits>
#include <string>
#include <vector>

namespace {

bool IsShortContainerId(const XStr& id)
{
    return id.GetLength() == 18 && id.StartsWith(u"co") && IsContainerObjectId(id);
}

// The number of children the browse worker lists under the root for the
// current request: its TotalMatches for a window that starts past every
// child, so that nothing is written. 0 when the root cannot be listed.
uint32_t CountRootChildren(clsDBInterface& db, const char* filter, const BrowseRequestContext& context)
{
    std::string unused;
    uint32_t returned = 0;
    uint32_t total = 0;
    int32_t updateId = 0;
    if (db.OnBrowseDirectChildren(unused, filter, "0", std::numeric_limits<uint32_t>::max(), 1, returned, total,
                                  context, false, XStr(), updateId) != 0)
        return 0;
    return total;
}

} // namespace

std::string RootContainerDidl(uint32_t childCount)
{
    std::string text = "<container id=\"0\" parentID=\"-1\" childCount=\"";
    text += std::to_string(childCount);
    text += "\" restricted=\"0\" searchable=\"0\"><dc:title>root</dc:title>"
            "<upnp:searchClass includeDerived=\"1\">object</upnp:searchClass><upnp:artist>Unknown</upnp:artist>"
            "<upnp:genre>Unknown</upnp:genre><upnp:album>Unknown</upnp:album><dc:creator>Unknown</dc:creator>"
            "<upnp:class>object.container</upnp:class></container>";
    return text;
}

namespace {

// One try at BrowseMetadata: it writes nothing before it has its whole
// answer, so a try that needs the user's files leaves didl as it came.
int TryBrowseMetadata(clsDBInterface& db, std::string& didl, const char* filter, std::string_view objectId,
                      uint32_t& returned, uint32_t& total, const BrowseRequestContext& context, int32_t& updateId)
{
    std::lock_guard lock(BrowseMutex);
    if (!AdmitRequest(db, context, false, updateId))
        return -1;
    // Listings on the way (a walk to an id of an earlier run) may issue ids.
    auto flush = db.MakeFlushGuard();

    XStr id;
    id.SetFromUtf8(objectId);
    if (id.Equals(u"0")) {
        didl.append(RootContainerDidl(CountRootChildren(db, filter, context)));
        returned = total = 1;
        return 0;
    }
    if (id.Equals(u"playliststore"))
        return 0;

    const ControlPointProfile profile = db.ResolveControlPointOptions();
    std::vector<std::string> addresses;
    GetServerAddresses(addresses, context.localAddress);
    const std::string_view filterText = filter ? std::string_view(filter) : std::string_view();
    DidlBuffer buffer;
    if (id.StartsWith(u"co")) {
        if (!IsShortContainerId(id))
            return -1;
        const int32_t index = db.ResolveShortContainerId(id);
        if (index < 0)
            return -1;
        const int32_t parent = db.GetContainer(index).ParentIndex;
        const bool upStreamArt = GetSettingInt32(Setting::TundoNoUpStreamArt) == 0;
        if (!db.BuildContainerObject(index, buffer, parent, addresses, filterText, context.artBaseUrl, profile,
                                     upStreamArt, XStr()))
            return -1;
        didl.append(buffer.Text());
        returned = total = 1;
        return 0;
    }

    ItemIdParts item;
    if (!ParseItemId(id, item))
        return -1;
    const ItemFormatSettings settings = ReadItemFormatSettings();
    int32_t parent = db.RootContainer;
    if (!item.ParentId.IsEmpty())
        parent = db.ResolveShortContainerId(item.ParentId);
    // Only a written item is returned (and counted).
    bool written = false;
    if (item.Prefix == u'd') {
        BrowseResult listing;
        AddTrackItemsForIds(db, parent, listing, {item.Number}, 0, false);
        if (listing.ReadFailed)
            return kBrowseReadFailed;
        written = !listing.Entries.empty() &&
                  BuildDidlItem(db, *listing.Entries.front(), buffer, addresses, filterText, context.artBaseUrl,
                                settings, context.contentBaseUrl, profile);
    } else if (item.Prefix == u'f' || item.Prefix == u'r' || item.Prefix == u'w') {
        const FixedURLRecord row = db.LoadFixedURL(item.Number);
        if (row.Loaded) {
            ChildEntry entry;
            entry.Kind = item.Prefix == u'f' ? ChildEntry::FixedUrl
                         : item.Prefix == u'r' ? ChildEntry::RadioStation
                                               : ChildEntry::CaptureInput;
            entry.ItemId = item.Number;
            entry.Parent = parent;
            entry.StreamFormat = row.RadioAudioFormat;
            written = BuildDidlItem(db, entry, buffer, addresses, filterText, context.artBaseUrl, settings,
                                    context.contentBaseUrl, profile);
        }
    } else {
        return -1;
    }
    if (!written)
        return -1;
    didl.append(buffer.Text());
    returned = total = 1;
    return 0;
}

} // namespace

int BrowseMetadata(clsDBInterface& db, std::string& didl, const char* filter, std::string_view objectId,
                   uint32_t& returned, uint32_t& total, const BrowseRequestContext& context, int32_t& updateId)
{
    // A container's art, or a container of an earlier run's id found by
    // listing folders, is read with BrowseMutex let go (see
    // UserFileAnswers): the request then starts again.
    return AnswerWithUserFiles([&] {
        XSqlFailureWatch failures;
        const int result = TryBrowseMetadata(db, didl, filter, objectId, returned, total, context, updateId);
        if (result == kBrowseReadFailed)
            ReportFailedLibraryRead(db, u"BrowseMetadata", failures.First());
        return result;
    });
}

void RegisterChildrenOnce(clsDBInterface& db, int32_t index)
{
    BrowseResult listing;
    InitBrowseResult(db, listing, index, 0, XStr());
    GetChildren(db, index, listing, db.ResolveControlPointOptions());
}
