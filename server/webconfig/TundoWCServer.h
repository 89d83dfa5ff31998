#pragma once

#include "foundation/core/XStr.h"
#include "kit/PltHttpServer.h"
#include "server/webconfig/BodyBudget.h"
#include "server/webconfig/PinAccess.h"
#include "server/webconfig/SiteAccess.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class XStrList;

// The web configuration's HTTP server: one site for every library instance.
//
// Every request, in this order: its Host must name this computer (else 403);
// a method the site does not know gets 501; its path is looked up in the path
// table, an instance prefix "/subtundo-<n>" taken off (no page: 404); a
// browser on another
// computer is served only when WebConfigAllowRemote (instance 0's setting,
// for the whole site) is on and a PIN is set (else 403); without a PIN session
// the browser is sent to "/authorize"; a method the path does not take gets
// 405, and a GET or HEAD that carries a body 400; anything but GET and HEAD
// must come from a page of this site (foreign Origin or no form token: 403).
// All of that is decided from the request's head, before its body is read,
// and a body is read only while the bodies held at once stay within their
// budget (else 503); a body must come within kBodyTimeout. Then, under the
// request mutex, an instance the instances file does not list gets 404, and
// with CurrentCollection set to the instance, its settings are made current
// and the page fills a 200 response. Every answer forbids framing and content sniffing.

inline constexpr uint16_t kWebConfigPort = 45537;

// Request bodies the server reads: the list editors' "-apply" pages take a
// whole list file, the images page an upload, every other page a form.
inline constexpr NPT_LargeSize kMaxFormBody = 1024 * 1024;
inline constexpr NPT_LargeSize kMaxApplyBody = 4 * 1024 * 1024;
inline constexpr NPT_LargeSize kMaxUploadBody = 32 * 1024 * 1024;
// Bodies held in memory at once: from one peer address, one upload and one
// list; in all, that twice.
inline constexpr uint64_t kMaxHeldBodyBytesPerAddress = kMaxUploadBody + kMaxApplyBody;
inline constexpr uint64_t kMaxHeldBodyBytes = 2 * kMaxHeldBodyBytesPerAddress;
// The time a whole request body may take however it trickles (an upload of
// 32 MB at 300 kB/s).
inline constexpr std::chrono::milliseconds kBodyTimeout {120000};

// The request mutex: pages run one at a time, so that they may use the
// process-wide current instance and settings. Held is true while the request
// processing holds it.
struct RequestMutex {
    std::mutex mutex;
    bool held = false;
};
RequestMutex& WebRequestMutex();
// Sets the current instance back to 0 and releases the request mutex when
// the calling request holds it.
void ReleaseRequestMutex();

// Which methods a path takes: Show, GET and HEAD (the page only shows); Form,
// GET and HEAD to show and POST to act; PostOnly, POST alone. Any other
// method the site knows gets 405 and reaches no page.
enum class SiteMethods { Show, Form, PostOnly };

class TundoWCServer : public PLT_HttpServer {
public:
    // Listens on every local address at port (0: any free port, for tests).
    // pins null: the site's PIN of the data folder.
    explicit TundoWCServer(uint16_t port = kWebConfigPort, std::unique_ptr<PinAuthority> pins = nullptr);
    ~TundoWCServer() override;

    // Appends an entry to the path table and takes the handler. A path ending
    // "/*" covers everything below it. Add every entry before the server
    // starts; the table never changes afterwards.
    void AddRequestHandler(NPT_HttpRequestHandler* handler, const char* path, SiteMethods methods = SiteMethods::Show);

    // The path table: each path with the methods it takes, in table order.
    std::vector<std::pair<std::string, SiteMethods>> Paths() const;

    // Where a request's path leads.
    struct Route {
        NPT_HttpRequestHandler* handler = nullptr; // null: no page
        SiteMethods methods = SiteMethods::Show;
        std::string path;     // the path without an instance prefix
        int64_t instance = 0; // the instance the prefix names, else 0
        bool prefixed = false; // an instance prefix chose the instance
    };
    // The route of a raw request path (percent escapes as received). The
    // site-wide pages ("/PIN", "/instances", "/prune-old-library",
    // "/authorize" and the three resources) ignore a prefix.
    Route FindRoute(std::string_view rawPath) const;
    // The handler of the request and the instance its path names.
    NPT_HttpRequestHandler* FindRequestHandler(const NPT_HttpRequest& request, int64_t& instance) const;
    NPT_HttpRequestHandler* FindRequestHandler(const NPT_HttpRequest& request) override;
    NPT_LargeSize GetMaxRequestBodySize(const NPT_HttpRequest& request) override;
    // Refuses from the head alone what the site would refuse, and takes the
    // announced body's bytes from the body budget.
    void ScreenRequestHead(const NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                           std::unique_ptr<NPT_HttpResponse>& refusal, std::shared_ptr<void>& hold) override;
    NPT_Result ProcessHttpRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  std::unique_ptr<NPT_HttpResponse>& response, bool& headersOnly) override;

    PinAuthority& Pins() { return *pins_; }
    // The bytes of request bodies being received or answered now.
    uint64_t HeldBodyBytes() const { return bodies_.Held(); }

    // Starts serving. When the port cannot be bound, says so once on standard
    // error and tries again every retry, until it listens or Stop is called.
    // onListening runs once, when the server listens.
    void StartListening(std::chrono::milliseconds retry, std::function<void()> onListening);
    // Stops trying to listen and stops serving.
    NPT_Result Stop() override;

private:
    struct Entry {
        std::unique_ptr<NPT_HttpRequestHandler> handler;
        std::string path;
        SiteMethods methods;
    };

    std::unique_ptr<NPT_HttpResponse> Dispatch(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                               bool& headersOnly);
    // The answer that refuses the request as its head shows it, or null.
    std::unique_ptr<NPT_HttpResponse> RefuseByHead(const NPT_HttpRequest& request,
                                                   const NPT_HttpRequestContext& context, const Route& route);
    void StopRetrying();

    std::vector<Entry> entries_;
    std::unique_ptr<PinAuthority> pins_;
    LocalAddressCache addresses_;
    BodyBudget bodies_ {kMaxHeldBodyBytes, kMaxHeldBodyBytesPerAddress};
    std::jthread retry_;
};

// The address the link file and the start message name: among the
// preferred local addresses, the first of 192.168.0.*, else of 192.168.*,
// else the first that is not 127.0.0.1 or 0.0.0.0, else "127.0.0.1".
XStr SelectLinkAddress();
XStr SelectLinkAddressFrom(const XStrList& preferred);

// Prints "Starting Tundo web interface at http://<address>:<port>" on standard
// output and writes the address, without a line end, as the whole content of
// "TundoConfigLink.txt" beside the data folder (mode 0600; best effort).
void AnnounceSite(uint16_t port);

// Registers a handler that answers a copy of the bytes with the content type.
void RegisterResourceHandler(TundoWCServer& server, const char* path, const char* contentType,
                             std::span<const uint8_t> bytes);

// Keeps the buffers of the site's largest pages (a list file of megabytes in a
// text area) and uploads in the process heap between requests.
void RetainHeapMemory();

// Builds the site's server with its whole path table and starts it; once it
// listens, AnnounceSite. A port that is taken is tried again every 10 seconds.
std::unique_ptr<TundoWCServer> StartWebConfigServer(uint16_t port = kWebConfigPort);
