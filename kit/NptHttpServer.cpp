#include "kit/NptHttpServer.h"

#include "kit/internal/HttpParser.h"
#include "platform/EventFd.h"
#include "platform/NetSockets.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

using Clock = std::chrono::steady_clock;
using kit::internal::RequestReader;

NPT_LargeSize PLT_HttpServerListener::GetMaxRequestBodySize(const NPT_HttpRequest&)
{
    return NPT_HTTP_DEFAULT_MAX_BODY_SIZE;
}

namespace {

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr uint32_t kConnectionEvents = platform::Poller::kReadable | platform::Poller::kOneShot;
// Random ports tried when the configured one is taken.
constexpr int kFallbackTries = 100;
constexpr uint16_t kFallbackFirst = 50000;
constexpr uint16_t kFallbackLast = 64999;
// How often the network thread looks for connections that ran out of time.
constexpr int kSweepMs = 200;
// Bytes a response body is read and sent in.
constexpr size_t kBodyChunk = 65536;

const char* ReasonFor(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 413:
        return "Request Entity Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Error";
    }
}

struct Connection {
    enum class Where { Reactor, Queued, Task };

    uint64_t id = 0;
    platform::UniqueFd fd;
    NPT_SocketAddress local;
    NPT_SocketAddress remote;
    std::string input;
    RequestReader reader;
    std::unique_ptr<NPT_HttpRequest> request;
    Where where = Where::Reactor;
    Clock::time_point deadline;
    Clock::time_point lastActive;
    bool headStarted = false;
};

bool HasToken(const NPT_String* value, std::string_view token)
{
    if (!value)
        return false;
    std::string_view rest = *value;
    for (;;) {
        const size_t comma = rest.find(',');
        if (NPT_EqualsNoCase(NPT_TrimBlanks(rest.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        rest.remove_prefix(comma + 1);
    }
}

} // namespace

struct NPT_HttpServer::Impl {
    Impl(NPT_HttpServer& owner, PLT_HttpServerListener& listener, const NPT_HttpServerConfig& config)
        : owner(owner), listener(listener), config(config)
    {
    }

    NPT_HttpServer& owner;
    PLT_HttpServerListener& listener;
    NPT_HttpServerConfig config;

    platform::UniqueFd listenFd;
    uint16_t boundPort = 0;
    std::optional<platform::Poller> poller;
    platform::EventFd wake;      // the network thread looks at its queue or stops
    platform::EventFd stopEvent; // every task's socket wait ends
    std::thread reactor;
    std::atomic<bool> serving {false};
    std::atomic<bool> stopping {false};

    std::mutex lock;
    std::condition_variable taskReady;
    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    std::deque<uint64_t> readyQueue;   // complete requests waiting for a task
    std::deque<uint64_t> handBack;     // connections returned with bytes already read
    std::vector<std::thread> workers;
    size_t activeTasks = 0;
    size_t waitingWorkers = 0;
    uint64_t nextId = 2;

    // --- network thread ---------------------------------------------------
    void ReactorLoop();
    void AcceptAll();
    void AddConnection(platform::AcceptedSocket&& socket);
    bool EvictOne();
    void OnReadable(uint64_t id, uint32_t events);
    // Works on the connection's bytes; false when the connection was closed.
    bool ProcessInput(Connection& c);
    void Rearm(Connection& c);
    void Sweep();
    void CloseLocked(uint64_t id);
    void FailConnection(Connection& c, int status);
    void Dispatch(Connection& c);

    // --- tasks --------------------------------------------------------------
    void WorkerLoop();
    void StartWorkerLocked();
    // Processes the request of c and sends the answer; returns the response,
    // which is released only after the task gave up its slot.
    std::unique_ptr<NPT_HttpResponse> RunRequest(Connection& c, bool& keepAlive);
    bool SendAll(int fd, const char* data, size_t length, int stallMs);
    bool SendBody(Connection& c, NPT_HttpResponse& response, NPT_InputStream& stream, bool chunked, int64_t length,
                  int stallMs);
    void FinishConnection(Connection& c, bool keepAlive);

    NPT_Result Bind();
};

NPT_HttpServer::NPT_HttpServer(PLT_HttpServerListener& listener, const NPT_HttpServerConfig& config)
    : impl_(std::make_unique<Impl>(*this, listener, config))
{
}

NPT_HttpServer::~NPT_HttpServer()
{
    StopServing();
}

NPT_HttpServerConfig& NPT_HttpServer::Config()
{
    return impl_->config;
}

uint16_t NPT_HttpServer::GetBoundPort() const
{
    return impl_->boundPort;
}

bool NPT_HttpServer::IsServing() const
{
    return impl_->serving;
}

NPT_Result NPT_HttpServer::Bind()
{
    return impl_->Bind();
}

NPT_Result NPT_HttpServer::Impl::Bind()
{
    if (listenFd)
        return NPT_SUCCESS;
    int error = 0;
    platform::UniqueFd fd = platform::ListenTcp(config.address.AsLong(), config.port, 128, error);
    if (!fd && config.portFallback && config.port != 0) {
        std::mt19937 random(std::random_device {}());
        std::uniform_int_distribution<int> pick(kFallbackFirst, kFallbackLast);
        for (int i = 0; i < kFallbackTries && !fd; ++i)
            fd = platform::ListenTcp(config.address.AsLong(), static_cast<uint16_t>(pick(random)), 128, error);
    }
    if (!fd)
        return NPT_ERROR_BIND_FAILED;
    boundPort = platform::SocketLocalPort(fd.Get());
    listenFd = std::move(fd);
    return NPT_SUCCESS;
}

NPT_Result NPT_HttpServer::StartServing()
{
    Impl& s = *impl_;
    if (s.serving)
        return NPT_SUCCESS;
    const NPT_Result bound = s.Bind();
    if (bound != NPT_SUCCESS)
        return bound;
    if ((!s.wake.IsValid() && !platform::EventFd::Create(s.wake))
        || (!s.stopEvent.IsValid() && !platform::EventFd::Create(s.stopEvent)))
        return NPT_FAILURE;
    try {
        s.poller.emplace();
    } catch (...) {
        return NPT_FAILURE;
    }
    if (!s.poller->Add(s.listenFd.Get(), platform::Poller::kReadable, kListenKey)
        || !s.poller->Add(s.wake.Fd(), platform::Poller::kReadable, kWakeKey))
        return NPT_FAILURE;
    s.stopping = false;
    s.stopEvent.Reset();
    s.wake.Reset();
    if (!platform::StartThread(s.reactor, [&s] {
            platform::SetCurrentThreadName("http-listen");
            s.ReactorLoop();
        }))
        return NPT_FAILURE;
    s.serving = true;
    return NPT_SUCCESS;
}

void NPT_HttpServer::StopServing()
{
    Impl& s = *impl_;
    if (!s.serving)
        return;
    s.stopping = true;
    s.stopEvent.Signal();
    s.wake.Signal();
    if (s.reactor.joinable())
        s.reactor.join();
    {
        std::lock_guard guard(s.lock);
        s.taskReady.notify_all();
    }
    for (std::thread& w : s.workers) {
        if (w.joinable())
            w.join();
    }
    std::lock_guard guard(s.lock);
    s.workers.clear();
    s.connections.clear();
    s.readyQueue.clear();
    s.handBack.clear();
    s.activeTasks = 0;
    s.waitingWorkers = 0;
    s.listenFd.Reset();
    s.poller.reset();
    s.serving = false;
}

void NPT_HttpServer::Impl::ReactorLoop()
{
    std::vector<platform::Poller::Event> events;
    Clock::time_point nextSweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
    while (!stopping) {
        const auto untilSweep = std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - Clock::now()).count();
        poller->Wait(events, static_cast<int>(std::max<long long>(0, untilSweep)));
        for (const platform::Poller::Event& e : events) {
            if (stopping)
                break;
            if (e.key == kListenKey) {
                AcceptAll();
            } else if (e.key == kWakeKey) {
                wake.Reset();
                std::deque<uint64_t> returned;
                {
                    std::lock_guard guard(lock);
                    returned.swap(handBack);
                }
                for (uint64_t id : returned)
                    OnReadable(id, 0);
            } else {
                OnReadable(e.key, e.events);
            }
        }
        if (Clock::now() >= nextSweep) {
            Sweep();
            nextSweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
        }
    }
    // Connections waiting in the network thread or in the queue go now;
    // those in a task are closed by their task.
    std::lock_guard guard(lock);
    for (auto i = connections.begin(); i != connections.end();) {
        if (i->second->where != Connection::Where::Task)
            i = connections.erase(i);
        else
            ++i;
    }
    readyQueue.clear();
    listenFd.Reset();
}

void NPT_HttpServer::Impl::AcceptAll()
{
    for (int i = 0; i < 64; ++i) {
        platform::AcceptedSocket socket;
        int error = 0;
        if (!platform::AcceptTcp(listenFd.Get(), socket, error))
            return;
        AddConnection(std::move(socket));
    }
}

void NPT_HttpServer::Impl::AddConnection(platform::AcceptedSocket&& socket)
{
    auto c = std::make_unique<Connection>();
    c->fd = std::move(socket.fd);
    c->local = NPT_SocketAddress(NPT_IpAddress(socket.localAddress), socket.localPort);
    c->remote = NPT_SocketAddress(NPT_IpAddress(socket.remoteAddress), socket.remotePort);
    c->reader = RequestReader(config.maxHeadBytes);
    c->lastActive = Clock::now();
    c->deadline = c->lastActive + std::chrono::milliseconds(config.idleTimeoutMs);
    {
        std::lock_guard guard(lock);
        if (config.maxConnections != 0 && connections.size() >= config.maxConnections && !EvictOne())
            return; // every connection is busy: this one is closed unserved
        c->id = nextId++;
        Connection& ref = *c;
        connections.emplace(c->id, std::move(c));
        if (!poller->Add(ref.fd.Get(), kConnectionEvents, ref.id))
            connections.erase(ref.id);
    }
}

bool NPT_HttpServer::Impl::EvictOne()
{
    // The oldest connection that waits for its next request goes first, then
    // the one whose head has been arriving for longest.
    Connection* victim = nullptr;
    for (auto& [id, c] : connections) {
        if (c->where != Connection::Where::Reactor)
            continue;
        if (!victim || (victim->headStarted && !c->headStarted)
            || (victim->headStarted == c->headStarted && c->lastActive < victim->lastActive))
            victim = c.get();
    }
    if (!victim)
        return false;
    poller->Remove(victim->fd.Get());
    connections.erase(victim->id);
    return true;
}

void NPT_HttpServer::Impl::CloseLocked(uint64_t id)
{
    auto i = connections.find(id);
    if (i == connections.end())
        return;
    if (poller)
        poller->Remove(i->second->fd.Get());
    connections.erase(i);
}

void NPT_HttpServer::Impl::OnReadable(uint64_t id, uint32_t events)
{
    Connection* c;
    {
        std::lock_guard guard(lock);
        auto i = connections.find(id);
        if (i == connections.end() || i->second->where != Connection::Where::Reactor)
            return;
        c = i->second.get();
    }
    // Read what is there (bounded per round, so one fast client cannot keep
    // the network thread from the others).
    bool closed = false;
    char buffer[16384];
    for (size_t round = 0; round < 8; ++round) {
        const long n = platform::ReceiveSome(c->fd.Get(), buffer, sizeof buffer);
        if (n > 0) {
            c->input.append(buffer, static_cast<size_t>(n));
            c->lastActive = Clock::now();
            if (static_cast<size_t>(n) < sizeof buffer)
                break;
            continue;
        }
        if (n == platform::kSocketWouldBlock)
            break;
        closed = true; // the client left (0) or the connection broke
        break;
    }
    if (closed && (c->input.empty() || !c->reader.Started())) {
        std::lock_guard guard(lock);
        CloseLocked(id);
        return;
    }
    if (!ProcessInput(*c))
        return;
    if (closed) {
        // A request was cut off by the client's close.
        std::lock_guard guard(lock);
        if (c->where == Connection::Where::Reactor)
            CloseLocked(id);
    }
    (void)events;
}

bool NPT_HttpServer::Impl::ProcessInput(Connection& c)
{
    for (;;) {
        const RequestReader::Progress p = c.reader.Feed(c.input);
        switch (p) {
        case RequestReader::Progress::NeedMore: {
            const auto now = Clock::now();
            if (c.reader.Started() && !c.headStarted) {
                c.headStarted = true;
                c.deadline = now + std::chrono::milliseconds(config.headTimeoutMs);
            }
            if (c.request) // reading a body: stall time counts from the last bytes
                c.deadline = now + std::chrono::milliseconds(config.bodyStallTimeoutMs);
            Rearm(c);
            return true;
        }
        case RequestReader::Progress::HeadComplete: {
            const kit::internal::ParsedHead& head = c.reader.head();
            NPT_HttpUrl url(head.target.c_str());
            if (head.target == "*") {
                url = NPT_HttpUrl();
                url.SetPath("*");
            }
            // A NUL in the decoded path would cut every text made from it.
            if (!url.IsValid() || url.GetDecodedPath().find('\0') != std::string::npos) {
                FailConnection(c, 400);
                return false;
            }
            if (!url.GetScheme().empty()) // absolute form: keep the path and query
                url = NPT_HttpUrl(NPT_String(url.ToRequestString()).c_str());
            c.request = std::make_unique<NPT_HttpRequest>(url, head.method.c_str(), head.protocol.c_str());
            for (const auto& h : head.headers)
                c.request->GetHeaders().AddHeader(h.first.c_str(), h.second.c_str());
            NPT_LargeSize cap = NPT_HTTP_DEFAULT_MAX_BODY_SIZE;
            try {
                cap = listener.GetMaxRequestBodySize(*c.request);
            } catch (...) {
            }
            const RequestReader::Progress b = c.reader.BeginBody(cap);
            if (b == RequestReader::Progress::Failed) {
                FailConnection(c, c.reader.errorStatus());
                return false;
            }
            if (b == RequestReader::Progress::NeedMore && c.reader.expectsContinue() && c.input.empty()) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                platform::SendSome(c.fd.Get(), kContinue, sizeof kContinue - 1);
            }
            c.deadline = Clock::now() + std::chrono::milliseconds(config.bodyStallTimeoutMs);
            if (b == RequestReader::Progress::Complete) {
                Dispatch(c);
                return false;
            }
            continue;
        }
        case RequestReader::Progress::Complete: {
            Dispatch(c);
            return false;
        }
        case RequestReader::Progress::Failed:
            FailConnection(c, c.reader.errorStatus());
            return false;
        }
    }
}

void NPT_HttpServer::Impl::Rearm(Connection& c)
{
    if (!poller->Modify(c.fd.Get(), kConnectionEvents, c.id)) {
        std::lock_guard guard(lock);
        CloseLocked(c.id);
    }
}

void NPT_HttpServer::Impl::FailConnection(Connection& c, int status)
{
    // Best effort: the answer is small and the connection closes after it.
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonFor(status) + "\r\nServer: "
        + NPT_HttpDefaults::GetServerHeader() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    platform::SendSome(c.fd.Get(), text.data(), text.size());
    std::lock_guard guard(lock);
    CloseLocked(c.id);
}

void NPT_HttpServer::Impl::Sweep()
{
    const auto now = Clock::now();
    std::vector<uint64_t> expired;
    {
        std::lock_guard guard(lock);
        for (auto& [id, c] : connections) {
            if (c->where == Connection::Where::Reactor && now >= c->deadline)
                expired.push_back(id);
        }
    }
    for (uint64_t id : expired) {
        std::lock_guard guard(lock);
        auto i = connections.find(id);
        if (i == connections.end() || i->second->where != Connection::Where::Reactor)
            continue;
        Connection& c = *i->second;
        if (c.headStarted) {
            static const char kTimeout[] = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            platform::SendSome(c.fd.Get(), kTimeout, sizeof kTimeout - 1);
        }
        CloseLocked(id);
    }
}

void NPT_HttpServer::Impl::Dispatch(Connection& c)
{
    std::lock_guard guard(lock);
    c.where = Connection::Where::Queued;
    readyQueue.push_back(c.id);
    const bool slotFree = config.maxTasks == 0 || activeTasks < config.maxTasks;
    if (slotFree && waitingWorkers == 0)
        StartWorkerLocked();
    taskReady.notify_one();
}

void NPT_HttpServer::Impl::StartWorkerLocked()
{
    // Beyond the task limit a few more threads may exist: a task that gave up
    // its slot may still be releasing its response stream.
    const size_t limit = config.maxTasks == 0 ? std::max<size_t>(config.maxConnections, 64) : config.maxTasks * 2 + 2;
    if (workers.size() >= limit)
        return;
    std::thread t;
    if (platform::StartThread(t, [this] {
            platform::SetCurrentThreadName("http-task");
            WorkerLoop();
        }))
        workers.push_back(std::move(t));
}

void NPT_HttpServer::Impl::WorkerLoop()
{
    std::unique_lock guard(lock);
    for (;;) {
        ++waitingWorkers;
        taskReady.wait(guard, [&] {
            return stopping || (!readyQueue.empty() && (config.maxTasks == 0 || activeTasks < config.maxTasks));
        });
        --waitingWorkers;
        if (stopping)
            return;
        const uint64_t id = readyQueue.front();
        readyQueue.pop_front();
        auto i = connections.find(id);
        if (i == connections.end())
            continue;
        Connection& c = *i->second;
        c.where = Connection::Where::Task;
        ++activeTasks;
        // Another waiting request may be startable by another worker.
        if (!readyQueue.empty() && waitingWorkers == 0
            && (config.maxTasks == 0 || activeTasks < config.maxTasks))
            StartWorkerLocked();
        guard.unlock();

        bool keepAlive = false;
        std::unique_ptr<NPT_HttpResponse> response = RunRequest(c, keepAlive);
        FinishConnection(c, keepAlive);

        guard.lock();
        --activeTasks;
        taskReady.notify_one();
        if (response) {
            // The response (and a stream it holds) goes after the slot is free:
            // a stream's producer may take its time to stop.
            guard.unlock();
            response.reset();
            guard.lock();
        }
    }
}

void NPT_HttpServer::Impl::FinishConnection(Connection& c, bool keepAlive)
{
    const uint64_t id = c.id;
    if (!keepAlive || stopping) {
        std::lock_guard guard(lock);
        CloseLocked(id);
        return;
    }
    c.request.reset();
    c.reader.Reset();
    c.headStarted = false;
    c.lastActive = Clock::now();
    c.deadline = c.lastActive + std::chrono::milliseconds(config.idleTimeoutMs);
    std::lock_guard guard(lock);
    c.where = Connection::Where::Reactor;
    if (!c.input.empty()) {
        // The next request is already here (pipelined): the network thread
        // takes it up without waiting for more bytes.
        handBack.push_back(id);
        wake.Signal();
    } else if (!poller->Modify(c.fd.Get(), kConnectionEvents, id)) {
        CloseLocked(id);
    }
}

bool NPT_HttpServer::Impl::SendAll(int fd, const char* data, size_t length, int stallMs)
{
    while (length > 0) {
        const long n = platform::SendSome(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n != platform::kSocketWouldBlock)
            return false;
        if (platform::WaitSocket(fd, platform::kWaitWritable, stopEvent.Fd(), stallMs) != platform::WaitResult::Ready)
            return false;
    }
    return true;
}

bool NPT_HttpServer::Impl::SendBody(Connection& c, NPT_HttpResponse&, NPT_InputStream& stream, bool chunked,
                                    int64_t length, int stallMs)
{
    std::vector<char> buffer(kBodyChunk + 32);
    int64_t sent = 0;
    for (;;) {
        if (length >= 0 && sent >= length)
            break;
        // A client that has gone frees its task before the stream is asked
        // for more (a stream may take seconds to give its next bytes).
        if (stopping || platform::SocketHungUp(c.fd.Get()))
            return false;
        size_t want = kBodyChunk;
        if (length >= 0)
            want = static_cast<size_t>(std::min<int64_t>(want, length - sent));
        NPT_Size got = 0;
        const size_t offset = chunked ? 16 : 0;
        NPT_Result r;
        try {
            r = stream.Read(buffer.data() + offset, static_cast<NPT_Size>(want), &got);
        } catch (...) {
            r = NPT_ERROR_READ_FAILED;
        }
        if (r == NPT_ERROR_EOS && length < 0)
            break;
        if (r != NPT_SUCCESS)
            return false; // ended before the announced length, or failed: the client must see a cut
        if (got == 0)
            continue;
        got = static_cast<NPT_Size>(std::min<size_t>(got, want));
        if (chunked) {
            char head[16];
            const int n = std::snprintf(head, sizeof head, "%X\r\n", got);
            std::memcpy(buffer.data() + offset - n, head, static_cast<size_t>(n));
            std::memcpy(buffer.data() + offset + got, "\r\n", 2);
            if (!SendAll(c.fd.Get(), buffer.data() + offset - n, static_cast<size_t>(n) + got + 2, stallMs))
                return false;
        } else if (!SendAll(c.fd.Get(), buffer.data(), got, stallMs)) {
            return false;
        }
        sent += got;
    }
    if (chunked)
        return SendAll(c.fd.Get(), "0\r\n\r\n", 5, stallMs);
    return true;
}

std::unique_ptr<NPT_HttpResponse> NPT_HttpServer::Impl::RunRequest(Connection& c, bool& keepAlive)
{
    NPT_HttpRequest& request = *c.request;
    std::string& body = c.reader.body();
    if (!body.empty() || c.reader.head().Find("Content-Length") || c.reader.head().Find("Transfer-Encoding")) {
        auto* entity = new NPT_HttpEntity();
        entity->SetInputStream(std::make_shared<NPT_MemoryStream>(std::move(body)), true);
        if (const NPT_String* type = request.GetHeaders().GetHeaderValue("Content-Type"))
            entity->SetContentType(type->c_str());
        request.SetEntity(entity);
    }
    NPT_HttpRequestContext context(c.local, c.remote);
    std::unique_ptr<NPT_HttpResponse> response;
    bool headersOnly = false;
    try {
        listener.ProcessHttpRequest(request, context, response, headersOnly);
    } catch (...) {
        response.reset();
    }
    if (!response)
        response = std::make_unique<NPT_HttpResponse>(500, "Internal Server Error");
    if (request.GetMethod() == "HEAD")
        headersOnly = true;

    const bool http11 = request.GetProtocol() == NPT_HTTP_PROTOCOL_1_1;
    const NPT_String* requestConnection = request.GetHeaders().GetHeaderValue("Connection");
    keepAlive = http11 ? !HasToken(requestConnection, "close") : HasToken(requestConnection, "keep-alive");
    if (HasToken(response->GetHeaders().GetHeaderValue("Connection"), "close"))
        keepAlive = false;

    NPT_HttpHeaders& headers = response->GetHeaders();
    NPT_HttpEntity* entity = response->GetEntity();
    const int status = response->GetStatusCode();
    const bool noBody = status < 200 || status == 204 || status == 304;
    NPT_InputStreamReference stream = entity ? entity->GetInputStream() : nullptr;
    bool chunked = false;
    int64_t length = 0;
    if (entity && !noBody) {
        if (entity->ContentLengthIsKnown()) {
            length = static_cast<int64_t>(entity->GetContentLength());
        } else if (http11) {
            chunked = !headersOnly;
            length = -1;
        } else {
            length = -1;
            keepAlive = false; // the end of the connection ends the body
        }
        if (!entity->GetContentType().empty() && !headers.GetHeader("Content-Type"))
            headers.SetHeader("Content-Type", entity->GetContentType().c_str());
    }
    if (stopping)
        keepAlive = false;

    std::string head;
    head.reserve(512);
    head += response->GetProtocol();
    head += ' ';
    head += std::to_string(status);
    head += ' ';
    head += response->GetReasonPhrase();
    head += "\r\n";
    bool hasServer = false;
    for (const NPT_HttpHeader& h : headers.GetHeaders()) {
        if (NPT_EqualsNoCase(h.GetName(), "Content-Length") || NPT_EqualsNoCase(h.GetName(), "Transfer-Encoding")
            || NPT_EqualsNoCase(h.GetName(), "Connection"))
            continue;
        hasServer = hasServer || NPT_EqualsNoCase(h.GetName(), "Server");
        head += h.GetName();
        head += ": ";
        head += h.GetValue();
        head += "\r\n";
    }
    if (!hasServer) {
        head += "Server: ";
        head += NPT_HttpDefaults::GetServerHeader();
        head += "\r\n";
    }
    if (!noBody) {
        if (length >= 0) {
            head += "Content-Length: ";
            head += std::to_string(length);
            head += "\r\n";
        } else if (chunked || (headersOnly && http11)) {
            head += "Transfer-Encoding: chunked\r\n";
        }
    }
    if (!keepAlive)
        head += "Connection: close\r\n";
    else if (response->GetProtocol() != NPT_HTTP_PROTOCOL_1_1)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";

    int stallMs = config.outputStallTimeoutMs;
    auto* memory = dynamic_cast<NPT_MemoryStream*>(stream.get());
    if (response->GetOutputStallTimeout() != 0)
        stallMs = static_cast<int>(response->GetOutputStallTimeout() * 1000);
    else if (stream && !memory)
        stallMs = config.streamOutputStallTimeoutMs;

    bool sentAll;
    const bool sendBody = !headersOnly && !noBody && stream && length != 0;
    if (sendBody && memory && !chunked) {
        // A body held in memory goes out with its head in one write.
        NPT_Position position = 0;
        memory->Tell(position);
        const std::string& bytes = memory->GetBytes();
        const size_t available = bytes.size() - std::min<size_t>(bytes.size(), static_cast<size_t>(position));
        if (available < static_cast<size_t>(length)) {
            sentAll = false; // the entity announces more than the memory holds
        } else {
            head.append(bytes, static_cast<size_t>(position), static_cast<size_t>(length));
            sentAll = SendAll(c.fd.Get(), head.data(), head.size(), stallMs);
        }
    } else {
        sentAll = SendAll(c.fd.Get(), head.data(), head.size(), stallMs);
        if (sentAll && sendBody)
            sentAll = SendBody(c, *response, *stream, chunked, length, stallMs);
        else if (sentAll && !headersOnly && !noBody && !stream && length > 0)
            sentAll = false; // a length without a body: nothing can honour it
    }
    if (!sentAll) {
        keepAlive = false;
        return response;
    }
    if (auto callback = response->TakeAfterSent()) {
        try {
            callback();
        } catch (...) {
        }
    }
    return response;
}
