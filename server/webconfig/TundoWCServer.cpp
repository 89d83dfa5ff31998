/*
 * Routes each HTTP request through a path table, refuses what must not reach a page, and runs
 * pages one at a time with the instance their path names made current. The same head checks run
 * twice: ScreenRequestHead applies them before the body is read and reserves room for the body,
 * and Dispatch repeats them once the request is complete. Dispatch then takes the request mutex,
 * which guards CurrentCollection and the process-wide settings while the page runs. The path table
 * has no lock, so it must be filled before the server starts. A port that is taken leaves a retry
 * thread, which must end before serving stops.
 */
#include "server/webconfig/TundoWCServer.h"

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/net/XLocalAddresses.h"
#include "platform/FileStamp.h"
#include "platform/HeapRetention.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"
#include "server/common/InstancesFile.h"
#include "server/common/SettingsStore.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>

namespace {

// The text after this prefix, up to the next slash, is the instance number: "/subtundo-3/PIN"
// splits into "3" and "/PIN".
constexpr std::string_view kInstancePrefix = "/subtundo-";

// Pages of the whole site, reached the same way through any instance prefix.
constexpr std::string_view kSiteWidePaths[] = {"/PIN",      "/instances", "/prune-old-library", "/authorize",
                                               "/tundo.png", "/tundo.css", "/tundo.js"};

bool IsSiteWidePath(std::string_view path)
{
    for (std::string_view p : kSiteWidePaths) {
        if (p == path)
            return true;
    }
    return false;
}

bool EndsWith(std::string_view text, std::string_view end)
{
    // The size test comes first because the subtraction would wrap round for a text shorter than
    // the ending.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool IsListedInstance(int64_t instance)
{
    // Numbers out of range are turned away before the instances file is read.
    if (instance < 0 || instance > kMaxCollectionId)
        return false;
    XBuffer records;
    LoadCollections(records);
    for (int64_t i = 0; i < GetCollectionCount(records); ++i) {
        if (GetCollectionRecord(records, i).id == instance)
            return true;
    }
    return false;
}

// Methods of HTTP that the site knows; any other gets 501.
constexpr std::string_view kKnownMethods[] = {"GET",     "HEAD",    "POST",  "PUT",    "PATCH",
                                              "DELETE",  "OPTIONS", "TRACE", "CONNECT"};

bool IsKnownMethod(std::string_view method)
{
    // The comparison is exact, so a lower-case "get" counts as unknown.
    return std::find(std::begin(kKnownMethods), std::end(kKnownMethods), method) != std::end(kKnownMethods);
}

bool IsShowMethod(std::string_view method)
{
    return method == "GET" || method == "HEAD";
}

bool Takes(SiteMethods methods, std::string_view method)
{
    // No default case, so that a compiler can warn when a new SiteMethods value is not handled; a
    // value outside the enum takes no method.
    switch (methods) {
    case SiteMethods::Show:
        return IsShowMethod(method);
    case SiteMethods::Form:
        return IsShowMethod(method) || method == "POST";
    case SiteMethods::PostOnly:
        return method == "POST";
    }
    return false;
}

// Gives the text of the Allow header that goes with a 405. It must name exactly what Takes
// accepts, so a change to one switch needs the same change in the other.
const char* AllowedMethods(SiteMethods methods)
{
    switch (methods) {
    case SiteMethods::Show:
        return "GET, HEAD";
    case SiteMethods::Form:
        return "GET, HEAD, POST";
    case SiteMethods::PostOnly:
        return "POST";
    }
    return "";
}

// The bytes a request's body will take: the length its head announces, or
// for a chunked body the most its page reads.
uint64_t AnnouncedBodyBytes(const NPT_HttpRequest& request, NPT_LargeSize cap)
{
    const NPT_String* length = request.GetHeaders().GetHeaderValue("Content-Length");
    // Without a Content-Length the size is not known in advance, so the request counts with its
    // full cap, a plain GET included.
    if (!length)
        return cap;
    uint64_t value = 0;
    for (char c : NPT_TrimBlanks(std::string_view(*length))) {
        // Testing value against cap before the multiplication keeps it from overflowing, however
        // many digits come. With a cap of 1048576, "2000000" passes the loop and is cut to the cap
        // by the min below; one more digit would return here.
        if (c < '0' || c > '9' || value > cap)
            return cap; // the kit refuses what is malformed or too big
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return std::min<uint64_t>(value, cap);
}

// WebConfigAllowRemote of instance 0, which decides for the whole site;
// read again when its settings file changes.
bool IsRemoteAccessAllowed()
{
    // Head checks run outside the request mutex and possibly on several tasks at once, so the
    // cached answer needs a lock of its own.
    static std::mutex lock;
    std::lock_guard guard(lock);
    static std::string loadedPath;
    static platform::FileStamp stamp;
    static bool loaded = false;
    static bool allowed = false;
    const std::string path = GetSettingsFilePathOf(0).ToUtf8();
    // The stamp is taken before the file is loaded. If the file is written in between, the older
    // stamp is kept, and the next call sees a difference and loads again.
    const platform::FileStamp now = platform::GetFileStamp(path);
    if (!loaded || path != loadedPath || !(now == stamp)) {
        allowed = ParseInt64(LoadSettingsFile(XStr(path.c_str(), true)).Get(Setting::WebConfigAllowRemote)) != 0;
        loadedPath = path;
        stamp = now;
        loaded = true;
    }
    return allowed;
}

// Holds the request mutex for one request; whatever way the processing
// leaves, the instance goes back to 0 and the mutex is released.
class RequestMutexHold {
public:
    // The flag is set only once the mutex is locked, because ReleaseRequestMutex unlocks on the
    // strength of the flag.
    RequestMutexHold()
    {
        RequestMutex& m = WebRequestMutex();
        m.mutex.lock();
        m.held = true;
    }
    ~RequestMutexHold() { ReleaseRequestMutex(); }
    RequestMutexHold(const RequestMutexHold&) = delete;
    RequestMutexHold& operator=(const RequestMutexHold&) = delete;
};

std::unique_ptr<NPT_HttpResponse> MakeNotFound()
{
    return std::make_unique<NPT_HttpResponse>(404, "Not Found", NPT_HTTP_PROTOCOL_1_1);
}

} // namespace

RequestMutex& WebRequestMutex()
{
    // A local static is constructed on first use, and the language makes that first use
    // thread-safe.
    static RequestMutex mutex;
    return mutex;
}

void ReleaseRequestMutex()
{
    // Reset before the unlock: done afterwards, it could overwrite the instance that the next
    // request has just set.
    CurrentCollection = 0;
    RequestMutex& m = WebRequestMutex();
    if (m.held) {
        // The flag is a plain bool guarded by the mutex, so it has to be cleared while the mutex
        // is still locked.
        m.held = false;
        m.mutex.unlock();
    }
}

// ---------------------------------------------------------------------------
// The server

TundoWCServer::TundoWCServer(uint16_t port, std::unique_ptr<PinAuthority> pins)
    : PLT_HttpServer(NPT_IpAddress::Any, port, false, 4), pins_(pins ? std::move(pins) : std::make_unique<PinAuthority>())
{
    // Pages run one at a time anyway; a few tasks keep static files flowing
    // while a page waits. Idle connections beyond 64 make way for new ones.
    Config().maxConnections = 64;
    Config().bodyTimeoutMs = static_cast<int>(kBodyTimeout.count());
    // This only saves reallocations while the table is filled; it is no limit on the entries.
    entries_.reserve(256);
}

TundoWCServer::~TundoWCServer()
{
    // The retry thread calls Start on this object, so it has to end first; otherwise it could
    // begin to listen again after serving has stopped.
    StopRetrying();
    // Requests in progress use the path table: they end before it goes.
    StopServing();
    for (Entry& entry : entries_)
        entry.handler.reset();
}

// The server owns the handler from here on. A null path is stored as an empty one, and when a path
// is added twice the first entry wins, since FindRoute stops at its first match.
void TundoWCServer::AddRequestHandler(NPT_HttpRequestHandler* handler, const char* path, SiteMethods methods)
{
    entries_.push_back({std::unique_ptr<NPT_HttpRequestHandler>(handler), path ? path : "", methods});
}

std::vector<std::pair<std::string, SiteMethods>> TundoWCServer::Paths() const
{
    std::vector<std::pair<std::string, SiteMethods>> paths;
    for (const Entry& entry : entries_)
        paths.emplace_back(entry.path, entry.methods);
    return paths;
}

TundoWCServer::Route TundoWCServer::FindRoute(std::string_view rawPath) const
{
    Route route;
    std::string_view path = rawPath;
    if (path.substr(0, kInstancePrefix.size()) == kInstancePrefix) {
        const std::string_view rest = path.substr(kInstancePrefix.size());
        const size_t slash = rest.find('/');
        const std::string_view number = rest.substr(0, slash);
        route.instance = ParseInt64(XStr(std::string(number).c_str(), true));
        // A prefix with nothing behind the number means the instance's root: "/subtundo-3" becomes
        // path "/", and "/subtundo-3/config/images" becomes "/config/images".
        path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        route.prefixed = true;
    }
    // Clearing prefixed also makes Dispatch skip the instance check, so "/subtundo-3/PIN" works
    // even when instance 3 is not listed.
    if (route.prefixed && IsSiteWidePath(path)) {
        route.instance = 0;
        route.prefixed = false;
    }
    route.path = path;
    for (const Entry& entry : entries_) {
        if (entry.path == path) {
            route.handler = entry.handler.get();
            route.methods = entry.methods;
            return route;
        }
    }
    for (const Entry& entry : entries_) {
        if (EndsWith(entry.path, "/*")
            && path.substr(0, entry.path.size() - 1) == std::string_view(entry.path).substr(0, entry.path.size() - 1)) {
            route.handler = entry.handler.get();
            route.methods = entry.methods;
            return route;
        }
    }
    return route;
}

NPT_HttpRequestHandler* TundoWCServer::FindRequestHandler(const NPT_HttpRequest& request, int64_t& instance) const
{
    const Route route = FindRoute(request.GetUrl().GetPath());
    // Set even when no handler is found, so callers must test the returned pointer.
    instance = route.instance;
    return route.handler;
}

NPT_HttpRequestHandler* TundoWCServer::FindRequestHandler(const NPT_HttpRequest& request)
{
    return FindRoute(request.GetUrl().GetPath()).handler;
}

NPT_LargeSize TundoWCServer::GetMaxRequestBodySize(const NPT_HttpRequest& request)
{
    // The limit goes by the path without its prefix, so an upload has the same cap in every
    // instance.
    const Route route = FindRoute(request.GetUrl().GetPath());
    if (route.path == "/config/images")
        return kMaxUploadBody;
    if (EndsWith(route.path, "-apply"))
        return kMaxApplyBody;
    return kMaxFormBody;
}

void TundoWCServer::ScreenRequestHead(const NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                      std::unique_ptr<NPT_HttpResponse>& refusal, std::shared_ptr<void>& hold)
{
    const Route route = FindRoute(request.GetUrl().GetPath());
    refusal = RefuseByHead(request, context, route);
    // Only a request that passed the head checks draws on the budget, so refused ones take no room
    // from others.
    if (!refusal) {
        const NPT_LargeSize cap = GetMaxRequestBodySize(request);
        // The budget is counted per peer address, over all its connections: 36 MB hold one 32 MB
        // upload and one 4 MB list, while a second full upload at the same time gets the 503.
        hold = bodies_.Take(context.GetRemoteAddress().GetIpAddress().AsLong(), AnnouncedBodyBytes(request, cap));
        if (!hold) {
            refusal = MakeRefusal(503, "Service Unavailable", "The site is busy receiving other requests; try again.");
            refusal->GetHeaders().SetHeader("Retry-After", "10");
        }
    }
    if (refusal)
        AddSiteHeaders(*refusal);
}

NPT_Result TundoWCServer::ProcessHttpRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                             std::unique_ptr<NPT_HttpResponse>& response, bool& headersOnly)
{
    response = Dispatch(request, context, headersOnly);
    // Dispatch returns a response on every path, refusals included, so there is always one to add
    // the headers to.
    AddSiteHeaders(*response);
    return NPT_SUCCESS;
}

// Returns the first refusal that applies, or null when the request may go on. It runs before the
// body is there and without the request mutex, so it must use neither body fields nor the current
// instance's settings.
std::unique_ptr<NPT_HttpResponse> TundoWCServer::RefuseByHead(const NPT_HttpRequest& request,
                                                              const NPT_HttpRequestContext& context,
                                                              const Route& route)
{
    // A page of another site that reached us under its own name (DNS
    // rebinding) is refused before anything else.
    if (!IsAllowedHost(request.GetHeaders().GetHeaderValue("Host"), GetPort(), addresses_))
        return MakeRefusal(403, "Forbidden", "This site answers only under an address of this computer.");
    const std::string_view method = request.GetMethod();
    if (!IsKnownMethod(method))
        return std::make_unique<NPT_HttpResponse>(501, "Not Implemented", NPT_HTTP_PROTOCOL_1_1);
    if (!route.handler)
        return MakeNotFound();

    const bool remote = !IsLocalRequest(context);
    if (remote && !IsRemoteAccessAllowed())
        return MakeRefusal(403, "Forbidden", "This site is open only to a browser on this computer.");
    // Remote use without a PIN would leave every setting open to the whole
    // network.
    if (remote && !pins_->IsPinSet())
        return MakeRefusal(403, "Forbidden",
                           "Remote access needs a PIN: set one on the PIN page from a browser on this computer.");
    // The gate is given the path without its prefix, so "/subtundo-3/authorize" is judged as
    // "/authorize".
    if (std::unique_ptr<NPT_HttpResponse> gate = pins_->CheckPinGate(request, route.path))
        return gate;

    // Only the methods a path takes reach its page: a page reads the fields
    // of any body it is given.
    if (!Takes(route.methods, method)) {
        auto refused = std::make_unique<NPT_HttpResponse>(405, "Method Not Allowed", NPT_HTTP_PROTOCOL_1_1);
        refused->GetHeaders().SetHeader("Allow", AllowedMethods(route.methods));
        return refused;
    }
    if (IsShowMethod(method)) {
        if (AnnouncesBody(request))
            return MakeRefusal(400, "Bad Request", "A GET or HEAD request carries no body.");
        return nullptr;
    }
    // A form's token may come in the body, which has not been read at this stage, so a request
    // that announces one is judged by its origin alone and Dispatch makes the full check later.
    // Without a body nothing more will come, and the full check is made now.
    if (CheckHeadOrigin(request) == HeadOrigin::Foreign || (!AnnouncesBody(request) && !IsSameSitePost(request)))
        return MakeRefusal(403, "Forbidden", "This page has expired; reload it.");
    return nullptr;
}

std::unique_ptr<NPT_HttpResponse> TundoWCServer::Dispatch(NPT_HttpRequest& request,
                                                          const NPT_HttpRequestContext& context, bool& headersOnly)
{
    // The head was screened before the body came; the state it was judged on
    // (settings, PIN, sessions) may have changed while the body came.
    const Route route = FindRoute(request.GetUrl().GetPath());
    if (std::unique_ptr<NPT_HttpResponse> refusal = RefuseByHead(request, context, route))
        return refusal;
    const NPT_String& method = request.GetMethod();
    // The body is complete here, so the check that RefuseByHead had to put off can be made.
    if (!IsShowMethod(method) && !IsSameSitePost(request))
        return MakeRefusal(403, "Forbidden", "This page has expired; reload it.");

    // Every return below releases the mutex and resets the instance through this object. It ends
    // with Dispatch, so the site headers are added after the next page may already run.
    RequestMutexHold hold;
    // The instances file is read (and repaired) under the request mutex,
    // which the instances page changes it under.
    if (route.prefixed && !IsListedInstance(route.instance))
        return MakeNotFound();
    // The instance has to be set before the two settings calls, which work on the current one.
    CurrentCollection = static_cast<int32_t>(route.instance);
    RefreshSettings();
    EnsureSettingsLoaded();

    auto response = std::make_unique<NPT_HttpResponse>(200, "OK", NPT_HTTP_PROTOCOL_1_1);
    response->GetHeaders().SetHeader("Server", "Tundo/8.x");
    response->SetEntity(new NPT_HttpEntity());
    // A failing page does not become an error status: the result code is dropped and an exception
    // is only logged, so the browser gets the status the response had by then, 200 if the page did
    // not change it.
    try {
        (void)route.handler->SetupResponse(request, context, *response);
    } catch (const std::exception& e) {
        // The page keeps what it had set; the site goes on.
        DebugPrint(u"Web page %s failed: %s\n", XStr(route.path.c_str(), true), XStr(e.what(), true));
    } catch (...) {
        DebugPrint(u"Web page %s failed\n", XStr(route.path.c_str(), true));
    }
    // A HEAD request runs its page in full, so its headers come from the same code as those of a
    // GET; the flag tells the caller to leave out the body.
    headersOnly = method == "HEAD";
    return response;
}

// The first attempt runs on the calling thread, and so does onListening if it succeeds. Otherwise
// both move to the retry thread, so onListening must be fit to run on either.
void TundoWCServer::StartListening(std::chrono::milliseconds retry, std::function<void()> onListening)
{
    if (Start() == NPT_SUCCESS) {
        onListening();
        return;
    }
    // Read at once, because later library calls may change errno.
    const int error = errno;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retry).count();
    std::fprintf(stderr, "Tundo web interface: port %u cannot be used (%s); trying again every %lld seconds\n",
                 static_cast<unsigned>(Config().port), error != 0 ? std::strerror(error) : "bind failed",
                 static_cast<long long>(seconds));
    std::fflush(stderr);
    retry_ = std::jthread([this, retry, onListening = std::move(onListening)](std::stop_token stop) {
        // Nothing else uses this mutex or notifies the condition variable; they are here only to
        // give a sleep that the stop token can interrupt.
        std::mutex lock;
        std::condition_variable_any wake;
        std::unique_lock guard(lock);
        // The wait returns the predicate's value: false after a full retry interval, which leads
        // to another attempt, and true once a stop is requested, which ends the thread.
        while (!wake.wait_for(guard, stop, retry, [&] { return stop.stop_requested(); })) {
            if (Start() == NPT_SUCCESS) {
                onListening();
                return;
            }
        }
    });
}

// The stop request wakes a waiting thread at once, and the join lets a running Start finish. It
// must not be called from onListening on the retry thread, which would then join itself.
void TundoWCServer::StopRetrying()
{
    if (retry_.joinable()) {
        retry_.request_stop();
        retry_.join();
    }
}

NPT_Result TundoWCServer::Stop()
{
    // In the other order a retry could succeed after the base class has stopped and leave the
    // server listening.
    StopRetrying();
    return PLT_HttpServer::Stop();
}

// ---------------------------------------------------------------------------
// Start-up

void AnnounceSite(uint16_t port)
{
    XStr address = XStr::Formatted(u"http://%s:%u", SelectLinkAddress(), static_cast<uint32_t>(port));
    const std::string text = address.ToUtf8();
    std::printf("Starting Tundo web interface at %s\n", text.c_str());
    // Output to a pipe or file is normally buffered, so without the flush the line could stay
    // unseen while the server runs.
    std::fflush(stdout);
    // The link file tells the user where the site is; best effort.
    const XStr folder = GetTonewrightAppDataFolder();
    if (!folder.IsEmpty())
        (void)WriteWholeFile(folder.JoinPath(u"TundoConfigLink.txt"), text.data(), text.size());
}

XStr SelectLinkAddressFrom(const XStrList& preferred)
{
    for (int64_t i = 0; i < preferred.GetCount(); ++i) {
        if (preferred.At(i).StartsWith(u"192.168.0."))
            return preferred.At(i);
    }
    for (int64_t i = 0; i < preferred.GetCount(); ++i) {
        if (preferred.At(i).StartsWith(u"192.168."))
            return preferred.At(i);
    }
    for (int64_t i = 0; i < preferred.GetCount(); ++i) {
        const XStr& a = preferred.At(i);
        if (!a.StartsWith(u"127.0.0.1") && !a.StartsWith(u"0.0.0.0"))
            return a;
    }
    return XStr(u"127.0.0.1");
}

XStr SelectLinkAddress()
{
    XStrList preferred = GetPreferredLocalAddresses();
    // Without a private address, any address of the machine is better than
    // none.
    if (preferred.GetCount() == 0)
        preferred = GetLocalIPv4Addresses();
    // With both lists empty this still gives 127.0.0.1.
    return SelectLinkAddressFrom(preferred);
}

void RetainHeapMemory()
{
    // The largest body the site reads sets the size to keep.
    platform::RetainHeapMemory(kMaxUploadBody);
}

void RegisterResourceHandler(TundoWCServer& server, const char* path, const char* contentType,
                             std::span<const uint8_t> bytes)
{
    // An empty resource gets no entry, so its path is answered with 404 unless another entry
    // covers it.
    if (bytes.empty())
        return;
    // The methods are left at their default, Show, so a resource answers GET and HEAD only.
    server.AddRequestHandler(new NPT_HttpStaticRequestHandler(bytes.data(), static_cast<NPT_Size>(bytes.size()),
                                                              contentType),
                             path);
}
