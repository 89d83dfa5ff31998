#pragma once

#include "kit/NptHttpServer.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

// An HTTP server with a table of request handlers, one per path (or path
// prefix). The default request processing finds the handler, makes a
// 200 "OK" response with an empty entity and lets the handler fill it; a path
// without handler gets 404 "Not Found". Subclasses may replace
// ProcessHttpRequest with their own dispatch (and FindRequestHandler, which
// also decides the body cap of a request).
class PLT_HttpServer : public NPT_HttpServer, public PLT_HttpServerListener {
public:
    // Listens on address:port (0 takes any free port). With
    // allowRandomPortOnBindFailure a port that cannot be bound is replaced by a
    // random one of 50000..64999 (up to 100 tries). maxTasks limits the
    // requests processed at once (0: no limit).
    explicit PLT_HttpServer(NPT_IpAddress address = NPT_IpAddress::Any, uint16_t port = 0,
                            bool allowRandomPortOnBindFailure = false, NPT_Cardinal maxTasks = 20);
    ~PLT_HttpServer() override;

    // Starts serving (binding first when needed): NPT_ERROR_BIND_FAILED when
    // no port could be bound.
    virtual NPT_Result Start();
    // Stops serving: the port is let go at once, requests that wait on what
    // does not answer are answered now, and running requests finish (the
    // connections of those that do not finish within a second are shut
    // down; see NPT_HttpServer::StopServing). Doing it twice is harmless.
    virtual NPT_Result Stop();
    // The port actually bound (0 before the server was bound).
    virtual uint16_t GetPort();

    // Adds a handler for path: the exact path, or with includeChildren every
    // path that begins with it (a path ending "/" then covers what lies below
    // it, and "/" covers everything). With ignoreCase the path is compared
    // without regard to A to Z case. The first handler added that matches
    // wins. With transferOwnership the server deletes the handler.
    NPT_Result AddRequestHandler(NPT_HttpRequestHandler* handler, const char* path, bool includeChildren = false,
                                 bool transferOwnership = false, bool ignoreCase = false);

    // The handler of the request's path (as received, before decoding), or null.
    virtual NPT_HttpRequestHandler* FindRequestHandler(const NPT_HttpRequest& request);

    // The "Server" header set on every response dispatched to a handler
    // (responses without a handler carry the process-wide default instead).
    // Empty (the default): none is set.
    void SetHandlerServerHeader(const char* text);

    NPT_Result ProcessHttpRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  std::unique_ptr<NPT_HttpResponse>& response, bool& headersOnly) override;
    // The cap that the handler of the path set, else the server's default.
    NPT_LargeSize GetMaxRequestBodySize(const NPT_HttpRequest& request) override;
    // The task class of the handler of the path; Media without a handler.
    NPT_HttpTaskClass GetTaskClass(const NPT_HttpRequest& request) override;

private:
    struct Entry {
        NPT_HttpRequestHandler* handler;
        std::unique_ptr<NPT_HttpRequestHandler> owned;
        NPT_String path;
        bool includeChildren;
        bool ignoreCase;
    };

    // Every request reads the table (from several threads at once); changes
    // are rare.
    std::shared_mutex lock_;
    std::vector<Entry> handlers_;
    NPT_String handlerServer_;
};
