#pragma once

#include "kit/NptHttp.h"
#include "kit/PltDeviceData.h"
#include "kit/PltEventClock.h"
#include "kit/PltService.h"

#include <atomic>
#include <memory>
#include <mutex>

class PLT_HttpServer;
class PLT_UPnP;

namespace kit::internal {
class GenaPublisher;
class SsdpResponder;
} // namespace kit::internal

// Receives the discovery requests that the engine reads on its interfaces.
class PLT_SsdpPacketListener {
public:
    virtual ~PLT_SsdpPacketListener() = default;
    // A search request ("M-SEARCH") from a requester in the subnet of the
    // interface that received it; the context's local address is that
    // interface's address.
    virtual NPT_Result OnSsdpPacket(const NPT_HttpRequest& request, const NPT_HttpRequestContext& context) = 0;
};

// A device that the engine publishes: its own HTTP server (description,
// service descriptions, control, eventing, icons, and every other GET or
// HEAD through ProcessHttpGetRequest), its announcements and its answers to
// searches.
//
// When the engine starts the device it calls, in this order: SetupServices;
// binds the HTTP server (the configured port, or with port rebinding a random
// one); SetupDevice (GetPort now gives the bound port); registers the
// handlers and starts serving; announces the device. A failing step leaves
// the device stopped and unannounced.
//
// HTTP paths, first match wins: the description path (A to Z case
// ignored); each service's SCPD, control and event URL; each icon's URL;
// then "/" and everything below it. Methods other than those a path serves
// get 405 "Bad Request" with "HTTP/1.0". Requests to "/" and below (media,
// ProcessHttpGetRequest) are processed up to maxTasks at once; the others
// (control) have a few tasks of their own besides, so control points are
// answered however long media requests are held.
class PLT_DeviceHost : public PLT_DeviceData, public PLT_SsdpPacketListener {
public:
    // port 0 takes any free port; with portRebind a port that cannot be bound
    // is replaced by a random one. leaseTime is the SSDP max-age in seconds.
    PLT_DeviceHost(const char* descriptionPath, const char* uuid, const char* deviceType, const char* friendlyName,
                   unsigned int leaseTime = 1800, uint16_t port = 0, bool portRebind = false);
    ~PLT_DeviceHost() override;

    // Creates the services and adds them (default: none).
    virtual NPT_Result SetupServices();
    // Adds the icons (default: none).
    virtual NPT_Result SetupIcons();
    // Runs after the HTTP server is bound (default: SetupIcons).
    virtual NPT_Result SetupDevice();
    // Answers an action of one of the services. Return 0, or a failure; set
    // an error on the action to report a UPnP error: a failure is answered
    // with a SOAP fault and HTTP 500 (error 501 "Action Failed" when none was
    // set), a success with an error set with the fault and HTTP 200, any other
    // success with the output arguments in description order. Default: error
    // 401, NPT_ERROR_NOT_IMPLEMENTED.
    virtual NPT_Result OnAction(PLT_Action& action, const NPT_HttpRequestContext& context);
    // GET or HEAD of the description path. The default sets the description
    // as the body, "text/xml; charset="utf-8"". Calls for one device run one
    // at a time, so an override may change the device's fields for one
    // answer and put them back afterwards.
    virtual NPT_Result ProcessGetDescription(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                             NPT_HttpResponse& response);
    // GET or HEAD of any path no other handler serves. Default: 404 "Not Found".
    virtual NPT_Result ProcessHttpGetRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                             NPT_HttpResponse& response);

    NPT_Result OnSsdpPacket(const NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;

    // Makes the device's HTTP server when the device starts. The default is
    // the kit's server with its own request dispatch; a device whose server
    // must dispatch otherwise returns its own PLT_HttpServer subclass (the
    // device still registers its handlers on it, and gives its control
    // requests their own tasks through the server's config and
    // GetTaskClass).
    virtual std::unique_ptr<PLT_HttpServer> CreateHttpServer(uint16_t port, bool portRebind, NPT_Cardinal maxTasks);

    // The bound HTTP port once the device started, else the configured one.
    uint16_t GetPort() const;
    // The "Server" header of every response of the device's handlers
    // (others carry the process-wide default). Set it before the start.
    void SetHandlerServerHeader(const char* text);
    // Media requests the device's HTTP server processes at once (default 20).
    void SetMaxTasks(NPT_Cardinal maxTasks) { maxTasks_ = maxTasks; }
    bool IsStarted() const { return started_; }

    // The event subscriptions of a service (for tests and diagnostics).
    size_t CountSubscriptions(const PLT_Service& service) const;
    // The clock the device's eventing goes by (default: the steady clock).
    // Set it before the start.
    void SetEventClock(std::shared_ptr<PLT_EventClock> clock);

protected:
    uint16_t m_Port;
    bool m_PortRebind;

private:
    friend class PLT_UPnP;
    class Handler;

    // Called by the engine under its lock.
    NPT_Result Start(kit::internal::SsdpResponder& responder);
    void Stop();
    // Closes the device's listening socket at once (see
    // NPT_HttpServer::StopAccepting); called by the engine's stop before any
    // device waits for its requests.
    void StopAccepting();

    void ProcessDescription(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                            NPT_HttpResponse& response);
    void ProcessControl(PLT_Service& service, NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                        NPT_HttpResponse& response);

    std::unique_ptr<PLT_HttpServer> server_;
    std::unique_ptr<kit::internal::GenaPublisher> gena_;
    std::atomic<kit::internal::SsdpResponder*> responder_ {nullptr};
    std::mutex descriptionLock_;
    NPT_String handlerServer_;
    NPT_Cardinal maxTasks_ = 20;
    std::atomic<bool> started_ {false};
};

using PLT_DeviceHostReference = std::shared_ptr<PLT_DeviceHost>;
