#include "kit/NptHttpServer.h"

#include "foundation/threads/KTRequestContext.h"
#include "kit/NptErrorSink.h"
#include "kit/internal/HttpParser.h"
#include "kit/internal/LoopFaults.h"
#include "platform/EventFd.h"
#include "platform/NetSockets.h"
#include "platform/Thread.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <semaphore>
#include <thread>
#include <unordered_map>

using Clock = std::chrono::steady_clock;
using kit::internal::RequestReader;

// Locks and shared state of the server.
//
// - Impl::lock, the server lock (a BriefLock): the task side. It guards
//   each lane's readyQueue, runners, idleRunners, signalledRunners and each
//   Runner's signalled and reserved flags; threads are started under it (after
//   `stopping` is set, none is). The ...Locked functions of the task side
//   require it.
// - NetSet::lock, a set's lock (a BriefLock): the set's connections map,
//   handBack and leader, and of each of its connections `where` and
//   `pendingEvents`, and the fields of a Parked connection's answer that the
//   sweep reads and changes (deadline, out.paused). CloseLocked requires it.
//   Whoever has a connection (`where` Busy) uses its other fields without a
//   lock; the set's leader alone uses readAgain, ready and nextSweep (they go
//   with the lead).
// - Impl::pauseLock (a std::mutex): pausedOutputs and pausedPerAddress. Taken
//   inside a set's lock (TakePausePlace, ReleasePausePlace) or the server lock
//   (Clear), and nothing is taken inside it.
// - Impl::watchMutex (a std::mutex): the watch's sleep (watchChanged,
//   changes of watchSleeping). Never held with any other lock: the watch lets
//   it go before it looks at the sets.
// - Impl::listenLock (a std::mutex): listenFd once serving has started (an
//   accept, and its close by StopAccepting). Held for one accept or the
//   close alone, with no other lock.
// - Impl::tasksEndedMutex (a std::mutex): the stop's wait for the requests
//   it still answers (tasksEnded). Held with no other lock, for a notify or
//   a look at the lanes' counts (atomics).
// - Runner::wake (a semaphore per thread): a sleeping thread waits on its
//   own. Whoever takes it from idleRunners (under the server lock), or starts
//   it reserved, releases it once; what it is to do (Runner::lead) is set
//   before the release.
//
// Order: a thread holds at most one BriefLock at a time (the server lock and
// a set's lock are never nested, nor two sets' locks: EvictOne looks at the
// sets one after another); pauseLock is innermost; watchMutex and
// tasksEndedMutex stand alone.
// Debug builds check the first rule and that the ...Locked functions hold
// their lock.
//
// Atomics, read on the way of every request or by threads that hold no lock:
// serving and stopping (asked everywhere); nextId and nextSet (accepting);
// connectionCount (changed under the locks of different sets); each lane's
// activeTasks (a task slot is taken by compare and swap, without the server
// lock) and queued (its readyQueue's size, so that a thread sees whether
// requests wait without taking the lock); watchSleeping (a network thread
// asks it before it takes watchMutex to wake the watch); NetSet::busySince
// (the leader and the watch decide by compare and swap who goes on with the
// set). A lane's limit is set before the threads start and not changed while
// they run. A request held by a wait gives its lane's slot up from its own
// thread (LeaveTasks), as the end of a task does.

NPT_LargeSize PLT_HttpServerListener::GetMaxRequestBodySize(const NPT_HttpRequest&)
{
    return NPT_HTTP_DEFAULT_MAX_BODY_SIZE;
}

NPT_HttpTaskClass PLT_HttpServerListener::GetTaskClass(const NPT_HttpRequest&)
{
    return NPT_HttpTaskClass::Media;
}

void PLT_HttpServerListener::ScreenRequestHead(const NPT_HttpRequest&, const NPT_HttpRequestContext&,
                                               std::unique_ptr<NPT_HttpResponse>&, std::shared_ptr<void>&)
{
}

namespace {

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = 1;
// Connections stay in their set from accept to close and report only new
// bytes (or the client's end): a connection that is being answered needs no
// change of the set, and one that becomes readable meanwhile is noted and
// looked at when its answer is done.
constexpr uint32_t kConnectionEvents =
    platform::Poller::kReadable | platform::Poller::kPeerClosed | platform::Poller::kEdgeTriggered;
// Events that tell of the end of the client's side: its bytes are read to the
// end then, as no other event will come for it.
constexpr uint32_t kEndEvents = platform::Poller::kPeerClosed | platform::Poller::kHangUp;
// Random ports tried when the configured one is taken.
constexpr int kFallbackTries = 100;
constexpr uint16_t kFallbackFirst = 50000;
constexpr uint16_t kFallbackLast = 64999;
// How often a network thread looks for connections that ran out of time.
constexpr int kSweepMs = 200;
// Bytes a response body is read and sent in.
constexpr size_t kBodyChunk = 65536;
// Network threads when the configuration leaves it to the server.
constexpr unsigned kMaxAutoNetworkThreads = 4;
// A network thread answers the requests it reads itself; one that has been
// answering a request for this long gives its set to another thread, so a
// handler that blocks or streams holds up no other connection.
constexpr auto kHandOverAfter = std::chrono::milliseconds(1);
constexpr int64_t kHandedOver = -1;
// At a stop, how long the requests being answered have to send their
// answers (their waits on what does not answer have ended), those in their
// lanes' tasks and the held ones alike, before every connection left is shut
// down: well within the time a stopping child has before its process ends,
// or is killed, with whatever it still holds.
constexpr auto kStopAnswersWithin = std::chrono::milliseconds(1000);
// How often the watch over the network threads looks while any of them
// answers requests, and how many quiet looks it takes before it sleeps.
constexpr auto kWatchTick = std::chrono::milliseconds(1);
constexpr unsigned kWatchQuietTicks = 100;

// "HTTP GET /path: " and what failed, for an error line: the path as it came,
// without its query (which may carry what a log should not keep).
std::string FailureLine(const NPT_HttpRequest* request, const char* whatFailed)
{
    std::string line = "HTTP ";
    if (request)
        line += request->GetMethod() + " " + request->GetUrl().GetPath();
    else
        line += "request";
    line += ": ";
    line += whatFailed;
    return line;
}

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

// A lock for sections of a few hundred instructions that the threads take
// for every request: a waiter first retries for a moment (the holder is
// about to let go) before it sleeps, as a sleep and a wake-up cost far more
// than the section.
//
// Debug builds check that a thread holds at most one BriefLock at a time, and
// can tell whether the calling thread holds this one (HeldHere).
class BriefLock {
public:
    void lock()
    {
        assert(heldHere_ == 0 && "a thread holds at most one BriefLock at a time");
        for (unsigned i = 1; i <= 100; ++i) {
            if (mutex_.try_lock()) {
                Taken();
                return;
            }
            platform::SpinPause(i, 0);
        }
        mutex_.lock();
        Taken();
    }
    bool try_lock()
    {
        assert(heldHere_ == 0 && "a thread holds at most one BriefLock at a time");
        if (!mutex_.try_lock())
            return false;
        Taken();
        return true;
    }
    void unlock()
    {
#ifndef NDEBUG
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        --heldHere_;
#endif
        mutex_.unlock();
    }

    // Whether the calling thread holds the lock; always true in a build
    // without the checks.
    bool HeldHere() const
    {
#ifndef NDEBUG
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
        return true;
#endif
    }

private:
    void Taken()
    {
#ifndef NDEBUG
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++heldHere_;
#endif
    }

    std::mutex mutex_;
#ifndef NDEBUG
    std::atomic<std::thread::id> owner_ {};
    static inline thread_local int heldHere_ = 0;
#endif
};

// Sends a short answer on a connection that closes after it; what the client
// does not take at once is dropped.
void SendBestEffort(int fd, std::string_view text)
{
    size_t sent = 0;
    (void)platform::SendSome(fd, text.data(), text.size(), sent);
}

struct NetSet;

// What is left to send of an answer. A client that stops taking bytes parks
// its connection with this (no thread waits for it); whoever resumes the
// connection sends on from here.
struct Outgoing {
    // Set from the request's answer until the last byte went (or failed).
    std::unique_ptr<NPT_HttpResponse> response;
    // Bytes to send before anything else: a view of the connection's output
    // buffer (the head), of a body held in memory, of chunk or of a literal.
    std::string_view pending;
    // A body held in memory, sent after the head.
    std::string_view memoryBody;
    // The body stream still to be read (null when none or at its end).
    NPT_InputStreamReference stream;
    std::vector<char> chunk; // the stream's bytes being sent
    bool chunked = false;
    int64_t length = 0; // of the stream's body, -1 when unknown
    int64_t streamed = 0;
    bool keepAlive = false;
    // How long the client may take no bytes at all before the connection
    // closes ...
    int stallMs = 0;
    // ... unless the answer lets it pause: then it may take none for
    // pausedMs while a place among the paused answers is free.
    bool mayPause = false;
    int pausedMs = 0;
    // The answer holds one of those places (only while parked).
    bool paused = false;
    // When the client last took bytes (as of the last parking).
    Clock::time_point lastTaken;
    // Bytes went since the connection was last parked.
    bool progressed = false;
    // The client took no bytes for stallMs: the answer is given up.
    bool expired = false;
    // The answer cannot go whole: the client must see a cut once what can go
    // has gone.
    bool cut = false;

    void Reset() { *this = Outgoing(); }
};

struct Connection {
    // Who has the connection: its set's network thread (idle, or a request
    // on its way in, between reads), or whoever reads it or answers its
    // complete request (a network thread, or a request waiting in the queue
    // and then its task), or its set, waiting for room in the socket to send
    // more of its answer (Parked: no thread holds it, the set's network
    // thread wakes a task for it when the client takes bytes again or its
    // time runs out). Only a connection with its set's network thread may be
    // closed by another thread (time-outs, room for new ones).
    enum class Where { Reactor, Busy, Parked };

    uint64_t id = 0;
    NetSet* set = nullptr;
    platform::UniqueFd fd;
    NPT_SocketAddress local;
    NPT_SocketAddress remote;
    std::string input;
    std::string output; // the head (and a small body) of the response being sent; reused
    RequestReader reader;
    NPT_HttpUrl url; // of the request being read or answered
    std::unique_ptr<NPT_HttpRequest> request;
    // The lane whose task the complete request (or its answer, when it goes on
    // after a pause) takes; set when the request is complete.
    NPT_HttpTaskClass taskClass = NPT_HttpTaskClass::Media;
    // The listener's answer to a head it refused (sent without reading the
    // body), and what it holds while the request's body is read and answered.
    std::unique_ptr<NPT_HttpResponse> refusal;
    std::shared_ptr<void> bodyHold;
    // The end of the time the request's body may take (max: no limit).
    Clock::time_point bodyDeadline = Clock::time_point::max();
    Where where = Where::Reactor;
    // Events that came while the connection was busy, or that the network
    // thread has not finished with: it reads the connection (again) with them.
    uint32_t pendingEvents = 0;
    // The client ended its side: the requests already read are answered,
    // then the connection closes (no event would tell of the end again).
    bool peerClosed = false;
    Clock::time_point deadline;
    // Since when the connection has been waiting for a complete request: its
    // arrival, or the end of its last answer. Room for new connections is
    // made by closing the one that has waited longest, never a fresh one.
    Clock::time_point waitingSince;
    bool headStarted = false;
    Outgoing out;
};

// A thread of the server. It leads a network set (waits for the set's events,
// reads requests and answers them), or answers requests that waited in the
// queue, or sleeps on its own semaphore, so a wake-up reaches exactly one
// thread and costs one system call.
struct Runner {
    std::binary_semaphore wake {0};
    bool signalled = false; // woken for the queue and not yet back at it
    bool reserved = false;  // started for a set whose thread is busy: waits to be told its role
    NetSet* lead = nullptr; // the set to lead, given before the wake-up
    std::thread thread;
};

// An epoll set and the connections in it. One thread at a time leads it; a
// leader that answers a request for too long is replaced, and goes on as a
// task once its answer is done.
struct NetSet {
    platform::Poller poller;
    platform::EventFd wake; // the leader looks at handBack, or stops
    BriefLock lock;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    // Connections given back by other threads that became readable meanwhile.
    std::vector<uint64_t> handBack;
    Runner* leader = nullptr;
    // When the leader began the answer it works on (steady clock, in
    // nanoseconds), 0 while it waits for events, kHandedOver once the watch
    // has given the set to another thread. Whoever changes it from the time
    // decides: the leader going on, or the watch handing over (the new
    // leader's own times never equal the old one's).
    std::atomic<int64_t> busySince {0};

    // The leader's own (handed over with the lead):
    // connections it stopped reading before their bytes ran out (so one fast
    // client cannot hold it), read again next round;
    std::vector<uint64_t> readAgain;
    // complete requests it has read and not yet answered, oldest first (a
    // thread that loses the set has taken none of them);
    std::deque<Connection*> ready;
    Clock::time_point nextSweep;
};

int64_t Nanoseconds(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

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
    Ready,    // a complete request waits for an answer
    Closed,   // the connection was answered with an error and closed
};

} // namespace

struct NPT_HttpServer::Impl {
    Impl(PLT_HttpServerListener& listener, const NPT_HttpServerConfig& config) : listener(listener), config(config) {}

    PLT_HttpServerListener& listener;
    NPT_HttpServerConfig config;

    platform::UniqueFd listenFd;
    std::mutex listenLock; // listenFd while serving (see the note on locks)
    uint16_t boundPort = 0;
    std::atomic<bool> serving {false};
    std::atomic<bool> stopping {false};
    // Signalled at the stop: the waits of the requests being answered end
    // (see KT::requestContext::stopFd).
    platform::EventFd requestsStop;

    std::vector<std::unique_ptr<NetSet>> sets;
    std::atomic<uint64_t> nextId {2};
    std::atomic<size_t> connectionCount {0};
    std::atomic<size_t> nextSet {0}; // where the next accepted connection goes

    // Tasks, the queues and the threads.
    BriefLock lock;
    // The tasks and the line of one class of requests. A server that does
    // not sort its requests uses the media lane alone.
    struct TaskLane {
        NPT_Cardinal limit = 0;             // tasks at once (0: no limit); set when serving starts
        std::deque<Connection*> readyQueue; // complete requests waiting for a task, oldest first
        // Requests being answered, and readyQueue.size(): read without the
        // lock on the way of every request (a slot is taken by compare and
        // swap).
        std::atomic<size_t> activeTasks {0};
        std::atomic<size_t> queued {0};
        // The requests that a wait for something slow holds (a disk spinning
        // up, a share that stopped answering): each leaves activeTasks when
        // it is held, so that the next request in line starts, and holds
        // one of these places until its task ends (maxHeldTasks of them).
        KT::heldTaskPlaces held;
    };
    // Control first: a thread that looks at the lines serves it first.
    std::array<TaskLane, 2> lanes;
    // Told, once stopping is set, each time a task ends (its slot or its
    // held place given back): the stop waits on it for the requests it
    // answers (see ShutDownConnectionsLeft).
    std::mutex tasksEndedMutex;
    std::condition_variable tasksEnded;
    TaskLane& controlLane = lanes[0];
    TaskLane& mediaLane = lanes[1];
    std::vector<std::unique_ptr<Runner>> runners;
    std::vector<Runner*> idleRunners; // sleeping, the most recent last
    size_t signalledRunners = 0; // woken (or new) for the queues and not yet looking at them

    // The watch over the network threads: it gives the set of a thread that
    // answers one request for too long to another thread. It sleeps while no
    // thread answers anything.
    std::thread watch;
    std::mutex watchMutex;
    std::condition_variable watchChanged;
    std::atomic<bool> watchSleeping {false};
    // Called at the start of each of the watch's turns, when set (tests).
    std::function<void()> watchRoundHook;

    // The paused answers (parked past their stall time), in all and per
    // client address. Taken inside a set's lock, never the other way round.
    std::mutex pauseLock;
    size_t pausedOutputs = 0;
    std::unordered_map<uint32_t, size_t> pausedPerAddress;

    // --- network threads ----------------------------------------------------
    void Lead(Runner& self, NetSet& s);
    // Answers the set's complete requests in order (those read this round);
    // false when the set went to another thread meanwhile (which answers the
    // rest).
    bool AnswerReady(NetSet& s);
    void AcceptAll();
    void AddConnection(platform::AcceptedSocket&& socket);
    bool EvictOne();
    // Reads and works on the connection's bytes (events: what the set
    // reported, 0 when the network thread comes back to it by itself); a
    // complete request goes to the set's ready list.
    void OnReadable(NetSet& s, uint64_t id, uint32_t events, Clock::time_point now);
    void Sweep(NetSet& s);
    // A place among the paused answers for c, when one is free in all and
    // for its address (the set's lock is held).
    bool TakePausePlace(Connection& c);
    // Gives back c's place, if it holds one (the set's lock is held).
    void ReleasePausePlace(Connection& c);

    // --- the watch ------------------------------------------------------------
    void WatchLoop();
    void WatchRounds(kit::internal::LoopFaults& faults);
    // Hands over the sets whose leaders answer one request for too long;
    // true when any leader answers a request.
    bool HandOverBusySets();
    // Gives s to another thread unless its leader has finished the answer it
    // began at since.
    void HandOver(NetSet& s, int64_t since);
    void WakeWatch();

    // --- either side (the caller has the connection) -----------------------
    // Works on the connection's bytes (now: about the time they came).
    InputState ProcessInput(Connection& c, Clock::time_point now);
    // Makes the request object of a complete head (once).
    void BuildRequest(Connection& c);
    void CloseLocked(NetSet& s, uint64_t id);
    void Close(Connection& c);
    void FailConnection(Connection& c, int status);

    // --- tasks --------------------------------------------------------------
    TaskLane& LaneOf(const Connection& c)
    {
        return c.taskClass == NPT_HttpTaskClass::Control ? controlLane : mediaLane;
    }
    static bool SlotFree(const TaskLane& lane) { return lane.limit == 0 || lane.activeTasks.load() < lane.limit; }
    // Takes a task slot of the lane when one is free.
    static bool TryTakeSlot(TaskLane& lane);
    // Sorts the complete request of c into its lane (when the server sorts).
    void Classify(Connection& c);
    void QueueLocked(Connection& c);
    // Wakes (or starts) a thread when a queued request could start and no
    // thread is awake to take it.
    void WakeRunnersLocked();
    // A new thread (reserved: it waits for its role), or null at the limit.
    Runner* StartRunnerLocked(bool reserved, NetSet* lead);
    Connection* TakeLocked();
    void RunnerLoop(Runner& self);
    // Answers the connection's request and gives the connection back (or
    // closes it); again says that its next request is complete already.
    // Returns the response, to be released by EndTask.
    // held says that the request was held by a wait (see TaskLane::held):
    // its task holds a held place, not a task slot.
    std::unique_ptr<NPT_HttpResponse> Serve(Connection& c, bool& again, bool& held);
    // Frees the task slot of the lane and releases the response: one whose
    // body came from memory before, one with another stream after (its
    // producer may take its time to stop). takesNext: the caller looks at the
    // queues itself right after. held: the task holds a held place of the
    // lane instead of its slot (Serve), given back instead.
    void EndTask(TaskLane& lane, std::unique_ptr<NPT_HttpResponse> response, bool takesNext, bool held);
    // A request of the lane was held by a wait: its task slot is free for
    // the next request in line.
    void LeaveTasks(TaskLane& lane);
    void GiveBack(Connection& c);
    // Processes the request of c and sets up its answer in c.out; held says
    // whether a wait held it (it holds a held place of its lane then).
    void RunRequest(Connection& c, bool& held);
    enum class SendState { Done, Blocked, Failed };
    // Sends what is left of the answer in c.out until it is all sent, the
    // socket takes no more, or the connection fails.
    SendState Pump(Connection& c);
    // Leaves c to its set until its socket has room again (or its time runs
    // out); false when the set cannot watch it.
    bool Park(Connection& c);

    NPT_Result Bind();
    // Whether any lane has tasks, or held requests (taken held places).
    bool AnswersRequests() const;
    // At a stop, once the requests' waits have ended: gives the requests
    // still being answered, in the lanes' tasks or held, up to
    // kStopAnswersWithin to finish, then shuts down every connection left
    // (those a task or the queue still holds), so that no client is left
    // connected to a process that may not end.
    void ShutDownConnectionsLeft();
    // Leaves every structure empty, as before StartServing.
    void Clear();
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

void NPT_HttpServer::SetWatchRoundHookForTesting(std::function<void()> hook)
{
    impl_->watchRoundHook = std::move(hook);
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
    size_t count = s.config.networkThreads;
    if (count == 0)
        count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxAutoNetworkThreads);
    s.sets.clear();
    if (!s.requestsStop.IsValid() && !platform::EventFd::Create(s.requestsStop))
        return NPT_FAILURE;
    s.requestsStop.Reset();
    for (size_t i = 0; i < count; ++i) {
        auto set = std::make_unique<NetSet>();
        if (!platform::Poller::Create(set->poller) || !platform::EventFd::Create(set->wake)
            || !set->poller.Add(set->wake.Fd(), platform::Poller::kReadable, kWakeKey)
            || (i == 0 && !set->poller.Add(s.listenFd.Get(), platform::Poller::kReadable, kListenKey))) {
            s.sets.clear();
            return NPT_FAILURE;
        }
        set->nextSweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
        s.sets.push_back(std::move(set));
    }
    s.mediaLane.limit = s.config.maxTasks;
    s.controlLane.limit = s.config.maxControlTasks;
    for (Impl::TaskLane& lane : s.lanes) {
        lane.held.setCeiling(lane.limit != 0 ? s.config.maxHeldTasks : 0);
        lane.held.setOnTaken([&s, &lane] { s.LeaveTasks(lane); });
    }
    s.stopping = false;
    s.watchSleeping = false;
    bool started = platform::StartThread(s.watch, [&s] {
        platform::SetCurrentThreadName("http-watch");
        s.WatchLoop();
    });
    {
        std::lock_guard<BriefLock> guard(s.lock);
        for (size_t i = 0; started && i < s.sets.size(); ++i) {
            s.sets[i]->leader = s.StartRunnerLocked(false, s.sets[i].get());
            started = s.sets[i]->leader != nullptr;
        }
    }
    s.serving = true;
    if (!started) {
        StopServing();
        return NPT_FAILURE;
    }
    return NPT_SUCCESS;
}

void NPT_HttpServer::StopAccepting()
{
    Impl& s = *impl_;
    std::lock_guard<std::mutex> guard(s.listenLock);
    // Closing the only descriptor of the socket also takes it out of its
    // set's poller.
    s.listenFd.Reset();
}

void NPT_HttpServer::StopServing()
{
    Impl& s = *impl_;
    if (!s.serving)
        return;
    s.stopping = true;
    // The port goes first: a task that waits on something slow (a share that
    // stopped answering) may hold the rest of the stop for long, and a new
    // server may want the port meanwhile.
    StopAccepting();
    // Then the requests that wait on something slow are answered now, as
    // when it did not answer in time: the process may end (or be killed)
    // before it answers.
    s.requestsStop.Signal();
    for (const auto& set : s.sets)
        set->wake.Signal();
    {
        std::lock_guard<std::mutex> guard(s.watchMutex);
        s.watchChanged.notify_all();
    }
    if (s.watch.joinable())
        s.watch.join();
    {
        // Every thread that sleeps now sees the stop when it wakes; one that
        // is about to sleep sees it first.
        std::lock_guard<BriefLock> guard(s.lock);
        for (Runner* r : s.idleRunners)
            r->wake.release();
        s.idleRunners.clear();
    }
    s.ShutDownConnectionsLeft();
    // No thread starts once stopping is set (threads are started under the
    // lock, which is taken here after it).
    std::vector<std::thread*> threads;
    {
        std::lock_guard<BriefLock> guard(s.lock);
        for (const auto& r : s.runners)
            threads.push_back(&r->thread);
    }
    for (std::thread* t : threads) {
        if (t->joinable())
            t->join();
    }
    s.Clear();
    s.serving = false;
}

bool NPT_HttpServer::Impl::AnswersRequests() const
{
    // A request that is held counts in its held place until its task ends
    // (between the two it is counted in both), not in the lane's tasks.
    return std::any_of(lanes.begin(), lanes.end(), [](const TaskLane& lane) {
        return lane.activeTasks.load() != 0 || lane.held.taken() != 0;
    });
}

void NPT_HttpServer::Impl::ShutDownConnectionsLeft()
{
    // A task ends with its answer sent (or cut, for a stream: the stop ends
    // it before its next read) and its connection closed, and then tells
    // tasksEnded (stopping is set before this).
    {
        std::unique_lock<std::mutex> guard(tasksEndedMutex);
        tasksEnded.wait_for(guard, kStopAnswersWithin, [this] { return !AnswersRequests(); });
    }
    // What is left is held: a task inside a call that does not return, a
    // request in the queue or a connection being read. A shutdown, not a
    // close, since the descriptor stays with whoever holds the connection
    // (and with the process, while a thread of it is held inside a call on
    // a share that stopped answering, even once it has been ended).
    for (const auto& set : sets) {
        std::lock_guard<BriefLock> guard(set->lock);
        for (const auto& [id, c] : set->connections)
            platform::ShutdownSocket(c->fd.Get());
    }
}

void NPT_HttpServer::Impl::Clear()
{
    std::lock_guard<BriefLock> guard(lock);
    runners.clear();
    idleRunners.clear();
    for (TaskLane& lane : lanes) {
        lane.readyQueue.clear();
        lane.queued = 0;
        lane.activeTasks = 0;
    }
    sets.clear();
    connectionCount = 0;
    {
        std::lock_guard<std::mutex> pauseGuard(pauseLock);
        pausedOutputs = 0;
        pausedPerAddress.clear();
    }
    signalledRunners = 0;
    listenFd.Reset();
}

void NPT_HttpServer::Impl::Lead(Runner& self, NetSet& s)
{
    std::vector<platform::Poller::Event> events;
    std::vector<uint64_t> again;
    std::vector<uint64_t> returned;
    bool empty = false;
    // The time of the round, for what needs no precision (when bytes came,
    // time-outs).
    Clock::time_point now = Clock::now();
    for (;;) {
        {
            std::lock_guard<BriefLock> guard(s.lock);
            if (s.leader != &self)
                return;
            returned.swap(s.handBack);
            empty = s.connections.empty();
        }
        if (stopping)
            break;
        // Connections to read again need no wait; a set without connections
        // has nothing to time out.
        int timeoutMs = -1;
        if (!s.readAgain.empty() || !returned.empty() || !s.ready.empty())
            timeoutMs = 0;
        else if (!empty)
            timeoutMs = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(s.nextSweep - now).count()));
        if (!s.poller.Wait(events, timeoutMs))
            break; // the set is unusable: stop serving it rather than spin
        now = Clock::now();
        again.swap(s.readAgain);
        for (uint64_t id : again) {
            if (!stopping)
                OnReadable(s, id, 0, now);
        }
        again.clear();
        for (uint64_t id : returned) {
            if (!stopping)
                OnReadable(s, id, 0, now);
        }
        returned.clear();
        for (const platform::Poller::Event& e : events) {
            if (stopping)
                break;
            if (e.key == kListenKey)
                AcceptAll();
            else if (e.key == kWakeKey)
                s.wake.Reset(); // what it tells of is looked at next round
            else
                OnReadable(s, e.key, e.events, now);
        }
        if (now >= s.nextSweep) {
            Sweep(s);
            s.nextSweep = now + std::chrono::milliseconds(kSweepMs);
        }
        if (!AnswerReady(s))
            return;
    }
    // Connections waiting in the set go now (their answers' streams are
    // released outside the lock); those being answered are closed by whoever
    // answers them, those in the queue when the server has stopped.
    std::vector<std::unique_ptr<Connection>> gone;
    std::lock_guard<BriefLock> guard(s.lock);
    for (auto i = s.connections.begin(); i != s.connections.end();) {
        if (i->second->where != Connection::Where::Busy) {
            s.poller.Remove(i->second->fd.Get());
            gone.push_back(std::move(i->second));
            i = s.connections.erase(i);
            --connectionCount;
        } else {
            ++i;
        }
    }
}

bool NPT_HttpServer::Impl::AnswerReady(NetSet& s)
{
    // A connection whose next request is complete already (pipelined) goes
    // to the end of the list, to be answered next round: a client that sends
    // many requests at once cannot keep the thread from its other connections.
    for (size_t count = s.ready.size(); count > 0; --count) {
        Connection* c = s.ready.front();
        s.ready.pop_front();
        // Requests already waiting in the queue of the lane go first; a
        // request beyond its lane's task limit waits there too.
        TaskLane& lane = LaneOf(*c);
        bool here = !stopping && lane.queued.load() == 0 && TryTakeSlot(lane);
        if (!here) {
            std::lock_guard<BriefLock> guard(lock);
            here = !stopping && lane.readyQueue.empty() && TryTakeSlot(lane);
            if (!here)
                QueueLocked(*c);
        }
        if (!here)
            continue;
        const int64_t started = std::max<int64_t>(1, Nanoseconds(Clock::now()));
        s.busySince.store(started);
        if (watchSleeping.load())
            WakeWatch();
        bool next = false;
        bool held = false;
        std::unique_ptr<NPT_HttpResponse> response = Serve(*c, next, held);
        int64_t expected = started;
        const bool stillLeader = s.busySince.compare_exchange_strong(expected, 0);
        EndTask(lane, std::move(response), false, held);
        if (!stillLeader) {
            // The set is another thread's now: the next request of this
            // connection waits for a task.
            if (next) {
                std::lock_guard<BriefLock> guard(lock);
                QueueLocked(*c);
            }
            return false;
        }
        if (next)
            s.ready.push_back(c);
    }
    return true;
}

void NPT_HttpServer::Impl::AcceptAll()
{
    for (int i = 0; i < 64; ++i) {
        platform::AcceptedSocket socket;
        {
            std::lock_guard<std::mutex> guard(listenLock);
            if (!listenFd || !platform::AcceptTcp(listenFd.Get(), socket))
                return;
        }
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
    c->waitingSince = Clock::now();
    c->deadline = c->waitingSince + std::chrono::milliseconds(config.idleTimeoutMs);
    if (config.maxConnections != 0 && connectionCount >= config.maxConnections && !EvictOne())
        return; // every connection is busy: this one is closed unserved
    // The sets take new connections in turn.
    NetSet& s = *sets[nextSet.fetch_add(1) % sets.size()];
    c->id = nextId.fetch_add(1);
    c->set = &s;
    std::lock_guard<BriefLock> guard(s.lock);
    Connection& ref = *c;
    s.connections.emplace(c->id, std::move(c));
    ++connectionCount;
    if (!s.poller.Add(ref.fd.Get(), kConnectionEvents, ref.id)) {
        s.connections.erase(ref.id);
        --connectionCount;
    }
}

bool NPT_HttpServer::Impl::EvictOne()
{
    // The connection that has waited longest for a complete request goes:
    // the slowest head (counted from the connection's arrival, or from the
    // end of its last answer), or the longest idle one. A connection that has
    // just arrived has waited least, so a flood of slow heads cannot push out
    // a fresh client before its request is read. Each set is looked at under
    // its own lock; the pick is checked again before it goes.
    struct Pick {
        NetSet* set = nullptr;
        uint64_t id = 0;
        Clock::time_point waitingSince;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        Pick victim;
        for (const auto& set : sets) {
            std::lock_guard<BriefLock> guard(set->lock);
            for (const auto& [id, c] : set->connections) {
                if (c->where == Connection::Where::Reactor && (!victim.set || c->waitingSince < victim.waitingSince))
                    victim = {set.get(), id, c->waitingSince};
            }
        }
        if (!victim.set)
            return false;
        std::lock_guard<BriefLock> guard(victim.set->lock);
        auto i = victim.set->connections.find(victim.id);
        if (i != victim.set->connections.end() && i->second->where == Connection::Where::Reactor) {
            CloseLocked(*victim.set, victim.id);
            return true;
        }
    }
    return false;
}

void NPT_HttpServer::Impl::CloseLocked(NetSet& s, uint64_t id)
{
    assert(s.lock.HeldHere());
    auto i = s.connections.find(id);
    if (i == s.connections.end())
        return;
    ReleasePausePlace(*i->second);
    s.poller.Remove(i->second->fd.Get());
    s.connections.erase(i);
    --connectionCount;
}

void NPT_HttpServer::Impl::Close(Connection& c)
{
    NetSet& s = *c.set;
    std::lock_guard<BriefLock> guard(s.lock);
    CloseLocked(s, c.id);
}

void NPT_HttpServer::Impl::OnReadable(NetSet& s, uint64_t id, uint32_t events, Clock::time_point now)
{
    Connection* c;
    {
        std::lock_guard<BriefLock> guard(s.lock);
        auto i = s.connections.find(id);
        if (i == s.connections.end())
            return;
        c = i->second.get();
        const uint32_t inbound = events & ~platform::Poller::kWritable;
        if (c->where == Connection::Where::Parked) {
            if ((events & (platform::Poller::kWritable | platform::Poller::kHangUp)) == 0) {
                c->pendingEvents |= inbound | platform::Poller::kReadable;
                return;
            }
            // The client takes bytes again (or has gone): the answer goes on
            // as a task, like a request that has just been read.
            ReleasePausePlace(*c);
            c->where = Connection::Where::Busy;
            s.ready.push_back(c);
            return;
        }
        // Room in the socket matters only to an answer that waits for it.
        if (events != 0 && inbound == 0)
            return;
        events = inbound;
        if (c->where != Connection::Where::Reactor) {
            c->pendingEvents |= events | platform::Poller::kReadable;
            return;
        }
        events |= c->pendingEvents;
        c->pendingEvents = 0;
        // Taken while it is read: the thread that accepts connections may
        // close idle ones of any set to make room, but not this one.
        c->where = Connection::Where::Busy;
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
    switch (ProcessInput(*c, now)) {
    case InputState::Ready: {
        {
            std::lock_guard<BriefLock> guard(s.lock);
            c->pendingEvents = unfinished; // read on when the connection is given back
        }
        s.ready.push_back(c);
        return;
    }
    case InputState::NeedMore:
        if (closed) {
            Close(*c); // a request was cut off by the client's close
            return;
        }
        {
            std::lock_guard<BriefLock> guard(s.lock);
            c->where = Connection::Where::Reactor;
            c->pendingEvents = unfinished;
        }
        if (unfinished)
            s.readAgain.push_back(c->id);
        return;
    case InputState::Closed:
        return;
    }
}

InputState NPT_HttpServer::Impl::ProcessInput(Connection& c, Clock::time_point now)
{
    for (;;) {
        const RequestReader::Progress p = c.reader.Feed(c.input);
        switch (p) {
        case RequestReader::Progress::NeedMore: {
            if (c.reader.Started() && !c.headStarted) {
                c.headStarted = true;
                c.deadline = now + std::chrono::milliseconds(config.headTimeoutMs);
            }
            if (c.request) // reading a body: stall time counts from the last bytes
                c.deadline = std::min(now + std::chrono::milliseconds(config.bodyStallTimeoutMs), c.bodyDeadline);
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
                    listener.ScreenRequestHead(*c.request, NPT_HttpRequestContext(c.local, c.remote, c.fd.Get()),
                                               c.refusal, c.bodyHold);
                } catch (...) {
                    NPT_ReportCurrentException(FailureLine(c.request.get(), "the head check failed, answered 500"));
                    c.refusal = std::make_unique<NPT_HttpResponse>(500, ReasonFor(500));
                }
                if (c.refusal) {
                    Classify(c);
                    return InputState::Ready; // answered now; the body is never read
                }
                try {
                    cap = listener.GetMaxRequestBodySize(*c.request);
                } catch (...) {
                    NPT_ReportCurrentException(
                        FailureLine(c.request.get(), "the body limit was not given, the default applies"));
                }
            }
            c.bodyDeadline = config.bodyTimeoutMs > 0 ? now + std::chrono::milliseconds(config.bodyTimeoutMs)
                                                      : Clock::time_point::max();
            const RequestReader::Progress b = c.reader.BeginBody(cap);
            if (b == RequestReader::Progress::Failed) {
                FailConnection(c, c.reader.errorStatus());
                return InputState::Closed;
            }
            if (b == RequestReader::Progress::NeedMore && c.reader.expectsContinue() && c.input.empty())
                SendBestEffort(c.fd.Get(), "HTTP/1.1 100 Continue\r\n\r\n");
            c.deadline = std::min(now + std::chrono::milliseconds(config.bodyStallTimeoutMs), c.bodyDeadline);
            if (b == RequestReader::Progress::Complete) {
                Classify(c);
                return InputState::Ready;
            }
            continue;
        }
        case RequestReader::Progress::Complete:
            Classify(c);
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

void NPT_HttpServer::Impl::Sweep(NetSet& s)
{
    const auto now = Clock::now();
    std::lock_guard<BriefLock> guard(s.lock);
    std::vector<uint64_t> expired;
    for (auto& [id, c] : s.connections) {
        if (c->where == Connection::Where::Parked && now >= c->deadline) {
            if (c->out.mayPause && !c->out.paused) {
                // A paused player: its answer waits on for the pause time
                // (counted from the client's last bytes) if a place among
                // the paused answers is free.
                const Clock::time_point until = c->out.lastTaken + std::chrono::milliseconds(c->out.pausedMs);
                if (now < until && TakePausePlace(*c)) {
                    c->deadline = until;
                    continue;
                }
            }
            // A client that took no bytes for the stall time (or the pause
            // time): the answer is given up by a task (releasing its stream
            // may take a moment).
            ReleasePausePlace(*c);
            c->where = Connection::Where::Busy;
            c->out.expired = true;
            s.ready.push_back(c.get());
            continue;
        }
        if (c->where == Connection::Where::Reactor && now >= c->deadline) {
            if (c->headStarted)
                SendBestEffort(c->fd.Get(),
                               "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            expired.push_back(id);
        }
    }
    for (uint64_t id : expired)
        CloseLocked(s, id);
}

bool NPT_HttpServer::Impl::TakePausePlace(Connection& c)
{
    assert(c.set->lock.HeldHere());
    const uint32_t address = c.remote.GetIpAddress().AsLong();
    std::lock_guard<std::mutex> guard(pauseLock);
    if (pausedOutputs >= config.maxPausedOutputs)
        return false;
    size_t& mine = pausedPerAddress[address];
    if (mine >= config.maxPausedOutputsPerAddress) {
        if (mine == 0)
            pausedPerAddress.erase(address);
        return false;
    }
    ++mine;
    ++pausedOutputs;
    c.out.paused = true;
    return true;
}

void NPT_HttpServer::Impl::ReleasePausePlace(Connection& c)
{
    assert(c.set->lock.HeldHere());
    if (!c.out.paused)
        return;
    c.out.paused = false;
    const uint32_t address = c.remote.GetIpAddress().AsLong();
    std::lock_guard<std::mutex> guard(pauseLock);
    --pausedOutputs;
    auto i = pausedPerAddress.find(address);
    if (i != pausedPerAddress.end() && --i->second == 0)
        pausedPerAddress.erase(i);
}

void NPT_HttpServer::Impl::WatchLoop()
{
    // After a round that threw, the watch waits before its next one (longer
    // after each failure in a row); the stop ends the wait at once.
    const auto pause = [this](std::chrono::milliseconds length) {
        std::unique_lock<std::mutex> guard(watchMutex);
        return !watchChanged.wait_for(guard, length, [&] { return stopping.load(); });
    };
    kit::internal::LoopFaults("the HTTP watch thread's round failed", pause)
        .Run([this](kit::internal::LoopFaults& faults) { WatchRounds(faults); });
}

void NPT_HttpServer::Impl::WatchRounds(kit::internal::LoopFaults& faults)
{
    unsigned quiet = 0;
    std::unique_lock<std::mutex> guard(watchMutex);
    while (!stopping) {
        if (watchRoundHook)
            watchRoundHook();
        if (quiet >= kWatchQuietTicks) {
            // Nothing answered for a while: sleep until a network thread
            // starts an answer. The flag is up before the sets are looked at
            // once more, so a thread that starts meanwhile sees it and wakes
            // this one.
            watchSleeping = true;
            guard.unlock();
            const bool busy = HandOverBusySets();
            guard.lock();
            if (!busy)
                watchChanged.wait(guard, [&] { return !watchSleeping || stopping; });
            watchSleeping = false;
            quiet = 0;
            continue;
        }
        watchChanged.wait_for(guard, kWatchTick, [&] { return stopping.load(); });
        guard.unlock();
        const bool busy = HandOverBusySets();
        guard.lock();
        quiet = busy ? 0 : quiet + 1;
        faults.RoundPassed();
    }
}

void NPT_HttpServer::Impl::WakeWatch()
{
    std::lock_guard<std::mutex> guard(watchMutex);
    if (watchSleeping) {
        watchSleeping = false;
        watchChanged.notify_one();
    }
}

bool NPT_HttpServer::Impl::HandOverBusySets()
{
    bool anyBusy = false;
    for (const auto& set : sets) {
        const int64_t since = set->busySince.load();
        if (since <= 0)
            continue;
        anyBusy = true;
        if (Nanoseconds(Clock::now()) - since >= std::chrono::nanoseconds(kHandOverAfter).count() && !stopping)
            HandOver(*set, since);
    }
    return anyBusy;
}

void NPT_HttpServer::Impl::HandOver(NetSet& s, int64_t since)
{
    Runner* r = nullptr;
    {
        std::lock_guard<BriefLock> guard(lock);
        if (!idleRunners.empty()) {
            r = idleRunners.back();
            idleRunners.pop_back();
        } else {
            r = StartRunnerLocked(true, nullptr);
        }
    }
    if (!r)
        return; // no thread to be had: the set waits for its leader
    if (s.busySince.compare_exchange_strong(since, kHandedOver)) {
        // The old leader finishes its answer, sees it has lost the set and
        // goes on as a task.
        std::lock_guard<BriefLock> guard(s.lock);
        s.leader = r;
        r->lead = &s;
    }
    // Without a set the thread looks at the queue and sleeps again.
    r->wake.release();
}

bool NPT_HttpServer::Impl::TryTakeSlot(TaskLane& lane)
{
    size_t n = lane.activeTasks.load();
    do {
        if (lane.limit != 0 && n >= lane.limit)
            return false;
    } while (!lane.activeTasks.compare_exchange_weak(n, n + 1));
    return true;
}

void NPT_HttpServer::Impl::Classify(Connection& c)
{
    c.taskClass = NPT_HttpTaskClass::Media;
    if (config.maxControlTasks == 0)
        return;
    BuildRequest(c);
    try {
        c.taskClass = listener.GetTaskClass(*c.request);
    } catch (...) {
        NPT_ReportCurrentException(FailureLine(c.request.get(), "the task class was not given, counted as media"));
    }
}

void NPT_HttpServer::Impl::QueueLocked(Connection& c)
{
    assert(lock.HeldHere());
    TaskLane& lane = LaneOf(c);
    lane.readyQueue.push_back(&c);
    lane.queued.store(lane.readyQueue.size());
    WakeRunnersLocked();
}

void NPT_HttpServer::Impl::WakeRunnersLocked()
{
    assert(lock.HeldHere());
    // One awake thread is enough: a thread that takes a request wakes the
    // next one while more wait.
    if (signalledRunners > 0)
        return;
    const bool startable = std::any_of(lanes.begin(), lanes.end(),
                                       [](const TaskLane& lane) { return !lane.readyQueue.empty() && SlotFree(lane); });
    if (!startable)
        return;
    if (!idleRunners.empty()) {
        Runner* r = idleRunners.back();
        idleRunners.pop_back();
        r->signalled = true;
        ++signalledRunners;
        r->wake.release();
    } else if (Runner* r = StartRunnerLocked(false, nullptr)) {
        r->signalled = true; // a new thread looks at the queue first
        ++signalledRunners;
    }
}

Runner* NPT_HttpServer::Impl::StartRunnerLocked(bool reserved, NetSet* lead)
{
    assert(lock.HeldHere());
    // Beyond the task limit a few more threads may exist: a task that gave up
    // its slot may still be releasing its response stream; and each set has
    // its leader.
    // Held requests run beside their lane's tasks.
    const size_t tasks = config.maxTasks == 0
        ? std::max<size_t>(config.maxConnections, 64)
        : (config.maxTasks + config.maxControlTasks) * 2 + 2 + mediaLane.held.ceiling() + controlLane.held.ceiling();
    if (stopping || runners.size() >= tasks + sets.size())
        return nullptr;
    auto r = std::make_unique<Runner>();
    Runner& self = *r;
    self.reserved = reserved;
    self.lead = lead;
    // The thread takes this lock before it looks at anything, so the caller
    // still sets up what the thread starts with.
    if (!platform::StartThread(self.thread, [this, &self] {
            platform::SetCurrentThreadName("http-task");
            RunnerLoop(self);
        }))
        return nullptr;
    runners.push_back(std::move(r));
    return &self;
}

Connection* NPT_HttpServer::Impl::TakeLocked()
{
    assert(lock.HeldHere());
    for (TaskLane& lane : lanes) {
        if (lane.readyQueue.empty() || !TryTakeSlot(lane))
            continue;
        Connection* c = lane.readyQueue.front();
        lane.readyQueue.pop_front();
        lane.queued.store(lane.readyQueue.size());
        WakeRunnersLocked();
        return c;
    }
    return nullptr;
}

void NPT_HttpServer::Impl::RunnerLoop(Runner& self)
{
    std::unique_lock<BriefLock> guard(lock);
    for (;;) {
        if (self.reserved) {
            guard.unlock();
            self.wake.acquire();
            guard.lock();
            self.reserved = false;
        }
        if (self.signalled) {
            self.signalled = false;
            --signalledRunners;
        }
        if (stopping)
            return;
        if (NetSet* s = std::exchange(self.lead, nullptr)) {
            guard.unlock();
            Lead(self, *s);
            guard.lock();
            continue;
        }
        Connection* c = TakeLocked();
        if (!c) {
            // Checked for stopping, looked at the queue and listed as idle
            // under one hold of the lock: no wake-up can be missed.
            idleRunners.push_back(&self);
            guard.unlock();
            self.wake.acquire();
            guard.lock();
            continue;
        }
        guard.unlock();
        // Taken before the answer: a next request on the connection may be
        // of the other class.
        TaskLane& lane = LaneOf(*c);
        bool next = false;
        bool held = false;
        std::unique_ptr<NPT_HttpResponse> response = Serve(*c, next, held);
        if (next) {
            std::lock_guard<BriefLock> queueGuard(lock);
            QueueLocked(*c);
        }
        EndTask(lane, std::move(response), true, held);
        guard.lock();
    }
}

void NPT_HttpServer::Impl::EndTask(TaskLane& lane, std::unique_ptr<NPT_HttpResponse> response, bool takesNext,
                                   bool held)
{
    const NPT_HttpEntity* entity = response ? response->GetEntity() : nullptr;
    const bool slowRelease = entity && entity->GetInputStream() && !entity->GetInputStream()->IsHeldInMemory();
    if (!slowRelease)
        response.reset();
    // A request queued while the slot was taken finds it free, or is seen
    // here (both sides write before they read). A held request gave its
    // slot up when it was held (LeaveTasks).
    if (held)
        lane.held.giveBack();
    else
        lane.activeTasks.fetch_sub(1);
    // A stop may wait for this count now: it is told. When stopping is not
    // set yet, the stop's first look at the counts comes after this one
    // went down (both are sequentially consistent), so nothing is missed.
    if (stopping.load()) {
        std::lock_guard<std::mutex> guard(tasksEndedMutex);
        tasksEnded.notify_all();
    }
    if ((slowRelease || !takesNext) && lane.queued.load() != 0) {
        std::lock_guard<BriefLock> guard(lock);
        WakeRunnersLocked();
    }
    response.reset();
}

void NPT_HttpServer::Impl::LeaveTasks(TaskLane& lane)
{
    // As EndTask gives a slot back.
    lane.activeTasks.fetch_sub(1);
    if (lane.queued.load() != 0) {
        std::lock_guard<BriefLock> guard(lock);
        WakeRunnersLocked();
    }
}

std::unique_ptr<NPT_HttpResponse> NPT_HttpServer::Impl::Serve(Connection& c, bool& again, bool& held)
{
    again = false;
    held = false;
    Outgoing& out = c.out;
    if (!out.response)
        RunRequest(c, held);
    SendState state = out.expired ? SendState::Failed : Pump(c);
    if (state == SendState::Done && out.cut)
        state = SendState::Failed;
    if (state == SendState::Blocked) {
        // The client takes no more for now: its connection waits in its set
        // and this task is free for other requests.
        if (!stopping && Park(c))
            return nullptr;
        state = SendState::Failed;
    }
    std::unique_ptr<NPT_HttpResponse> response = std::move(out.response);
    const bool keepAlive = out.keepAlive && state == SendState::Done;
    out.Reset();
    if (state == SendState::Done) {
        if (auto callback = response->TakeAfterSent()) {
            try {
                callback();
            } catch (...) {
                NPT_ReportCurrentException(FailureLine(c.request.get(), "the work after the answer failed"));
            }
        }
    }
    if (!keepAlive || stopping) {
        Close(c);
        return response;
    }
    c.request.reset();
    c.bodyHold.reset();
    c.reader.Reset();
    c.headStarted = false;
    c.waitingSince = Clock::now();
    c.deadline = c.waitingSince + std::chrono::milliseconds(config.idleTimeoutMs);
    if (!c.input.empty()) {
        // The next request is already here (pipelined).
        switch (ProcessInput(c, c.waitingSince)) {
        case InputState::Ready:
            again = true;
            return response;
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
    NetSet& s = *c.set;
    std::lock_guard<BriefLock> guard(s.lock);
    c.where = Connection::Where::Reactor;
    if (c.pendingEvents != 0) {
        s.handBack.push_back(c.id);
        s.wake.Signal();
    }
}

bool NPT_HttpServer::Impl::Park(Connection& c)
{
    NetSet& s = *c.set;
    std::lock_guard<BriefLock> guard(s.lock);
    // Only time in which the client took no bytes counts against it.
    if (c.out.progressed)
        c.out.lastTaken = Clock::now();
    c.deadline = c.out.lastTaken + std::chrono::milliseconds(c.out.stallMs);
    c.out.progressed = false;
    c.where = Connection::Where::Parked;
    // Asked anew each time: room that came since the socket last refused
    // bytes is reported at once.
    if (s.poller.Modify(c.fd.Get(), kConnectionEvents | platform::Poller::kWritable, c.id))
        return true;
    c.where = Connection::Where::Busy;
    return false;
}

NPT_HttpServer::Impl::SendState NPT_HttpServer::Impl::Pump(Connection& c)
{
    Outgoing& out = c.out;
    for (;;) {
        while (!out.pending.empty()) {
            size_t n = 0;
            switch (platform::SendSome(c.fd.Get(), out.pending.data(), out.pending.size(), n)) {
            case platform::Transfer::Moved:
                out.pending.remove_prefix(n);
                out.progressed = true;
                break;
            case platform::Transfer::WouldBlock:
                return SendState::Blocked;
            case platform::Transfer::Closed:
            case platform::Transfer::Failed:
                return SendState::Failed;
            }
        }
        if (!out.memoryBody.empty()) {
            out.pending = std::exchange(out.memoryBody, {});
            continue;
        }
        if (!out.stream)
            return SendState::Done;
        if (out.length >= 0 && out.streamed >= out.length) {
            out.stream = nullptr;
            continue;
        }
        // A client that has gone frees its task before the stream is asked
        // for more (a stream may take seconds to give its next bytes).
        if (stopping || platform::SocketHungUp(c.fd.Get()))
            return SendState::Failed;
        size_t want = kBodyChunk;
        if (out.length >= 0)
            want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), out.length - out.streamed));
        // Room in front for a chunk's size line and behind for its end.
        constexpr size_t kChunkHead = 16;
        if (out.chunk.empty())
            out.chunk.resize(kBodyChunk + 32);
        char* const data = out.chunk.data() + kChunkHead;
        NPT_Size got = 0;
        NPT_Result r;
        try {
            r = out.stream->Read(data, static_cast<NPT_Size>(want), &got);
        } catch (...) {
            NPT_ReportCurrentException(FailureLine(c.request.get(), "the body stream failed, the answer is cut"));
            r = NPT_ERROR_READ_FAILED;
        }
        if (r == NPT_ERROR_EOS && out.length < 0) {
            out.stream = nullptr;
            if (out.chunked)
                out.pending = "0\r\n\r\n";
            continue;
        }
        if (r != NPT_SUCCESS)
            return SendState::Failed; // ended before the announced length, or failed: the client must see a cut
        if (got == 0)
            continue;
        got = static_cast<NPT_Size>(std::min<size_t>(got, want));
        out.streamed += got;
        if (out.chunked) {
            char head[kChunkHead];
            const int n = std::snprintf(head, sizeof head, "%X\r\n", got);
            std::memcpy(data - n, head, static_cast<size_t>(n));
            std::memcpy(data + got, "\r\n", 2);
            out.pending = std::string_view(data - n, static_cast<size_t>(n) + got + 2);
        } else {
            out.pending = std::string_view(data, got);
        }
    }
}

void NPT_HttpServer::Impl::RunRequest(Connection& c, bool& held)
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
    NPT_HttpRequestContext context(c.local, c.remote, c.fd.Get());
    std::unique_ptr<NPT_HttpResponse> response;
    bool headersOnly = false;
    const bool refused = c.refusal != nullptr;
    if (refused) {
        response = std::move(c.refusal);
    } else {
        // What the handler's waits below the kit watch, and the held
        // places they may take (a lane without a task limit has no count of
        // tasks to leave, and its requests are never held).
        TaskLane& lane = LaneOf(c);
        KT::requestContext waits {
            .clientSocket = c.fd.Get(), .held = lane.limit != 0 ? &lane.held : nullptr, .stopFd = requestsStop.Fd()};
        {
            const KT::requestScope scope(waits);
            try {
                listener.ProcessHttpRequest(request, context, response, headersOnly);
            } catch (...) {
                NPT_ReportCurrentException(FailureLine(&request, "the handler failed, answered 500"));
                response.reset();
            }
        }
        held = waits.holdsPlace;
    }
    if (!response)
        response = std::make_unique<NPT_HttpResponse>(500, "Internal Server Error");
    if (request.GetMethod() == "HEAD")
        headersOnly = true;

    const bool http11 = request.GetProtocol() == NPT_HTTP_PROTOCOL_1_1;
    const NPT_String* requestConnection = request.GetHeaders().GetHeaderValue("Connection");
    bool keepAlive = http11 ? !HasToken(requestConnection, "close") : HasToken(requestConnection, "keep-alive");
    if (HasToken(response->GetHeaders().GetHeaderValue("Connection"), "close") || refused)
        keepAlive = false; // a refused request's body is still on its way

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

    Outgoing& out = c.out;
    out.stallMs = config.outputStallTimeoutMs;
    auto* memory = dynamic_cast<NPT_MemoryStream*>(stream.get());
    if (response->GetOutputStallTimeout() != 0)
        out.stallMs = static_cast<int>(response->GetOutputStallTimeout() * 1000);
    else if (stream && !stream->IsHeldInMemory())
        out.stallMs = config.streamOutputStallTimeoutMs;
    out.mayPause = response->GetClientMayPause();
    out.pausedMs = config.pausedOutputTimeoutMs;
    out.progressed = true; // the stall time counts from the request's answer
    out.keepAlive = keepAlive;

    const bool sendBody = !headersOnly && !noBody && stream && length != 0;
    if (sendBody && memory && !chunked) {
        // A small body held in memory goes out with its head in one write;
        // a big one goes from where it is (the buffer stays small).
        NPT_Position position = 0;
        memory->Tell(position);
        const std::string& bytes = memory->GetBytes();
        const size_t available = bytes.size() - std::min<size_t>(bytes.size(), static_cast<size_t>(position));
        if (available < static_cast<size_t>(length)) {
            out.cut = true; // the entity announces more than the memory holds
            out.response = std::move(response);
            return;
        } else if (static_cast<size_t>(length) <= kBodyChunk) {
            head.append(bytes, static_cast<size_t>(position), static_cast<size_t>(length));
        } else {
            out.memoryBody = std::string_view(bytes).substr(static_cast<size_t>(position), static_cast<size_t>(length));
        }
    } else if (sendBody) {
        out.stream = stream;
        out.chunked = chunked;
        out.length = length;
    } else if (!headersOnly && !noBody && !stream && length > 0) {
        out.cut = true; // a length without a body: nothing can honour it
    }
    out.pending = head;
    out.response = std::move(response);
}
