#pragma once

#include "kit/PltHttpServer.h"
#include "server/device/MediaServer.h"

#include <memory>
#include <string>

// The media server with the system's content: the media and album-art base
// URLs, the icons, the Browse and Search bodies over the library object, the
// description quirk for Sonos players, and every GET or HEAD that no other
// handler of the device claims, through ProcessFileRequest.
class PLT_FileMediaServer : public PLT_MediaServer {
public:
    PLT_FileMediaServer(const char* friendlyName, const char* uuid, uint16_t port);
    ~PLT_FileMediaServer() override;

    // The kit's server, whose stream stall time comes from the environment
    // variable TUNDO_STREAM_STALL_MS when it holds a positive number of
    // milliseconds (how long a player may take no bytes before its stream
    // is closed or, for a resource that promises to keep it, counts as
    // paused).
    std::unique_ptr<PLT_HttpServer> CreateHttpServer(uint16_t port, bool portRebind, NPT_Cardinal maxTasks) override;
    NPT_Result SetupIcons() override;
    // The base URLs at the bound port, then the icons.
    NPT_Result SetupDevice() override;
    NPT_Result ProcessGetDescription(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                     NPT_HttpResponse& response) override;
    // Forwards to ProcessFileRequest.
    NPT_Result ProcessHttpGetRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                     NPT_HttpResponse& response) override;

    NPT_Result OnBrowseMetadata(PLT_Action& action, const char* objectId, const char* filter, uint32_t startingIndex,
                                uint32_t requestedCount, const NPT_List<NPT_String>& sortCriteria,
                                const NPT_HttpRequestContext& context) override;
    NPT_Result OnBrowseDirectChildren(PLT_Action& action, const char* objectId, const char* filter,
                                      uint32_t startingIndex, uint32_t requestedCount,
                                      const NPT_List<NPT_String>& sortCriteria,
                                      const NPT_HttpRequestContext& context) override;
    NPT_Result OnSearch(PLT_Action& action, const char* containerId, const char* searchCriteria, const char* filter,
                        uint32_t startingIndex, uint32_t requestedCount, const NPT_List<NPT_String>& sortCriteria,
                        const NPT_HttpRequestContext& context) override;
    using PLT_MediaServer::OnSearch;

    // The media and album-art requests ("/content/...", "/aa/...") and any
    // other path below "/" that no handler claims. Defined with the media
    // HTTP code.
    virtual NPT_Result ProcessFileRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                          NPT_HttpResponse& response);

    // "http://0.0.0.0:<bound port>/content" and ".../aa", set when the device
    // starts (empty before).
    const std::string& GetContentBaseUrl() const { return contentBaseUrl_; }
    const std::string& GetAlbumArtBaseUrl() const { return artBaseUrl_; }

private:
    std::string contentBaseUrl_;
    std::string artBaseUrl_;
};
