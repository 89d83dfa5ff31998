/*
 * Publishes a media server's two UPnP services and answers their SOAP actions. SetupServices
 * creates the services and fills their state variables; OnAction then picks a handler by the
 * action's name. The plain getters copy their answers from those state variables, so SetupServices
 * has to run before an action arrives. Browse and Search turn their text arguments into numbers
 * and a sort list and hand them to virtual bodies, which here return NPT_ERROR_NOT_IMPLEMENTED
 * until a derived class replaces them. UPnP errors are stored in the action, apart from the
 * returned result.
 */
#include "server/device/MediaServer.h"

#include "server/device/ServiceDescriptions.h"
#include "server/library/ProtocolInfo.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace {

// Creates a service, loads its description, forms its URLs and adds it to
// the device; the first step that fails ends it with its result.
NPT_Result AddServiceTo(PLT_DeviceHost& device, const char* type, const char* id, const char* scpd, const char* name,
                        PLT_Service*& added)
{
    // The unique_ptr owns the service until release(), so a failed description or URL step frees
    // it on the early return.
    auto service = std::make_unique<PLT_Service>(&device, type, id, name);
    NPT_Result r = service->SetSCPDXML(scpd);
    if (r == NPT_SUCCESS)
        r = service->InitURLs(name);
    if (r != NPT_SUCCESS)
        return r;
    // The raw pointer is taken before release() empties the unique_ptr. It is set even when
    // AddService then fails, so a caller checks the result before using it.
    added = service.get();
    return device.AddService(service.release());
}

// A line break does not count as blank, so a number that starts with one reads as 0 in Browse and
// is refused in Search.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

PLT_MediaServer::PLT_MediaServer(const char* friendlyName, const char* uuid, uint16_t port)
    : PLT_DeviceHost("/DeviceDescription.xml", uuid, kDeviceType, friendlyName, 1800, port, true)
{
    m_ModelNumber = "1.0";
    m_DlnaDoc = "DMS-1.50";
}

PLT_MediaServer::~PLT_MediaServer() = default;

// Stops at the first service that cannot be added. When ConnectionManager fails, ContentDirectory
// has already been added and stays with the device.
NPT_Result PLT_MediaServer::SetupServices()
{
    PLT_Service* directory = nullptr;
    NPT_Result r = AddServiceTo(*this, kContentDirectoryType, "urn:upnp-org:serviceId:ContentDirectory",
                                kContentDirectoryScpd, "ContentDirectory", directory);
    if (r != NPT_SUCCESS)
        return r;
    // Both update variables start at "0" and have their change events held to one per 2 seconds.
    // SystemUpdateID keeps this starting value until RefreshSystemUpdateID replaces it.
    directory->SetStateVariable("ContainerUpdateIDs", "0");
    directory->SetStateVariableRate("ContainerUpdateIDs", 2);
    directory->SetStateVariable("SystemUpdateID", "0");
    directory->SetStateVariableRate("SystemUpdateID", 2);
    // "*" announces that any property can be searched, while the empty sort capability announces
    // no sortable property. ParseSort does not consult either one: it checks the form of a
    // criterion, not its property.
    directory->SetStateVariable("SearchCapabilities", "*");
    directory->SetStateVariable("SortCapabilities", "");

    PLT_Service* connections = nullptr;
    r = AddServiceTo(*this, kConnectionManagerType, "urn:upnp-org:serviceId:ConnectionManager",
                     kConnectionManagerScpd, "ConnectionManager", connections);
    if (r != NPT_SUCCESS)
        return r;
    // This is the one connection id that OnGetCurrentConnectionInfo accepts, so the two have to
    // change together.
    connections->SetStateVariable("CurrentConnectionIDs", "0");
    // The sink list is empty because the device offers content and receives none.
    connections->SetStateVariable("SinkProtocolInfo", "");
    // The protocol list is built once, here. GetProtocolInfo repeats this stored text, so a later
    // change in the list does not show until the variable is set again.
    connections->SetStateVariable("SourceProtocolInfo", GetSourceProtocolList().ToUtf8().c_str());
    return NPT_SUCCESS;
}

NPT_Result PLT_MediaServer::OnAction(PLT_Action& action, const NPT_HttpRequestContext& context)
{
    // The kit found the action in the description without regard to case;
    // its name is compared as the description spells it.
    const NPT_String& name = action.GetActionDesc().GetName();
    if (NPT_EqualsNoCase(name, "Browse"))
        return OnBrowse(action, context);
    if (NPT_EqualsNoCase(name, "Search"))
        return OnSearch(action, context);
    if (NPT_EqualsNoCase(name, "GetSystemUpdateID")) {
        // The refresh has to come first, because the getter copies the state variable. In the
        // other order the client would receive the id of an earlier refresh.
        RefreshSystemUpdateID();
        return OnGetSystemUpdateID(action, context);
    }
    if (NPT_EqualsNoCase(name, "GetSortCapabilities"))
        return OnGetSortCapabilities(action, context);
    if (NPT_EqualsNoCase(name, "GetSearchCapabilities"))
        return OnGetSearchCapabilities(action, context);
    if (NPT_EqualsNoCase(name, "GetCurrentConnectionIDs"))
        return OnGetCurrentConnectionIDs(action, context);
    if (NPT_EqualsNoCase(name, "GetProtocolInfo"))
        return OnGetProtocolInfo(action, context);
    if (NPT_EqualsNoCase(name, "GetCurrentConnectionInfo"))
        return OnGetCurrentConnectionInfo(action, context);
    // An unknown name is reported through the action's error code, while the result still says
    // success.
    action.SetError(401, "No Such Action.");
    return NPT_SUCCESS;
}

void PLT_MediaServer::RefreshSystemUpdateID()
{
    std::string value;
    // The global pointer is loaded once, so the null test and the call below use the same value.
    if (clsDBInterface* db = TheDBInterface.load()) {
        uint32_t id = 0;
        {
            // BrowseMutex covers the database read alone; the inner block ends it before the text
            // is formed and the variable is set.
            std::lock_guard lock(BrowseMutex);
            // The id is published as an unsigned number, so a read of -1 would appear as
            // 4294967295.
            id = static_cast<uint32_t>(db->ReadSystemUpdateId());
        }
        value = std::to_string(id);
    }
    // Set after the lock is let go: the kit guards the variable and events
    // the change at most every 2 s.
    if (PLT_Service* directory = FindServiceByType(kContentDirectoryType))
        directory->SetStateVariable("SystemUpdateID", value.c_str());
}

NPT_Result PLT_MediaServer::OnGetCurrentConnectionIDs(PLT_Action& action, const NPT_HttpRequestContext&)
{
    return action.SetArgumentsOutFromStateVariable();
}

NPT_Result PLT_MediaServer::OnGetProtocolInfo(PLT_Action& action, const NPT_HttpRequestContext&)
{
    return action.SetArgumentsOutFromStateVariable();
}

NPT_Result PLT_MediaServer::OnGetSortCapabilities(PLT_Action& action, const NPT_HttpRequestContext&)
{
    return action.SetArgumentsOutFromStateVariable();
}

NPT_Result PLT_MediaServer::OnGetSearchCapabilities(PLT_Action& action, const NPT_HttpRequestContext&)
{
    return action.SetArgumentsOutFromStateVariable();
}

NPT_Result PLT_MediaServer::OnGetSystemUpdateID(PLT_Action& action, const NPT_HttpRequestContext&)
{
    return action.SetArgumentsOutFromStateVariable();
}

NPT_Result PLT_MediaServer::OnGetCurrentConnectionInfo(PLT_Action& action, const NPT_HttpRequestContext&)
{
    NPT_String id;
    // The id is compared as text, so "00" or " 0" is refused just like a missing argument.
    if (action.GetArgumentValue("ConnectionID", id) != NPT_SUCCESS || id != "0") {
        action.SetError(706, "No Such Connection.");
        return NPT_FAILURE;
    }
    // The answers for connection 0 are constants. An id of -1 means that there is no such instance
    // or peer connection.
    static constexpr const char* kConnectionZero[][2] = {
        {"RcsID", "-1"},
        {"AVTransportID", "-1"},
        {"ProtocolInfo", "http-get:*:*:*"},
        {"PeerConnectionManager", "/"},
        {"PeerConnectionID", "-1"},
        {"Direction", "Output"},
        {"Status", "Unknown"},
    };
    for (const auto& [name, value] : kConnectionZero) {
        // Stops at the first argument that cannot be set; those set before it keep their values.
        const NPT_Result r = action.SetArgumentValue(name, value);
        if (r != NPT_SUCCESS)
            return r;
    }
    return NPT_SUCCESS;
}

NPT_Result PLT_MediaServer::OnBrowseMetadata(PLT_Action&, const char*, const char*, uint32_t, uint32_t,
                                             const NPT_List<NPT_String>&, const NPT_HttpRequestContext&)
{
    return NPT_ERROR_NOT_IMPLEMENTED;
}

NPT_Result PLT_MediaServer::OnBrowseDirectChildren(PLT_Action&, const char*, const char*, uint32_t, uint32_t,
                                                   const NPT_List<NPT_String>&, const NPT_HttpRequestContext&)
{
    return NPT_ERROR_NOT_IMPLEMENTED;
}

NPT_Result PLT_MediaServer::OnSearch(PLT_Action&, const char*, const char*, const char*, uint32_t, uint32_t,
                                     const NPT_List<NPT_String>&, const NPT_HttpRequestContext&)
{
    return NPT_ERROR_NOT_IMPLEMENTED;
}

// --- Browse and Search arguments ---

uint32_t ParseLenientCount(const NPT_String& text)
{
    // Examples: "  25abc" gives 25, while "abc" and "-5" give 0 because no digit follows the
    // blanks.
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The limit is checked after each digit, so value is at most 4294967295 before the next
        // multiplication and cannot overflow 64 bits. "4294967295" is kept and "4294967296" gives
        // 0.
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > 0xFFFFFFFFu)
            return 0;
    }
    return static_cast<uint32_t>(value);
}

// Strictness concerns the start and the range, not the end: "12abc" still gives 12. On false,
// value is left untouched, so the caller's own initial value remains.
bool ParseStrictCount(const NPT_String& text, uint32_t& value)
{
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    // The size test comes first, so text of blanks alone is refused without reading past its end.
    if (i == text.size() || text[i] < '0' || text[i] > '9')
        return false;
    uint64_t read = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        read = read * 10 + static_cast<uint64_t>(text[i] - '0');
        if (read > 0xFFFFFFFFu)
            return false;
    }
    value = static_cast<uint32_t>(read);
    return true;
}

NPT_Result PLT_MediaServer::ParseSort(const NPT_String& sortCriteria, NPT_List<NPT_String>& list)
{
    list.clear();
    if (sortCriteria.empty() || sortCriteria == "*")
        return NPT_SUCCESS;
    size_t begin = 0;
    // Each pass takes the piece up to the next comma, and the last pass takes the rest.
    // "+dc:title,-dc:date" gives two pieces; a trailing comma gives an empty last piece, which the
    // check below refuses.
    for (;;) {
        const size_t comma = sortCriteria.find(',', begin);
        list.push_back(sortCriteria.substr(begin, comma == NPT_String::npos ? NPT_String::npos : comma - begin));
        if (comma == NPT_String::npos)
            break;
        begin = comma + 1;
    }
    // Checking starts after the whole text is split, so the list is complete even on failure.
    // Browse relies on this, as it ignores the result and passes the list on.
    for (const NPT_String& item : list) {
        // "+dc:title" passes; "dc:title" fails for its missing sign and "+title" for its missing
        // colon. Pieces are not trimmed, so a blank after a comma also fails the sign test.
        const size_t colons = static_cast<size_t>(std::count(item.begin(), item.end(), ':'));
        if (colons != 1 || item.empty() || (item[0] != '-' && item[0] != '+'))
            return NPT_FAILURE;
    }
    return NPT_SUCCESS;
}

NPT_Result PLT_MediaServer::OnBrowse(PLT_Action& action, const NPT_HttpRequestContext& context)
{
    NPT_String filter, start, count, sort, objectId, flag;
    (void)action.GetArgumentValue("Filter", filter);
    (void)action.GetArgumentValue("StartingIndex", start);
    (void)action.GetArgumentValue("RequestedCount", count);
    (void)action.GetArgumentValue("SortCriteria", sort);
    if (action.GetArgumentValue("ObjectId", objectId) != NPT_SUCCESS ||
        action.GetArgumentValue("BrowseFlag", flag) != NPT_SUCCESS) {
        action.SetError(402, "Invalid args");
        return NPT_SUCCESS;
    }
    // The flag is matched in any case; a value that is neither of the two names is answered with
    // 402.
    const bool metadata = NPT_EqualsNoCase(flag, "BrowseMetadata");
    if (!metadata && !NPT_EqualsNoCase(flag, "BrowseDirectChildren")) {
        action.SetError(402, "Invalid args");
        return NPT_SUCCESS;
    }
    // Browse never refuses bad numbers or sort criteria.
    const uint32_t startingIndex = ParseLenientCount(start);
    const uint32_t requestedCount = ParseLenientCount(count);
    // The list may hold malformed criteria, since the parse result is dropped; a browse body has
    // to cope with them.
    NPT_List<NPT_String> sortList;
    (void)ParseSort(sort, sortList);
    const NPT_Result r = metadata ? OnBrowseMetadata(action, objectId.c_str(), filter.c_str(), startingIndex,
                                                     requestedCount, sortList, context)
                                  : OnBrowseDirectChildren(action, objectId.c_str(), filter.c_str(), startingIndex,
                                                           requestedCount, sortList, context);
    // A body that set its own error code keeps it. Code 800 fills in when a body fails without
    // one, as the base bodies do.
    if (r != NPT_SUCCESS && action.GetErrorCode() == 0)
        action.SetError(800, "Internal error");
    return r;
}

NPT_Result PLT_MediaServer::OnSearch(PLT_Action& action, const NPT_HttpRequestContext& context)
{
    NPT_String containerId, criteria, filter, start, count, sort;
    if (action.GetArgumentValue("ContainerId", containerId) != NPT_SUCCESS ||
        action.GetArgumentValue("SearchCriteria", criteria) != NPT_SUCCESS ||
        action.GetArgumentValue("Filter", filter) != NPT_SUCCESS) {
        action.SetError(402, "Invalid args");
        return NPT_SUCCESS;
    }
    uint32_t startingIndex = 0;
    uint32_t requestedCount = 0;
    // The || chain runs in order, so the two counts are parsed only once all three arguments have
    // been found.
    if (action.GetArgumentValue("StartingIndex", start) != NPT_SUCCESS ||
        action.GetArgumentValue("RequestedCount", count) != NPT_SUCCESS ||
        action.GetArgumentValue("SortCriteria", sort) != NPT_SUCCESS || !ParseStrictCount(start, startingIndex) ||
        !ParseStrictCount(count, requestedCount)) {
        action.SetError(402, "Invalid args");
        return NPT_FAILURE;
    }
    NPT_List<NPT_String> sortList;
    // Empty or "*" sort criteria pass with an empty list; one malformed criterion refuses the
    // whole search, unlike in Browse.
    if (ParseSort(sort, sortList) != NPT_SUCCESS) {
        action.SetError(709, "Unsupported or invalid sort criteria error");
        return NPT_FAILURE;
    }
    // Without real criteria the search becomes a listing of the container's direct children, with
    // containerId as the object id. Otherwise the longer OnSearch overload, the body, is called.
    const NPT_Result r =
        criteria.empty() || criteria == "*"
            ? OnBrowseDirectChildren(action, containerId.c_str(), filter.c_str(), startingIndex, requestedCount,
                                     sortList, context)
            : OnSearch(action, containerId.c_str(), criteria.c_str(), filter.c_str(), startingIndex, requestedCount,
                       sortList, context);
    if (r != NPT_SUCCESS && action.GetErrorCode() == 0)
        action.SetError(800, "Internal error");
    return r;
}
