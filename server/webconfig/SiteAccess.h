#pragma once

#include "kit/NptHttp.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// The checks that keep other sites out of the configuration site, whatever
// the page: the Host a request names (against DNS rebinding), and the origin
// and form token of a POST (against forms posted by other pages the browser
// shows, which carry the site's cookies).

// The machine's own IPv4 addresses, read again at most once a second.
class LocalAddressCache {
public:
    using Lister = std::function<bool(std::vector<uint32_t>&)>;

    // The interfaces of the system.
    LocalAddressCache();
    // For tests: another source of addresses.
    explicit LocalAddressCache(Lister lister);

    bool Contains(uint32_t address);

private:
    Lister lister_;
    std::mutex lock_;
    std::vector<uint32_t> addresses_;
    std::chrono::steady_clock::time_point readAt_ {};
    bool read_ = false;
};

// Whether a Host header names this site: "localhost", an address of
// 127.0.0.0/8 or one of the machine's own, with no port or the server's port.
// A request without Host names nothing.
bool IsAllowedHost(const NPT_String* host, uint16_t serverPort, LocalAddressCache& addresses);

// What the head of a request that changes something says of its origin: an
// Origin header, when there is one, must be "http://" and the request's Host,
// and a "X-Tundo-CSRF" header, when there is one, must hold the site's form
// token.
enum class HeadOrigin {
    Foreign,   // refused
    Confirmed, // the header holds the token
    TokenInBody, // the token must come as a field of the body
};
HeadOrigin CheckHeadOrigin(const NPT_HttpRequest& request);

// Whether a request may change something: its head is not Foreign, and the
// site's form token comes as the header "X-Tundo-CSRF" or as the field
// "TundoCSRF" of an urlencoded or multipart body.
bool IsSameSitePost(const NPT_HttpRequest& request);

// Whether a request's head announces a body: a Transfer-Encoding, or a
// Content-Length other than 0.
bool AnnouncesBody(const NPT_HttpRequest& request);

// Whether the browser runs on this computer: the request came from the very
// address it reached (127.0.0.1 to 127.0.0.1, or the LAN address to itself).
bool IsLocalRequest(const NPT_HttpRequestContext& context);

// The headers every answer of the site carries: no framing by other pages,
// no content sniffing.
void AddSiteHeaders(NPT_HttpResponse& response);

// A refusal with a short plain-text explanation.
std::unique_ptr<NPT_HttpResponse> MakeRefusal(int status, const char* reason, std::string_view text);
