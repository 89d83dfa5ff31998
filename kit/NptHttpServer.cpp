#include "kit/NptHttpServer.h"

#include "kit/internal/HttpParser.h"
#include "platform/EventFd.h"
#include "platform/NetSockets.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <semaphore>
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
// Connections stay in the set from accept to close and report only new
// bytes (or the client's end): a connection a task has needs no change of the
// set, and one that becomes readable meanwhile is noted and looked at when the
// task gives it back.
constexpr uint32_t kConnectionEvents =
    platform::Poller::kReadable | platform::Poller::kPeerClosed | platform::Poller::kEdgeTriggered;
// Events that tell of the end of the client's side: its bytes are read to the
// end then, as no other event will come for it.
constexpr uint32_t kEndEvents = platform::Poller::kPeerClosed | platform::Poller::kHangUp;
// Random ports tried when the configured one is taken.
constexpr int kFallbackTries = 100;
constexpr uint16_t kFallbackFirst = 50000;
constexpr uint16_t kFallbackLast = 64999;
// How often the network thread looks for connections that ran out of time.
constexpr int kSweepMs = 200;
// Bytes a response body is read and sent in.
constexpr size_t kBodyChunk = 65536;
// A thread that runs out of work (the network thread without events, a task
// thread without a queued request) looks again for this long before it
// sleeps: under load the next request comes within it, and taking it without
// a wake-up spares two context switches and the wake-up's delay.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// Task threads that watch the queue at once (the others sleep).
constexpr size_t kMaxSpinningWorkers = 8;
// A watching task thread lets other threads of its processor run this often
// (in pauses of the processor): on a busy machine it must not hold the
// processor that the network thread or a client needs.
constexpr unsigned kSpinYieldEvery = 16;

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

// A lock for sections of a few hundred instructions that the network thread
// and the tasks take for every request: a waiter first retries for a moment
// (the holder is about to let go) before it sleeps, as a sleep and a wake-up
// cost far more than the section.
class BriefLock {
public:
    void lock()
    {
        for (unsigned i = 1; i <= 100; ++i) {
            if (mutex_.try_lock())
                return;
            platform::SpinPause(i, 0);
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Sends a short answer on a connection that closes after it; what the client
// does not take at once is dropped.
void SendBestEffort(int fd, std::string_view text)
{
    size_t sent = 0;
    (void)platform::SendSome(fd, text.data(), text.size(), sent);
}

struct Connection {
    // Who has the connection: the network thread (idle, or a request on its
    // way in), the queue of complete requests, or a task.
    enum class Where { Reactor, Queued, Task };

    uint64_t id = 0;
    platform::UniqueFd fd;
    NPT_SocketAddress local;
    NPT_SocketAddress remote;
    std::string input;
    std::string output; // the head (and a small body) of the response being sent; reused
    RequestReader reader;
    NPT_HttpUrl url; // of the request being read or answered
    std::unique_ptr<NPT_HttpRequest> request;
    Where where = Where::Reactor;
    // Events that came while a task had the connection, or that the network
    // thread has not finished with: it reads the connection (again) with them.
    uint32_t pendingEvents = 0;
    // The client ended its side: the requests already read are answered,
    // then the connection closes (no event would tell of the end again).
    bool peerClosed = false;
    Clock::time_point deadline;
    Clock::time_point lastActive;
    bool headStarted = false;
};

// A task thread; it sleeps on its own semaphore, so a wake-up reaches
// exactly one thread and costs one system call.
struct Worker {
    std::binary_semaphore wake {0};
    bool signalled = false; // woken (or new) and not yet back at the queue
    std::thread thread;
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

// What reading a connection's bytes came to.
enum class InputState {
    NeedMore, // wait for more bytes
    Ready,    // a complete request waits for a task
    Closed,   // the connection was answered with an error and closed
};

} // namespace

struct NPT_HttpServer::Impl {
    Impl(PLT_HttpServerListener& listener, const NPT_HttpServerConfig& config) : listener(listener), config(config) {}

    PLT_HttpServerListener& listener;
    NPT_HttpServerConfig config;

    platform::UniqueFd listenFd;
    uint16_t boundPort = 0;
    platform::Poller poller;
    platform::EventFd wake;      // the network thread looks at handBack or stops
    platform::EventFd stopEvent; // every task's socket wait ends
    std::thread reactor;
    std::atomic<bool> serving {false};
    std::atomic<bool> stopping {false};

    BriefLock lock;
    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    std::deque<Connection*> readyQueue;   // complete requests waiting for a task, oldest first
    std::atomic<size_t> queued {0};       // readyQueue.size(), for workers watching without the lock
    std::deque<uint64_t> handBack;        // connections given back that became readable meanwhile
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Worker*> idleWorkers;     // sleeping, the most recent last
    size_t activeTasks = 0;
    size_t spinningWorkers = 0;
    size_t signalledWorkers = 0;          // woken (or new) and not yet looking at the queue
    uint64_t nextId = 2;

    // Connections the network thread stopped reading before their bytes ran
    // out (so one fast client cannot hold it): read again next round.
    std::vector<uint64_t> readAgain;

    // --- network thread ---------------------------------------------------
    void ReactorLoop();
    void AcceptAll();
    void AddConnection(platform::AcceptedSocket&& socket);
    bool EvictOne();
    // Reads and works on the connection's bytes (events: what the set
    // reported, 0 when the network thread comes back to it by itself).
    void OnReadable(uint64_t id, uint32_t events);
    void Sweep();

    // --- either side (the caller has the connection) -----------------------
    // Works on the connection's bytes.
    InputState ProcessInput(Connection& c);
    // Makes the request object of a complete head (once).
    void BuildRequest(Connection& c);
    void CloseLocked(uint64_t id);
    void Close(Connection& c);
    void FailConnection(Connection& c, int status);

    // --- tasks --------------------------------------------------------------
    bool SlotFreeLocked() const { return config.maxTasks == 0 || activeTasks < config.maxTasks; }
    void QueueLocked(Connection& c);
    // Wakes (or starts) a worker when a queued request could start and no
    // worker is awake to take it.
    void WakeWorkersLocked();
    bool StartWorkerLocked();
    Connection* TakeLocked();
    // Watches the queue until a request waits (true) or until (false).
    bool SpinForWork(Clock::time_point until);
    void WorkerLoop(Worker& self);
    // Answers the connection's request and gives the connection back (or
    // closes it). Returns the response, to be released once the slot is free.
    std::unique_ptr<NPT_HttpResponse> Serve(Connection& c);
    void GiveBack(Connection& c);
    // Processes the request of c and sends the answer; keepAlive says whether
    // the connection may carry another request.
    std::unique_ptr<NPT_HttpResponse> RunRequest(Connection& c, bool& keepAlive);
    bool SendAll(int fd, const char* data, size_t length, int stallMs);
    bool SendBody(Connection& c, NPT_InputStream& stream, bool chunked, int64_t length, int stallMs);

    NPT_Result Bind();
};

NPT_HttpServer::NPT_HttpServer(PLT_HttpServerListener& listener, const NPT_HttpServerConfig& config)
    : impl_(std::make_unique<Impl>(listener, config))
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
    platform::UniqueFd fd;
    bool bound = platform::ListenTcp(config.address.AsLong(), config.port, 128, fd);
    if (!bound && config.portFallback && config.port != 0) {
        std::mt19937 random(std::random_device {}());
        std::uniform_int_distribution<int> pick(kFallbackFirst, kFallbackLast);
        for (int i = 0; i < kFallbackTries && !bound; ++i)
            bound = platform::ListenTcp(config.address.AsLong(), static_cast<uint16_t>(pick(random)), 128, fd);
    }
    uint16_t port = 0;
    if (!bound || !platform::SocketLocalPort(fd.Get(), port))
        return NPT_ERROR_BIND_FAILED;
    boundPort = port;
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
        || (!s.stopEvent.IsValid() && !platform::EventFd::Create(s.stopEvent)) || !platform::Poller::Create(s.poller))
        return NPT_FAILURE;
    if (!s.poller.Add(s.listenFd.Get(), platform::Poller::kReadable, kListenKey)
        || !s.poller.Add(s.wake.Fd(), platform::Poller::kReadable, kWakeKey))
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
        std::lock_guard<BriefLock> guard(s.lock);
        for (Worker* w : s.idleWorkers)
            w->wake.release();
        s.idleWorkers.clear();
    }
    for (const auto& w : s.workers) {
        if (w->thread.joinable())
            w->thread.join();
    }
    std::lock_guard<BriefLock> guard(s.lock);
    s.workers.clear();
    s.idleWorkers.clear();
    s.connections.clear();
    s.readyQueue.clear();
    s.queued = 0;
    s.handBack.clear();
    s.readAgain.clear();
    s.activeTasks = 0;
    s.spinningWorkers = 0;
    s.signalledWorkers = 0;
    s.listenFd.Reset();
    s.poller = platform::Poller();
    s.serving = false;
}

void NPT_HttpServer::Impl::ReactorLoop()
{
    std::vector<platform::Poller::Event> events;
    Clock::time_point nextSweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
    std::vector<uint64_t> again;
    while (!stopping) {
        // Under load the next event usually comes within a few microseconds:
        // looking again without sleeping spares the wake-up of this thread.
        if (!poller.Wait(events, 0))
            break; // the set is unusable: stop serving rather than spin
        if (events.empty() && readAgain.empty()) {
            const auto spinUntil = Clock::now() + kSpinTime;
            while (events.empty() && !stopping && Clock::now() < spinUntil) {
                if (!poller.Wait(events, 0))
                    break;
            }
            if (events.empty()) {
                const auto untilSweep =
                    std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - Clock::now()).count();
                if (!poller.Wait(events, static_cast<int>(std::max<long long>(0, untilSweep))))
                    break;
            }
        }
        again.swap(readAgain);
        for (uint64_t id : again) {
            if (!stopping)
                OnReadable(id, 0);
        }
        again.clear();
        for (const platform::Poller::Event& e : events) {
            if (stopping)
                break;
            if (e.key == kListenKey) {
                AcceptAll();
            } else if (e.key == kWakeKey) {
                wake.Reset();
                std::deque<uint64_t> returned;
                {
                    std::lock_guard<BriefLock> guard(lock);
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
    std::lock_guard<BriefLock> guard(lock);
    for (auto i = connections.begin(); i != connections.end();) {
        if (i->second->where != Connection::Where::Task)
            i = connections.erase(i);
        else
            ++i;
    }
    readyQueue.clear();
    queued = 0;
    listenFd.Reset();
}

void NPT_HttpServer::Impl::AcceptAll()
{
    for (int i = 0; i < 64; ++i) {
        platform::AcceptedSocket socket;
        if (!platform::AcceptTcp(listenFd.Get(), socket))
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
    std::lock_guard<BriefLock> guard(lock);
    if (config.maxConnections != 0 && connections.size() >= config.maxConnections && !EvictOne())
        return; // every connection is busy: this one is closed unserved
    c->id = nextId++;
    Connection& ref = *c;
    connections.emplace(c->id, std::move(c));
    if (!poller.Add(ref.fd.Get(), kConnectionEvents, ref.id))
        connections.erase(ref.id);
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
    CloseLocked(victim->id);
    return true;
}

void NPT_HttpServer::Impl::CloseLocked(uint64_t id)
{
    auto i = connections.find(id);
    if (i == connections.end())
        return;
    poller.Remove(i->second->fd.Get());
    connections.erase(i);
}

void NPT_HttpServer::Impl::Close(Connection& c)
{
    std::lock_guard<BriefLock> guard(lock);
    CloseLocked(c.id);
}

void NPT_HttpServer::Impl::OnReadable(uint64_t id, uint32_t events)
{
    Connection* c;
    {
        std::lock_guard<BriefLock> guard(lock);
        auto i = connections.find(id);
        if (i == connections.end())
            return;
        c = i->second.get();
        if (c->where != Connection::Where::Reactor) {
            c->pendingEvents |= events | platform::Poller::kReadable;
            return;
        }
        events |= c->pendingEvents;
        c->pendingEvents = 0;
    }
    // Read what is there, bounded per round so that one fast client cannot
    // keep the network thread from the others; a connection cut short is
    // read again in the next round (no new event would come for the bytes
    // already waiting). A short read has taken every byte, unless the client
    // has ended its side: then reading goes on to the end of the stream.
    const bool ending = (events & kEndEvents) != 0;
    bool closed = false;
    bool drained = false;
    char buffer[16384];
    for (size_t round = 0; round < 8 && !drained && !closed; ++round) {
        size_t n = 0;
        switch (platform::ReceiveSome(c->fd.Get(), buffer, sizeof buffer, n)) {
        case platform::Transfer::Moved:
            c->input.append(buffer, n);
            c->lastActive = Clock::now();
            drained = n < sizeof buffer && !ending;
            break;
        case platform::Transfer::WouldBlock:
            drained = true;
            break;
        case platform::Transfer::Closed:
        case platform::Transfer::Failed:
            closed = true; // the client left or the connection broke
            break;
        }
    }
    if (closed && c->input.empty()) {
        Close(*c); // nothing left to answer
        return;
    }
    c->peerClosed = closed;
    const uint32_t unfinished = drained || closed ? 0 : events | platform::Poller::kReadable;
    switch (ProcessInput(*c)) {
    case InputState::Ready: {
        std::lock_guard<BriefLock> guard(lock);
        c->pendingEvents = unfinished; // read on when the task gives it back
        QueueLocked(*c);
        return;
    }
    case InputState::NeedMore:
        if (closed) {
            Close(*c); // a request was cut off by the client's close
        } else if (unfinished) {
            c->pendingEvents = unfinished;
            readAgain.push_back(c->id);
        }
        return;
    case InputState::Closed:
        return;
    }
}

InputState NPT_HttpServer::Impl::ProcessInput(Connection& c)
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
            return InputState::NeedMore;
        }
        case RequestReader::Progress::HeadComplete: {
            const kit::internal::ParsedHead& head = c.reader.head();
            if (head.target == "*") {
                c.url = NPT_HttpUrl();
                c.url.SetPath("*");
            } else {
                c.url = NPT_HttpUrl(head.target.c_str());
            }
            // A NUL in the decoded path would cut every text made from it; a
            // path can only carry one as "%00" (control bytes in a head are
            // refused).
            if (!c.url.IsValid() || c.url.GetPath().find("%00") != std::string::npos) {
                FailConnection(c, 400);
                return InputState::Closed;
            }
            if (!c.url.GetScheme().empty()) // absolute form: keep the path and query
                c.url = NPT_HttpUrl(NPT_String(c.url.ToRequestString()).c_str());
            // Only a request that announces a body needs its handler's cap
            // (and so its request object) before its task.
            NPT_LargeSize cap = 0;
            if (head.Find("Content-Length") || head.Find("Transfer-Encoding")) {
                BuildRequest(c);
                cap = NPT_HTTP_DEFAULT_MAX_BODY_SIZE;
                try {
                    cap = listener.GetMaxRequestBodySize(*c.request);
                } catch (...) {
                }
            }
            const RequestReader::Progress b = c.reader.BeginBody(cap);
            if (b == RequestReader::Progress::Failed) {
                FailConnection(c, c.reader.errorStatus());
                return InputState::Closed;
            }
            if (b == RequestReader::Progress::NeedMore && c.reader.expectsContinue() && c.input.empty())
                SendBestEffort(c.fd.Get(), "HTTP/1.1 100 Continue\r\n\r\n");
            c.deadline = Clock::now() + std::chrono::milliseconds(config.bodyStallTimeoutMs);
            if (b == RequestReader::Progress::Complete)
                return InputState::Ready;
            continue;
        }
        case RequestReader::Progress::Complete:
            return InputState::Ready;
        case RequestReader::Progress::Failed:
            FailConnection(c, c.reader.errorStatus());
            return InputState::Closed;
        }
    }
}

void NPT_HttpServer::Impl::BuildRequest(Connection& c)
{
    if (c.request)
        return;
    const kit::internal::ParsedHead& head = c.reader.head();
    c.request = std::make_unique<NPT_HttpRequest>(c.url, head.method.c_str(), head.protocol.c_str());
    for (const auto& h : head.headers)
        c.request->GetHeaders().AddHeader(h.first.c_str(), h.second.c_str());
}

void NPT_HttpServer::Impl::FailConnection(Connection& c, int status)
{
    // Best effort: the answer is small and the connection closes after it.
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonFor(status) + "\r\nServer: "
        + NPT_HttpDefaults::GetServerHeader() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendBestEffort(c.fd.Get(), text);
    Close(c);
}

void NPT_HttpServer::Impl::Sweep()
{
    const auto now = Clock::now();
    std::lock_guard<BriefLock> guard(lock);
    std::vector<uint64_t> expired;
    for (auto& [id, c] : connections) {
        if (c->where == Connection::Where::Reactor && now >= c->deadline) {
            if (c->headStarted)
                SendBestEffort(c->fd.Get(),
                               "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            expired.push_back(id);
        }
    }
    for (uint64_t id : expired)
        CloseLocked(id);
}

void NPT_HttpServer::Impl::QueueLocked(Connection& c)
{
    c.where = Connection::Where::Queued;
    readyQueue.push_back(&c);
    queued.store(readyQueue.size(), std::memory_order_release);
    WakeWorkersLocked();
}

void NPT_HttpServer::Impl::WakeWorkersLocked()
{
    // One awake worker is enough: a worker that takes a request wakes the
    // next one while more wait, so the network thread seldom pays for a
    // wake-up and no more threads run than the requests keep busy.
    if (readyQueue.empty() || !SlotFreeLocked() || spinningWorkers + signalledWorkers > 0)
        return;
    if (!idleWorkers.empty()) {
        Worker* w = idleWorkers.back();
        idleWorkers.pop_back();
        w->signalled = true;
        ++signalledWorkers;
        w->wake.release();
    } else {
        StartWorkerLocked();
    }
}

bool NPT_HttpServer::Impl::StartWorkerLocked()
{
    // Beyond the task limit a few more threads may exist: a task that gave up
    // its slot may still be releasing its response stream.
    const size_t limit = config.maxTasks == 0 ? std::max<size_t>(config.maxConnections, 64) : config.maxTasks * 2 + 2;
    if (workers.size() >= limit)
        return false;
    auto w = std::make_unique<Worker>();
    Worker& self = *w;
    self.signalled = true; // a new worker looks at the queue first
    if (!platform::StartThread(self.thread, [this, &self] {
            platform::SetCurrentThreadName("http-task");
            WorkerLoop(self);
        }))
        return false;
    ++signalledWorkers;
    workers.push_back(std::move(w));
    return true;
}

Connection* NPT_HttpServer::Impl::TakeLocked()
{
    if (readyQueue.empty() || !SlotFreeLocked())
        return nullptr;
    Connection* c = readyQueue.front();
    readyQueue.pop_front();
    queued.store(readyQueue.size(), std::memory_order_release);
    c->where = Connection::Where::Task;
    ++activeTasks;
    WakeWorkersLocked();
    return c;
}

bool NPT_HttpServer::Impl::SpinForWork(Clock::time_point until)
{
    for (unsigned i = 1;; ++i) {
        if (stopping.load(std::memory_order_relaxed))
            return false;
        if (queued.load(std::memory_order_acquire) != 0)
            return true;
        platform::SpinPause(i, kSpinYieldEvery);
        if ((i & 63) == 0 && Clock::now() >= until)
            return false;
    }
}

void NPT_HttpServer::Impl::WorkerLoop(Worker& self)
{
    std::unique_lock<BriefLock> guard(lock);
    for (;;) {
        if (self.signalled) {
            self.signalled = false;
            --signalledWorkers;
        }
        if (stopping)
            return;
        Connection* c = TakeLocked();
        if (!c && spinningWorkers < kMaxSpinningWorkers && SlotFreeLocked()) {
            ++spinningWorkers;
            const auto until = Clock::now() + kSpinTime;
            for (;;) {
                guard.unlock();
                const bool seen = SpinForWork(until);
                guard.lock();
                --spinningWorkers;
                // Another worker may have been quicker: watch on.
                if (!seen || stopping || (c = TakeLocked()) != nullptr || !SlotFreeLocked())
                    break;
                ++spinningWorkers;
            }
            if (stopping)
                return;
            // A request queued while this worker still counted as watching
            // woke nobody: look once more before sleeping.
            if (!c)
                c = TakeLocked();
        }
        if (!c) {
            // Checked for stopping, looked at the queue and listed as idle
            // under one hold of the lock: no wake-up can be missed.
            idleWorkers.push_back(&self);
            guard.unlock();
            self.wake.acquire();
            guard.lock();
            continue;
        }
        guard.unlock();

        std::unique_ptr<NPT_HttpResponse> response = Serve(*c);
        // A response whose body came from memory goes at once; one with
        // another stream goes after the slot is free, as its producer may
        // take its time to stop.
        const NPT_HttpEntity* entity = response ? response->GetEntity() : nullptr;
        const bool slowRelease = entity && entity->GetInputStream()
            && !dynamic_cast<const NPT_MemoryStream*>(entity->GetInputStream().get());
        if (!slowRelease)
            response.reset();

        guard.lock();
        --activeTasks;
        if (response) {
            WakeWorkersLocked();
            guard.unlock();
            response.reset();
            guard.lock();
        }
    }
}

std::unique_ptr<NPT_HttpResponse> NPT_HttpServer::Impl::Serve(Connection& c)
{
    bool keepAlive = false;
    std::unique_ptr<NPT_HttpResponse> response = RunRequest(c, keepAlive);
    if (!keepAlive || stopping) {
        Close(c);
        return response;
    }
    c.request.reset();
    c.reader.Reset();
    c.headStarted = false;
    c.lastActive = Clock::now();
    c.deadline = c.lastActive + std::chrono::milliseconds(config.idleTimeoutMs);
    if (!c.input.empty()) {
        // The next request is already here (pipelined).
        switch (ProcessInput(c)) {
        case InputState::Ready: {
            std::lock_guard<BriefLock> guard(lock);
            QueueLocked(c);
            return response;
        }
        case InputState::Closed:
            return response;
        case InputState::NeedMore:
            break;
        }
    }
    if (c.peerClosed) {
        Close(c);
        return response;
    }
    GiveBack(c);
    return response;
}

void NPT_HttpServer::Impl::GiveBack(Connection& c)
{
    std::lock_guard<BriefLock> guard(lock);
    c.where = Connection::Where::Reactor;
    if (c.pendingEvents != 0) {
        handBack.push_back(c.id);
        wake.Signal();
    }
}

bool NPT_HttpServer::Impl::SendAll(int fd, const char* data, size_t length, int stallMs)
{
    while (length > 0) {
        size_t n = 0;
        const platform::Transfer t = platform::SendSome(fd, data, length, n);
        if (t == platform::Transfer::Moved) {
            data += n;
            length -= n;
            continue;
        }
        if (t != platform::Transfer::WouldBlock)
            return false;
        if (platform::WaitSocket(fd, platform::kWaitWritable, stopEvent.Fd(), stallMs) != platform::WaitResult::Ready)
            return false;
    }
    return true;
}

bool NPT_HttpServer::Impl::SendBody(Connection& c, NPT_InputStream& stream, bool chunked, int64_t length,
                                    int stallMs)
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
    BuildRequest(c);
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

    // The head is written into the connection's own buffer, which keeps its
    // room from one response to the next.
    std::string& head = c.output;
    head.clear();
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
        // A small body held in memory goes out with its head in one write.
        NPT_Position position = 0;
        memory->Tell(position);
        const std::string& bytes = memory->GetBytes();
        const size_t available = bytes.size() - std::min<size_t>(bytes.size(), static_cast<size_t>(position));
        if (available < static_cast<size_t>(length)) {
            sentAll = false; // the entity announces more than the memory holds
        } else if (static_cast<size_t>(length) <= kBodyChunk) {
            head.append(bytes, static_cast<size_t>(position), static_cast<size_t>(length));
            sentAll = SendAll(c.fd.Get(), head.data(), head.size(), stallMs);
        } else {
            // Big bodies go from where they are (the buffer stays small).
            sentAll = SendAll(c.fd.Get(), head.data(), head.size(), stallMs)
                && SendAll(c.fd.Get(), bytes.data() + position, static_cast<size_t>(length), stallMs);
        }
    } else {
        sentAll = SendAll(c.fd.Get(), head.data(), head.size(), stallMs);
        if (sentAll && sendBody)
            sentAll = SendBody(c, *stream, chunked, length, stallMs);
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
