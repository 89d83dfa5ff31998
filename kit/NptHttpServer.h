#pragma once

#include "kit/NptHttp.h"

#include <functional>
#include <memory>

// The receiver of every request an HTTP server reads.
class PLT_HttpServerListener {
public:
    virtual ~PLT_HttpServerListener() = default;

    // Called on one of the server's threads for every complete request (a
    // network thread, or a task thread for a request that waited in line).
    // Leaves the answer in response (a null response is answered 500) and
    // sets headersOnly when the body must not be sent (a HEAD request never
    // gets one anyway). Exceptions are caught and answered 500.
    virtual NPT_Result ProcessHttpRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                          std::unique_ptr<NPT_HttpResponse>& response, bool& headersOnly) = 0;

    // The largest body the server reads for this request (it has a head but
    // no body yet); bigger bodies are answered 413 and the connection closed.
    // Runs on one of the server's network threads: it must not block.
    virtual NPT_LargeSize GetMaxRequestBodySize(const NPT_HttpRequest& request);

    // Called once the head of a request that announces a body is complete,
    // before any of the body is read; on a network thread, so it must not
    // block. A response left in refusal is sent at once and the connection
    // closed after it: the body is never read. Otherwise hold, when set, is
    // kept until the request has been processed or its connection closes (a
    // listener can account for the bodies being read with it).
    virtual void ScreenRequestHead(const NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                   std::unique_ptr<NPT_HttpResponse>& refusal, std::shared_ptr<void>& hold);

    // The task limit a complete request counts against; asked only by a
    // server whose config gives control requests their own limit
    // (maxControlTasks), once per request before it is processed or waits for
    // a task. Runs on one of the server's threads and must not block.
    // Default: Media. Exceptions are caught and count as Media.
    virtual NPT_HttpTaskClass GetTaskClass(const NPT_HttpRequest& request);
};

// How an HTTP server runs. Every time-out is in milliseconds.
struct NPT_HttpServerConfig {
    NPT_IpAddress address = NPT_IpAddress::Any;
    // 0 takes any free port (tests).
    uint16_t port = 0;
    // When port cannot be bound, try up to 100 random ports in 50000..64999.
    bool portFallback = false;
    // Requests processed at once; more wait in arrival order, never refused.
    // 0 means no limit. With maxControlTasks, this limits the media requests.
    NPT_Cardinal maxTasks = 20;
    // When not 0, the listener sorts requests into control and media
    // (GetTaskClass), and control requests are processed up to this many at
    // once whatever the media requests do: each class waits in its own line,
    // in arrival order, for a task of its own class. 0: requests are not
    // sorted, and maxTasks holds for all of them.
    NPT_Cardinal maxControlTasks = 0;
    // Requests of each class with a task limit that a wait for something
    // slow may hold (KT::callDetached: a disk spinning up, a share that
    // stopped answering) beside the class's tasks: such a request leaves
    // its class's count of tasks once it is held, so the next request in
    // line starts, and runs on as one of these until it ends. Past them a
    // wait that would hold its request ends at once. The server's threads
    // grow by as many.
    NPT_Cardinal maxHeldTasks = 32;
    // Threads that wait for the connections' bytes, each with its own share
    // of them; 0 means one per processor, at most 4.
    NPT_Cardinal networkThreads = 0;
    // Open connections; a new one beyond this closes the one that has waited
    // longest for a complete request (the slowest head, or the longest idle).
    NPT_Cardinal maxConnections = 256;
    // A head longer than this is answered 431.
    size_t maxHeadBytes = 16384;
    // From the first byte of a head to its end.
    int headTimeoutMs = 10000;
    // A connection without a request in progress.
    int idleTimeoutMs = 15000;
    // A request body that stops arriving.
    int bodyStallTimeoutMs = 10000;
    // A whole request body, from the end of its head, however it trickles;
    // 0: no limit.
    int bodyTimeoutMs = 0;
    // A client that stops taking a response held in memory (SOAP answers,
    // descriptions, pages) ...
    int outputStallTimeoutMs = 60000;
    // ... or of a response body read from a stream is closed after this
    // long ...
    int streamOutputStallTimeoutMs = 60000;
    // ... unless the answer lets its client pause (a paused player stops
    // reading, NPT_HttpResponse::SetClientMayPause) and there is room for one
    // more paused answer: then the connection waits in its set, holding no
    // task, until this long has passed since the client last took bytes.
    int pausedOutputTimeoutMs = 30 * 60 * 1000;
    // Paused answers kept at once, in all and per client address (0: none);
    // beyond them the stall time above closes the connection as for any
    // answer, so clients that never read cannot hold connections for long.
    NPT_Cardinal maxPausedOutputs = 32;
    NPT_Cardinal maxPausedOutputsPerAddress = 4;
};

// An HTTP/1.1 server. A few network threads share the connections, each
// keeping its idle connections, unfinished heads and request bodies (up to the
// cap the listener gives) in its own epoll set, and answering the complete
// requests it reads itself: a request crosses no thread. A network thread
// that has been answering one request for a millisecond hands its set to
// another thread and finishes that answer as a task, so a handler that blocks
// or streams holds up no other connection. At most maxTasks requests are
// processed at once; further complete requests wait in arrival order for a
// task (with maxControlTasks, control and media requests each have their own
// limit and line). An answer whose client stops taking bytes holds no task: its
// connection waits in its set until the socket has room again, and then
// goes on as a task (a client that takes nothing for the stall time is
// closed, or, when its answer lets it pause, kept within a cap of paused
// answers for the longer pause time). Keep-alive, pipelining and HTTP/1.0 clients are served; every
// response after which the server closes the connection says
// "Connection: close". A handler runs as its request's KT::requestContext:
// the waits below it watch its connection, and a request of a class with a
// task limit that such a wait holds (KT::callDetached) leaves its class's
// count of tasks for one of the class's maxHeldTasks held places.
class NPT_HttpServer {
public:
    NPT_HttpServer(PLT_HttpServerListener& listener, const NPT_HttpServerConfig& config);
    virtual ~NPT_HttpServer();
    NPT_HttpServer(const NPT_HttpServer&) = delete;
    NPT_HttpServer& operator=(const NPT_HttpServer&) = delete;

    // Binds the listening socket: the configured port, then (with
    // portFallback) random ports. NPT_ERROR_BIND_FAILED when none can be bound.
    // Doing it again after success changes nothing.
    NPT_Result Bind();
    // Binds (when not bound yet) and starts serving.
    NPT_Result StartServing();
    // Closes the listening socket at once (StopAccepting) and ends the waits
    // of the requests being answered (KT::callDetached), so that they answer
    // now as when what they waited for did not answer in time; closes the
    // connections no request holds; gives the requests being answered up to
    // a second to send their answers (a stream is cut), then shuts down every
    // connection left, so that no client stays connected to a process that
    // cannot end; and waits for running tasks. Doing it again does nothing.
    void StopServing();
    // Closes the listening socket now, without waiting for anything, so that
    // another server (a new process) can bind the port while the requests
    // already accepted are still answered; no connection is accepted any
    // more. StopServing is still needed to end the rest.
    void StopAccepting();
    // The bound port, 0 before Bind.
    uint16_t GetBoundPort() const;
    bool IsServing() const;

    // Settings; change them only before Bind.
    NPT_HttpServerConfig& Config();
    // Calls hook at the start of each turn of the thread that watches the
    // network threads (it may throw, as a failing turn would). Set it before
    // serving starts. For tests.
    void SetWatchRoundHookForTesting(std::function<void()> hook);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
