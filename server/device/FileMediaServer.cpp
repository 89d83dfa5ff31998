/*
 * Answers a player's description, Browse and Search requests by putting the library object behind
 * the UPnP kit's device callbacks. SetupDevice must run first, since it makes the base URLs that
 * each later request passes on to the library. The three content callbacks pack the request into a
 * worker context and give RunBody a lambda that calls the library; RunBody does the logging, wraps
 * the worker's output in a DIDL-Lite document and fills the action's output arguments. The library
 * is reached through the global TheDBInterface, which may be null, so it is checked at each use.
 */
#include "server/device/FileMediaServer.h"

#include "foundation/core/XBuffer.h"
#include "server/common/DebugLog.h"
#include "server/browse/BrowseMetadata.h"
#include "server/didl/DidlText.h"
#include "server/library/clsDBInterface.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

namespace {

// The four icons in the order the description lists them, with the image of
// MakeServerIcons each one shows (48 and 120 px JPEG, 48 and 120 px PNG).
struct IconSlot {
    const char* mimeType;
    int size;
    const char* url;
    size_t image;
};
// The last column indexes the array that MakeServerIcons fills, which is ordered differently from
// this list: the 120-pixel JPEG listed first is image 1. Change the column whenever either order
// changes.
constexpr IconSlot kIcons[] = {
    {"image/jpeg", 120, "/images/platinum-120x120.jpg", 1},
    {"image/jpeg", 48, "/images/platinum-48x48.jpg", 0},
    {"image/png", 120, "/images/platinum-120x120.png", 3},
    {"image/png", 48, "/images/platinum-48x48.png", 2},
};

// The values index kBanners in TraceRequest, so both lists must keep the same order.
enum class Body { Metadata, Children, Search };

// The request as the library's workers take it: the player's headers and
// address, the server address it reached and the two base URLs.
BrowseRequestContext MakeWorkerContext(const NPT_HttpRequestContext& context, const std::string& contentBaseUrl,
                                       const std::string& artBaseUrl)
{
    BrowseRequestContext out;
    // A context without a request, or a request without one of these headers, leaves the matching
    // field as it was constructed; the addresses and base URLs are filled in either way.
    if (const NPT_HttpRequest* request = context.GetRequest()) {
        if (const NPT_String* agent = request->GetHeaders().GetHeaderValue("User-Agent"))
            out.controlPoint.userAgent = *agent;
        if (const NPT_String* info = request->GetHeaders().GetHeaderValue("X-AV-Client-Info"))
            out.controlPoint.clientInfo = *info;
    }
    out.controlPoint.remoteAddress = context.GetRemoteAddress().GetIpAddress().ToString();
    out.localAddress = context.GetLocalAddress().GetIpAddress().ToString();
    out.contentBaseUrl = contentBaseUrl;
    out.artBaseUrl = artBaseUrl;
    return out;
}

void Trace(const XStr& text, bool endOfLine = true)
{
    WriteTraceLine(text, GetDebugLogHandle(), endOfLine);
}

XStr Utf8(std::string_view text)
{
    XStr out;
    out.SetFromUtf8(text);
    return out;
}

// The request lines of the debug log before a body runs.
void TraceRequest(Body body, const char* id, const char* criteria, const char* filter, uint32_t start, uint32_t count,
                  const NPT_List<NPT_String>& sort)
{
    static constexpr const char16_t* kBanners[] = {
        u"\r\n===========OnBrowseMetadata================",
        // "Childern" is spelled so on purpose: the banner is a fixed text that
        // tests and readers of the debug log match.
        u"\r\n===========OnBrowseDirectChildern================",
        u"\r\n===========OnSearch================",
    };
    Trace(XStr(kBanners[static_cast<int>(body)]));
    XStr line = Utf8(id);
    // Only a search has criteria; the two browse bodies pass null here, which must not be turned
    // into text.
    if (body == Body::Search) {
        line.Append(u" searchCriteria: ");
        line.Append(Utf8(criteria).View());
    }
    line.Append(u" Filter: ");
    line.Append(Utf8(filter).View());
    line.Append(body == Body::Metadata ? u" Start Index: " : u" Start Idx: ");
    line.Append(XStr::Formatted(u"%u", start).View());
    line.Append(u" Count: ");
    line.Append(XStr::Formatted(u"%u", count).View());
    Trace(line);
    if (!sort.empty()) {
        Trace(XStr(u"Sort Criteria: "));
        for (const NPT_String& criterion : sort)
            Trace(Utf8(criterion));
    }
    Trace(XStr(u"============================================="));
}

// The steps the three bodies share: the debug lines, the document around
// what the worker writes, and the output arguments.
template <typename Worker>
NPT_Result RunBody(PLT_Action& action, Body body, const char* id, const char* criteria, const char* filter,
                   uint32_t start, uint32_t count, const NPT_List<NPT_String>& sort, Worker&& worker)
{
    // Loaded once, so the whole body works on the same library object. Without one the action
    // fails before anything is logged or any output argument is set.
    clsDBInterface* db = TheDBInterface.load();
    if (!db)
        return NPT_FAILURE;
    // The log file stays open while the debug setting is off: only a log that
    // is on (its handle set) is written, and only then are the lines built.
    const bool logging = GetDebugLogHandle() >= 0;
    if (logging)
        TraceRequest(body, id, criteria, filter, start, count, sort);

    std::string didl(kDidlLiteOpen);
    uint32_t returned = 0;
    uint32_t total = 0;
    int32_t updateId = 0;
    // The worker appends its items after the opening tag and reports its counts through the
    // references. Its result is judged only at the end, so the log and the output arguments are
    // written for a failed call too, with whatever the worker left in them.
    const int workerResult = worker(*db, didl, std::string(filter ? filter : ""), returned, total, updateId);
    didl.append(kDidlLiteClose);

    const std::string returnedText = std::to_string(returned);
    const std::string totalText = std::to_string(total);
    // The cast makes the update id print as an unsigned number: -1 would become 4294967295.
    const std::string updateText = std::to_string(static_cast<uint32_t>(updateId));
    // This has to come before the document is moved into the action, after which didl can no
    // longer be relied on to hold it.
    if (logging) {
        Trace(XStr());
        Trace(Utf8(didl));
        // A metadata answer logs its document alone; the counts are logged for the two bodies that
        // return lists.
        if (body != Body::Metadata) {
            Trace(XStr::Formatted(u" NumberReturned: %s", Utf8(returnedText)));
            Trace(XStr::Formatted(u" TotalMatches: %s", Utf8(totalText)));
            Trace(XStr::Formatted(u" UpdateId: %s", Utf8(updateText)));
        }
    }
    // The Result (hundreds of kilobytes for a wide page) is handed over,
    // not copied.
    NPT_Result r = action.SetArgumentValue("Result", std::move(didl));
    if (r != NPT_SUCCESS)
        return r;
    // The pairs point at the texts rather than copy them, and spelling out the type of the first
    // lets the other braces follow it. The loop stops at the first argument the action does not
    // take, leaving the later ones unset.
    for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"NumberReturned", &returnedText},
                                      {"TotalMatches", &totalText},
                                      {"UpdateId", &updateText}}) {
        r = action.SetArgumentValue(name, value->c_str());
        if (r != NPT_SUCCESS)
            return r;
    }
    // A search the library refuses becomes that UPnP error.
    if (workerResult == kSearchInvalidCriteria) {
        action.SetError(708, "Unsupported or invalid search criteria");
        return NPT_FAILURE;
    }
    if (workerResult == kSearchNoSuchContainer) {
        action.SetError(710, "No such container");
        return NPT_FAILURE;
    }
    // Any other non-zero result fails the action without an error code being chosen here.
    return workerResult == 0 ? NPT_SUCCESS : NPT_FAILURE;
}

} // namespace

PLT_FileMediaServer::PLT_FileMediaServer(const char* friendlyName, const char* uuid, uint16_t port)
    : PLT_MediaServer(friendlyName, uuid, port)
{
}

PLT_FileMediaServer::~PLT_FileMediaServer() = default;

std::unique_ptr<PLT_HttpServer> PLT_FileMediaServer::CreateHttpServer(uint16_t port, bool portRebind,
                                                                      NPT_Cardinal maxTasks)
{
    std::unique_ptr<PLT_HttpServer> server = PLT_MediaServer::CreateHttpServer(port, portRebind, maxTasks);
    if (const char* text = std::getenv("TUNDO_STREAM_STALL_MS")) {
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // make a good number look bad.
        errno = 0;
        const long ms = std::strtol(text, &end, 10);
        // The whole text must be a number from 1 to the largest int: "2500" is taken, while "",
        // "0", "-5" and "2500ms" leave the kit's own setting in place. The upper bound matters
        // where long is wider than int, as the cast would otherwise cut the value.
        if (errno == 0 && end != text && *end == '\0' && ms > 0 && ms <= std::numeric_limits<int>::max())
            server->Config().streamOutputStallTimeoutMs = static_cast<int>(ms);
    }
    return server;
}

NPT_Result PLT_FileMediaServer::SetupDevice()
{
    const std::string base = "http://0.0.0.0:" + std::to_string(GetPort());
    contentBaseUrl_ = base + "/content";
    artBaseUrl_ = base + "/aa";
    return SetupIcons();
}

NPT_Result PLT_FileMediaServer::SetupIcons()
{
    std::array<XBuffer, 4> images;
    if (clsDBInterface* db = TheDBInterface.load())
        db->MakeServerIcons(images);
    // The result of each AddIcon is dropped and the method reports success regardless, so an icon
    // that cannot be added does not stop the device from starting.
    for (const IconSlot& slot : kIcons) {
        const XBuffer& image = images[slot.image];
        (void)AddIcon(PLT_DeviceIcon(slot.mimeType, slot.size, slot.size, 24, slot.url), image.GetData(),
                      static_cast<NPT_Size>(image.dataLength), true);
    }
    return NPT_SUCCESS;
}

NPT_Result PLT_FileMediaServer::ProcessGetDescription(NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                                                      NPT_HttpResponse& response)
{
    // GetDescription takes the model from the members, so the answer for one client is made by
    // changing them for the length of the call. The saved values are whatever a derived class has
    // put there for the same request, and go back on success and failure alike; a return added in
    // between would leave the Sonos values for the next client.
    const NPT_String savedName = m_ModelName;
    const NPT_String savedNumber = m_ModelNumber;
    const NPT_String* agent = request.GetHeaders().GetHeaderValue("User-Agent");
    if (agent && NPT_ContainsNoCase(*agent, "Sonos")) {
        m_ModelName = "Rhapsody";
        m_ModelNumber = "3.0";
    }
    NPT_String description;
    const NPT_Result r = GetDescription(description);
    if (r == NPT_SUCCESS) {
        // SetBody comes first because it gives the response the entity used next. The type is then
        // set on that entity and the header of the same name removed, so that it is held in one
        // place.
        PLT_HttpHelper::SetBody(response, description);
        response.GetEntity()->SetContentType("text/xml; charset=\"utf-8\"");
        response.GetHeaders().RemoveHeader("Content-Type");
    }
    m_ModelName = savedName;
    m_ModelNumber = savedNumber;
    return r;
}

NPT_Result PLT_FileMediaServer::ProcessHttpGetRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                                      NPT_HttpResponse& response)
{
    return ProcessFileRequest(request, context, response);
}

NPT_Result PLT_FileMediaServer::OnBrowseMetadata(PLT_Action& action, const char* objectId, const char* filter,
                                                 uint32_t startingIndex, uint32_t requestedCount,
                                                 const NPT_List<NPT_String>& sortCriteria,
                                                 const NPT_HttpRequestContext& context)
{
    const BrowseRequestContext request = MakeWorkerContext(context, contentBaseUrl_, artBaseUrl_);
    // The index and count go to RunBody for the log only; the worker is not given them, as one
    // object has no pages. The lambda may capture by reference because RunBody calls it before
    // returning.
    return RunBody(action, Body::Metadata, objectId, nullptr, filter, startingIndex, requestedCount, sortCriteria,
                   [&](clsDBInterface& db, std::string& didl, const std::string& filterCopy, uint32_t& returned,
                       uint32_t& total, int32_t& updateId) {
                       return BrowseMetadata(db, didl, filterCopy.c_str(), objectId, returned, total, request,
                                             updateId);
                   });
}

NPT_Result PLT_FileMediaServer::OnBrowseDirectChildren(PLT_Action& action, const char* objectId, const char* filter,
                                                       uint32_t startingIndex, uint32_t requestedCount,
                                                       const NPT_List<NPT_String>& sortCriteria,
                                                       const NPT_HttpRequestContext& context)
{
    const BrowseRequestContext request = MakeWorkerContext(context, contentBaseUrl_, artBaseUrl_);
    return RunBody(action, Body::Children, objectId, nullptr, filter, startingIndex, requestedCount, sortCriteria,
                   [&](clsDBInterface& db, std::string& didl, const std::string& filterCopy, uint32_t& returned,
                       uint32_t& total, int32_t& updateId) {
                       // Here the index and count do reach the library, which picks the page and
                       // reports through returned and total.
                       return db.OnBrowseDirectChildren(didl, filterCopy.c_str(), objectId, startingIndex,
                                                        requestedCount, returned, total, request, false, XStr(),
                                                        updateId);
                   });
}

NPT_Result PLT_FileMediaServer::OnSearch(PLT_Action& action, const char* containerId, const char* searchCriteria,
                                         const char* filter, uint32_t startingIndex, uint32_t requestedCount,
                                         const NPT_List<NPT_String>& sortCriteria,
                                         const NPT_HttpRequestContext& context)
{
    const BrowseRequestContext request = MakeWorkerContext(context, contentBaseUrl_, artBaseUrl_);
    // The container id takes the place of the object id in the shared steps, and the criteria go
    // both to the log and to the library. A refusal comes back as the worker's result, which
    // RunBody turns into error 708 or 710.
    return RunBody(action, Body::Search, containerId, searchCriteria, filter, startingIndex, requestedCount,
                   sortCriteria,
                   [&](clsDBInterface& db, std::string& didl, const std::string& filterCopy, uint32_t& returned,
                       uint32_t& total, int32_t& updateId) {
                       return db.OnSearch(didl, filterCopy.c_str(), containerId, searchCriteria, startingIndex,
                                          requestedCount, returned, total, request, updateId);
                   });
}
