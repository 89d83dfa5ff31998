#pragma once

#include "kit/PltDeviceHost.h"

#include <cstdint>

// The UPnP MediaServer:1 device with its ContentDirectory and
// ConnectionManager services: their state variables, the dispatch of their
// actions, the connection and capability answers, SystemUpdateID and the
// checks of the Browse and Search arguments. What Browse and Search list is
// left to the bodies of a derived class.
class PLT_MediaServer : public PLT_DeviceHost {
public:
    static constexpr const char* kDeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
    static constexpr const char* kContentDirectoryType = "urn:schemas-upnp-org:service:ContentDirectory:1";
    static constexpr const char* kConnectionManagerType = "urn:schemas-upnp-org:service:ConnectionManager:1";

    // friendlyName in UTF-8; the HTTP port falls back to a random one when it
    // cannot be bound.
    PLT_MediaServer(const char* friendlyName, const char* uuid, uint16_t port);
    ~PLT_MediaServer() override;

    NPT_Result SetupServices() override;
    NPT_Result OnAction(PLT_Action& action, const NPT_HttpRequestContext& context) override;

    virtual NPT_Result OnGetCurrentConnectionIDs(PLT_Action& action, const NPT_HttpRequestContext& context);
    virtual NPT_Result OnGetProtocolInfo(PLT_Action& action, const NPT_HttpRequestContext& context);
    virtual NPT_Result OnGetCurrentConnectionInfo(PLT_Action& action, const NPT_HttpRequestContext& context);
    virtual NPT_Result OnGetSortCapabilities(PLT_Action& action, const NPT_HttpRequestContext& context);
    virtual NPT_Result OnGetSearchCapabilities(PLT_Action& action, const NPT_HttpRequestContext& context);
    virtual NPT_Result OnGetSystemUpdateID(PLT_Action& action, const NPT_HttpRequestContext& context);
    // Check the arguments and call the bodies below (Browse and Search with
    // "*" or empty criteria go to the browse bodies).
    virtual NPT_Result OnBrowse(PLT_Action& action, const NPT_HttpRequestContext& context);
    virtual NPT_Result OnSearch(PLT_Action& action, const NPT_HttpRequestContext& context);
    // The bodies; here NPT_ERROR_NOT_IMPLEMENTED.
    virtual NPT_Result OnBrowseMetadata(PLT_Action& action, const char* objectId, const char* filter,
                                        uint32_t startingIndex, uint32_t requestedCount,
                                        const NPT_List<NPT_String>& sortCriteria,
                                        const NPT_HttpRequestContext& context);
    virtual NPT_Result OnBrowseDirectChildren(PLT_Action& action, const char* objectId, const char* filter,
                                              uint32_t startingIndex, uint32_t requestedCount,
                                              const NPT_List<NPT_String>& sortCriteria,
                                              const NPT_HttpRequestContext& context);
    virtual NPT_Result OnSearch(PLT_Action& action, const char* containerId, const char* searchCriteria,
                                const char* filter, uint32_t startingIndex, uint32_t requestedCount,
                                const NPT_List<NPT_String>& sortCriteria, const NPT_HttpRequestContext& context);
    // Splits SortCriteria into its criteria: 0, or -1 at the first criterion
    // that is not a sign followed by one "prefix:name" (the list keeps all
    // criteria). Empty and "*" give an empty list.
    virtual NPT_Result ParseSort(const NPT_String& sortCriteria, NPT_List<NPT_String>& list);

    // Sets SystemUpdateID from the library's update id, read afresh from the
    // media database (the empty text without a library object).
    void RefreshSystemUpdateID();
};

// A starting index or requested count read leniently (Browse): blanks and
// tabs skipped, digits up to the first other character; no digit, or a
// value of 2^32 or more, gives 0.
uint32_t ParseLenientCount(const NPT_String& text);
// The same read strictly (Search): false for an empty value, a first
// character that is no digit, or a value of 2^32 or more.
bool ParseStrictCount(const NPT_String& text, uint32_t& value);
