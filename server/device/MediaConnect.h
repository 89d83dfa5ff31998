#pragma once

#include "server/device/FileMediaServer.h"

// The media server as players see it: it adds the media receiver registrar
// (which some consoles ask before they browse) and describes itself as each
// of them expects (Xbox, Sonos, PlayStation 3).
class PLT_MediaConnect : public PLT_FileMediaServer {
public:
    static constexpr const char* kRegistrarType = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";

    PLT_MediaConnect(const char* friendlyName, const char* uuid, uint16_t port);
    ~PLT_MediaConnect() override;

    // The registrar first, then the media server's services.
    NPT_Result SetupServices() override;
    NPT_Result OnAction(PLT_Action& action, const NPT_HttpRequestContext& context) override;
    NPT_Result ProcessGetDescription(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                     NPT_HttpResponse& response) override;

    virtual NPT_Result OnIsAuthorized(PLT_Action& action);
    virtual NPT_Result OnRegisterDevice(PLT_Action& action);
    virtual NPT_Result OnIsValidated(PLT_Action& action);

private:
    PLT_Service* registrar_ = nullptr;
};
