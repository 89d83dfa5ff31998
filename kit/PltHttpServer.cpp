/*
 * Answers HTTP requests by giving each to the first registered handler whose path matches. The
 * object passes itself to its base class, which calls back here for the body limit, the task class
 * and the answer, and each of these looks the handler up anew. The lock guards the handler list
 * and the header text but is released before a handler runs, so slow requests do not block each
 * other here. A handler must therefore stay alive for as long as requests may use it.
 */
#include "kit/PltHttpServer.h"

namespace {

NPT_HttpServerConfig MakeConfig(NPT_IpAddress address, uint16_t port, bool fallback, NPT_Cardinal maxTasks)
{
    NPT_HttpServerConfig config;
    config.address = address;
    config.port = port;
    config.portFallback = fallback;
    config.maxTasks = maxTasks;
    return config;
}

} // namespace

PLT_HttpServer::PLT_HttpServer(NPT_IpAddress address, uint16_t port, bool allowRandomPortOnBindFailure,
                               NPT_Cardinal maxTasks)
    : NPT_HttpServer(*this, MakeConfig(address, port, allowRandomPortOnBindFailure, maxTasks))
{
}

PLT_HttpServer::~PLT_HttpServer()
{
    // Requests in progress call into this object's virtual operations: stop
    // them while the object is still whole.
    StopServing();
}

NPT_Result PLT_HttpServer::Start()
{
    return StartServing();
}

NPT_Result PLT_HttpServer::Stop()
{
    StopServing();
    return NPT_SUCCESS;
}

uint16_t PLT_HttpServer::GetPort()
{
    return GetBoundPort();
}

NPT_Result PLT_HttpServer::AddRequestHandler(NPT_HttpRequestHandler* handler, const char* path, bool includeChildren,
                                             bool transferOwnership, bool ignoreCase)
{
    if (!handler || !path)
        return NPT_ERROR_INVALID_PARAMETERS;
    std::lock_guard guard(lock_);
    Entry entry {handler, nullptr, path, includeChildren, ignoreCase};
    // The plain pointer is used for dispatch in both cases; the owning one is set only on
    // transfer. Without transfer the caller must keep the handler alive while the server can call
    // it.
    if (transferOwnership)
        entry.owned.reset(handler);
    // Added at the end, because the position decides which of several matching entries wins.
    handlers_.push_back(std::move(entry));
    return NPT_SUCCESS;
}

NPT_HttpRequestHandler* PLT_HttpServer::FindRequestHandler(const NPT_HttpRequest& request)
{
    const NPT_String& path = request.GetUrl().GetPath();
    std::shared_lock guard(lock_);
    for (const Entry& e : handlers_) {
        // With includeChildren the entry's path is compared as a plain text prefix: "/a/" takes
        // "/a/b" but not "/a", and "/" takes every path that begins with a slash. Without it the
        // whole path must be equal.
        const bool matches = e.includeChildren
            ? (e.ignoreCase ? NPT_StartsWithNoCase(path, e.path) : path.compare(0, e.path.size(), e.path) == 0)
            : (e.ignoreCase ? NPT_EqualsNoCase(path, e.path) : path == e.path);
        if (matches)
            return e.handler;
    }
    return nullptr;
}

void PLT_HttpServer::SetHandlerServerHeader(const char* text)
{
    std::lock_guard guard(lock_);
    handlerServer_ = text ? text : "";
}

NPT_Result PLT_HttpServer::ProcessHttpRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                              std::unique_ptr<NPT_HttpResponse>& response, bool& headersOnly)
{
    NPT_HttpRequestHandler* handler = FindRequestHandler(request);
    if (!handler) {
        response = std::make_unique<NPT_HttpResponse>(404, "Not Found", NPT_HTTP_PROTOCOL_1_1);
        return NPT_SUCCESS;
    }
    // Starts as a 200, so a handler sets a status only when it answers something else.
    response = std::make_unique<NPT_HttpResponse>(200, "OK", NPT_HTTP_PROTOCOL_1_1);
    NPT_String server;
    {
        // Copied under the lock, so that it is free again before the handler runs.
        std::shared_lock guard(lock_);
        server = handlerServer_;
    }
    if (!server.empty())
        response->GetHeaders().SetHeader("Server", server.c_str());
    // An empty entity is in place first, so a handler can reach one through GetEntity before it
    // sets a body.
    response->SetEntity(new NPT_HttpEntity());
    handler->SetupResponse(request, context, *response);
    // Decided after the handler has run, so HEAD is prepared just as GET is.
    headersOnly = request.GetMethod() == "HEAD";
    return NPT_SUCCESS;
}

NPT_LargeSize PLT_HttpServer::GetMaxRequestBodySize(const NPT_HttpRequest& request)
{
    NPT_HttpRequestHandler* handler = FindRequestHandler(request);
    // A handler's limit of 0 means that it has none of its own and the default applies.
    if (handler && handler->GetMaxRequestBodySize() != 0)
        return handler->GetMaxRequestBodySize();
    return NPT_HTTP_DEFAULT_MAX_BODY_SIZE;
}

NPT_HttpTaskClass PLT_HttpServer::GetTaskClass(const NPT_HttpRequest& request)
{
    NPT_HttpRequestHandler* handler = FindRequestHandler(request);
    // A path without a handler counts as media, so requests that end in a 404 do not use up the
    // tasks kept for control.
    return handler ? handler->GetTaskClass() : NPT_HttpTaskClass::Media;
}
