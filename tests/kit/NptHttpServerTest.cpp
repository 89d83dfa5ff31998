#include "foundation/core/CallOnDestroy.h"
#include "foundation/threads/KTDetachedCall.h"
#include "foundation/threads/KTRequestContext.h"
#include "kit/internal/LoopFaults.h"
#include "kit/PltHttpServer.h"

#include "tests/kit/KitTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kittest::MakeRequest;
using kittest::RawClient;
using kittest::RawResponse;

namespace {

// Shared state of the streams a test server hands out (and of its held
// handlers).
struct StreamProbe {
    std::atomic<int> open {0};
    std::atomic<int> released {0};
    std::atomic<int> heldHandlers {0}; // HeldHandler requests that came
    std::atomic<int> holding {0};      // "hold" streams that have come to their held read
    std::mutex lock;
    std::condition_variable changed;
    int gateOpen = 0; // how many held streams may finish
};

// A response stream whose behaviour the request picks: "short" ends at half
// its announced length, "fail" fails there, "throw" throws there, "slow" gives 1 KiB every 20 ms
// for ever, "hold" waits at its first read until the test opens its gate,
// "unsized" does not tell its size (so it is sent chunked). Each KiB from
// offset n holds the letter 'a' + n % 26 (ProbeBytes).
class ProbeStream : public NPT_InputStream {
public:
    ProbeStream(StreamProbe& probe, std::string mode, uint64_t size) : probe_(probe), mode_(std::move(mode)), size_(size)
    {
        ++probe_.open;
    }
    ~ProbeStream() override { ++probe_.released; }

    NPT_Result Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead) override
    {
        if (bytesRead)
            *bytesRead = 0;
        if (mode_ == "hold" && !waited_) {
            ++probe_.holding;
            std::unique_lock guard(probe_.lock);
            probe_.changed.wait(guard, [&] { return probe_.gateOpen > 0; });
            --probe_.gateOpen;
            waited_ = true;
        }
        if ((mode_ == "short" || mode_ == "fail") && position_ >= size_ / 2)
            return mode_ == "short" ? NPT_ERROR_EOS : NPT_ERROR_READ_FAILED;
        if (mode_ == "throw" && position_ >= size_ / 2)
            throw std::runtime_error("the probe stream broke");
        if (mode_ == "slow")
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (position_ >= size_)
            return NPT_ERROR_EOS;
        NPT_Size n = static_cast<NPT_Size>(std::min<uint64_t>({bytesToRead, size_ - position_, 1024}));
        std::memset(buffer, 'a' + static_cast<int>(position_ % 26), n);
        position_ += n;
        if (bytesRead)
            *bytesRead = n;
        return NPT_SUCCESS;
    }
    NPT_Result Seek(NPT_Position) override { return NPT_FAILURE; }
    NPT_Result Tell(NPT_Position& offset) override
    {
        offset = position_;
        return NPT_SUCCESS;
    }
    NPT_Result GetSize(NPT_LargeSize& size) override
    {
        size = size_;
        return mode_ == "unsized" ? NPT_FAILURE : NPT_SUCCESS;
    }
    NPT_Result GetAvailable(NPT_LargeSize& available) override
    {
        available = size_ - position_;
        return NPT_SUCCESS;
    }

private:
    StreamProbe& probe_;
    std::string mode_;
    uint64_t size_;
    uint64_t position_ = 0;
    bool waited_ = false;
};

// The first size bytes a ProbeStream gives.
std::string ProbeBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i / 1024 * 1024) % 26);
    return bytes;
}

class EchoHandler : public NPT_HttpRequestHandler {
public:
    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override
    {
        NPT_DataBuffer body;
        if (request.GetEntity())
            request.GetEntity()->Load(body);
        auto& h = response.GetHeaders();
        h.SetHeader("X-Method", request.GetMethod().c_str());
        h.SetHeader("X-Raw-Path", request.GetUrl().GetPath().c_str());
        h.SetHeader("X-Path", request.GetUrl().GetDecodedPath().c_str());
        h.SetHeader("X-Query", request.GetUrl().GetQuery().c_str());
        h.SetHeader("X-Remote", context.GetRemoteAddress().GetIpAddress().ToString().c_str());
        h.SetHeader("X-Local", context.GetLocalAddress().GetIpAddress().ToString().c_str());
        const NPT_String* agent = request.GetHeaders().GetHeaderValue("user-agent");
        h.SetHeader("X-Agent", agent ? agent->c_str() : "(none)");
        return PLT_HttpHelper::SetBody(response, NPT_String(reinterpret_cast<const char*>(body.GetData()), body.GetDataSize()),
                                       "text/plain");
    }
};

// Throws what the last element of the path names: "standard" a standard
// exception, "split" one whose text holds a line break, anything else an int.
class ThrowingHandler : public NPT_HttpRequestHandler {
public:
    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext&, NPT_HttpResponse&) override
    {
        const NPT_String& path = request.GetUrl().GetPath();
        const NPT_String last = path.substr(path.rfind('/') + 1);
        if (last == "standard")
            throw std::runtime_error("the disk is on fire");
        if (last == "split")
            throw std::runtime_error("first line\r\nsecond line");
        throw 42;
    }
};

class StreamHandler : public NPT_HttpRequestHandler {
public:
    explicit StreamHandler(StreamProbe& probe) : probe_(probe) {}
    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext&, NPT_HttpResponse& response) override
    {
        NPT_UrlQuery query(request.GetUrl().GetQuery().c_str());
        const char* mode = query.GetField("mode");
        const char* size = query.GetField("size");
        auto stream = std::make_shared<ProbeStream>(probe_, mode ? mode : "", size ? std::strtoull(size, nullptr, 10) : 0);
        response.GetEntity()->SetInputStream(stream, true);
        response.GetEntity()->SetContentType("audio/x-test");
        response.SetClientMayPause(query.GetField("pause") != nullptr);
        return NPT_SUCCESS;
    }

private:
    StreamProbe& probe_;
};

class TestServer {
public:
    explicit TestServer(NPT_Cardinal maxTasks = 20, std::function<void(NPT_HttpServerConfig&)> configure = {})
        : server(NPT_IpAddress::Loopback, 0, false, maxTasks), bigEcho(new EchoHandler())
    {
        if (configure)
            configure(server.Config());
        server.AddRequestHandler(new NPT_HttpStaticRequestHandler(std::string(1024, 'x').c_str(), "text/plain"), "/static",
                                 false, true);
        bigEcho->SetMaxRequestBodySize(4 * 1024 * 1024);
        server.AddRequestHandler(bigEcho, "/big", false, true);
        server.AddRequestHandler(new EchoHandler(), "/echo", true, true);
        server.AddRequestHandler(new StreamHandler(probe), "/stream", false, true);
        server.AddRequestHandler(new ThrowingHandler(), "/throw/", true, true);
        EXPECT_EQ(server.Start(), NPT_SUCCESS);
        port = server.GetPort();
    }
    ~TestServer()
    {
        {
            std::lock_guard guard(probe.lock);
            probe.gateOpen = 1000;
        }
        probe.changed.notify_all();
        server.Stop();
    }

    StreamProbe probe;
    PLT_HttpServer server;
    EchoHandler* bigEcho;
    uint16_t port = 0;
};

std::string ChunkedPost(const std::string& path, const std::string& chunks)
{
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Lets count more held streams of the server finish.
void OpenGate(TestServer& t, int count)
{
    {
        std::lock_guard guard(t.probe.lock);
        t.probe.gateOpen += count;
    }
    t.probe.changed.notify_all();
}

// Adds control-class handlers to a test server: "/control/stream" (as
// "/stream") and "/control/static" (as "/static").
void AddControlHandlers(TestServer& t)
{
    auto* stream = new StreamHandler(t.probe);
    stream->SetTaskClass(NPT_HttpTaskClass::Control);
    t.server.AddRequestHandler(stream, "/control/stream", false, true);
    auto* page = new NPT_HttpStaticRequestHandler(std::string(1024, 'c').c_str(), "text/plain");
    page->SetTaskClass(NPT_HttpTaskClass::Control);
    t.server.AddRequestHandler(page, "/control/static", false, true);
}

// Waits for one opening of the probe's gate, as a held stream does.
void WaitAtGate(StreamProbe& probe)
{
    std::unique_lock guard(probe.lock);
    probe.changed.wait(guard, [&] { return probe.gateOpen > 0; });
    --probe.gateOpen;
}

// Holds its request inside a call that nothing but the test ends, as a
// handler held inside a call on a share that stopped answering: each request
// waits for one opening of the probe's gate, then is answered "let go".
class HeldHandler : public NPT_HttpRequestHandler {
public:
    explicit HeldHandler(StreamProbe& probe) : probe_(probe) {}
    NPT_Result SetupResponse(NPT_HttpRequest&, const NPT_HttpRequestContext&, NPT_HttpResponse& response) override
    {
        ++probe_.heldHandlers;
        WaitAtGate(probe_);
        return PLT_HttpHelper::SetBody(response, "let go", "text/plain");
    }

private:
    StreamProbe& probe_;
};

// Waits, as a handler that reads a share does, for a call that the pipe holds
// (KT::callDetached with a request grace, 20 s unless given, counted in
// limit; the call sets held once it has begun): answers "answered" when the
// call returns, and 503 "not now" when the wait ended first, after
// afterWait (when given) has run: the work of making the answer.
class HeldCallHandler : public NPT_HttpRequestHandler {
public:
    HeldCallHandler(std::shared_ptr<concurrencytest::Pipe> pipe, const KT::detachedCallLimit& limit,
                    std::shared_ptr<std::atomic<bool>> held,
                    std::chrono::milliseconds grace = std::chrono::seconds(20), std::function<void()> afterWait = {})
        : pipe_(std::move(pipe)), limit_(limit), held_(std::move(held)), grace_(grace), afterWait_(std::move(afterWait))
    {
    }
    NPT_Result SetupResponse(NPT_HttpRequest&, const NPT_HttpRequestContext&, NPT_HttpResponse& response) override
    {
        KT::detachedWait wait;
        wait.until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        wait.requestGrace = grace_;
        const std::optional<int> answer = KT::callDetached<int>(
            [pipe = pipe_, held = held_] {
                held->store(true);
                char byte = 0;
                (void)::read(pipe->readEnd, &byte, 1);
                return 1;
            },
            wait, limit_);
        if (!answer) {
            if (afterWait_)
                afterWait_();
            response.SetStatus(503, "Service Unavailable");
            return PLT_HttpHelper::SetBody(response, "not now", "text/plain");
        }
        return PLT_HttpHelper::SetBody(response, "answered", "text/plain");
    }

private:
    std::shared_ptr<concurrencytest::Pipe> pipe_;
    const KT::detachedCallLimit& limit_;
    std::shared_ptr<std::atomic<bool>> held_;
    std::chrono::milliseconds grace_;
    std::function<void()> afterWait_;
};

// Answers what the waits below a handler are told of its request: whether
// the connection they watch is the request's (its peer's port), and the
// ceiling of the held places of its class ("none" without one).
class RequestWaitsHandler : public NPT_HttpRequestHandler {
public:
    NPT_Result SetupResponse(NPT_HttpRequest&, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override
    {
        const KT::requestContext* request = KT::currentRequest();
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        const bool watched = request && request->clientSocket >= 0 &&
                             ::getpeername(request->clientSocket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                             ntohs(peer.sin_port) == context.GetRemoteAddress().GetPort();
        auto& h = response.GetHeaders();
        h.SetHeader("X-Watches-Client", watched ? "yes" : "no");
        h.SetHeader("X-Held-Ceiling",
                    request && request->held ? std::to_string(request->held->ceiling()).c_str() : "none");
        return PLT_HttpHelper::SetBody(response, "waits", "text/plain");
    }
};

// What the requests of a SlowCallHandler share: the call of each waits for
// the pipe (until its write end is closed).
struct SlowCalls {
    std::shared_ptr<concurrencytest::Pipe> gate = std::make_shared<concurrencytest::Pipe>();
    std::atomic<KT::heldTaskPlaces*> places {nullptr}; // of the handler's class, once a request came
};

// Makes one call that the gate holds, waited for as a request's call on a
// slow disk is (a grace of 200 ms), and answers 200 "answered" when it
// answered, else 503 with the wait's end in X-End.
class SlowCallHandler : public NPT_HttpRequestHandler {
public:
    explicit SlowCallHandler(SlowCalls& calls) : calls_(calls) {}
    NPT_Result SetupResponse(NPT_HttpRequest&, const NPT_HttpRequestContext&, NPT_HttpResponse& response) override
    {
        if (const KT::requestContext* request = KT::currentRequest())
            calls_.places.store(request->held);
        KT::detachedWait wait;
        wait.until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        wait.requestGrace = std::chrono::milliseconds(200);
        KT::detachedEnd end {};
        const std::optional<int> answer = KT::callDetached<int>(
            [gate = calls_.gate] {
                char byte = 0;
                (void)::read(gate->readEnd, &byte, 1);
                return 1;
            },
            wait, limit_, &end);
        if (answer)
            return PLT_HttpHelper::SetBody(response, "answered", "text/plain");
        response.SetStatus(503, "Service Unavailable");
        response.GetHeaders().SetHeader("X-End", end == KT::detachedEnd::NoHeldPlace ? "no held place" : "other");
        return NPT_SUCCESS;
    }

private:
    SlowCalls& calls_;
    KT::detachedCallLimit limit_ {64};
};

// What a WatchingHandler saw of its client.
struct ClientWatch {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool go = false;
    bool closedOnEntry = true;
    std::optional<bool> closedAfterWait;

    template <typename Predicate>
    bool WaitFor(Predicate done)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), done);
    }
    void Go()
    {
        {
            std::lock_guard guard(lock);
            go = true;
        }
        changed.notify_all();
    }
};

// Asks the context whether its client has closed when the request arrives
// and again after it has waited for the test's go, as a handler does that
// waited on something slow. With the query "until=closed" the second look
// waits for the close (the client's end may still be on its way through
// the loopback when the go comes); otherwise it looks once.
class WatchingHandler : public NPT_HttpRequestHandler {
public:
    explicit WatchingHandler(ClientWatch& watch) : watch_(watch) {}
    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override
    {
        {
            std::unique_lock guard(watch_.lock);
            watch_.closedOnEntry = context.ClientHasClosed();
            watch_.entered = true;
            watch_.changed.notify_all();
            watch_.changed.wait(guard, [&] { return watch_.go; });
        }
        bool closed = context.ClientHasClosed();
        if (!closed && request.GetUrl().GetQuery() == "until=closed")
            closed = concurrencytest::Eventually([&] { return context.ClientHasClosed(); });
        {
            std::lock_guard guard(watch_.lock);
            watch_.closedAfterWait = closed;
        }
        watch_.changed.notify_all();
        return PLT_HttpHelper::SetBody(response, "watched", "text/plain");
    }

private:
    ClientWatch& watch_;
};

} // namespace

// Malformed and refused requests: each gets its status and the connection
// closes, whether the bytes arrive at once or in random pieces.
TEST(NPT_HttpServer, RefusesBadRequestsAndCloses)
{
    TestServer t;
    struct Case {
        const char* name;
        std::string input;
        int status;
    };
    const std::vector<Case> cases = {
        {.name = "request line without protocol", .input = "GET /echo\r\n\r\n", .status = 400},
        {.name = "unknown protocol version", .input = "GET /echo HTTP/2.0\r\n\r\n", .status = 505},
        {.name = "header without colon", .input = "GET /echo HTTP/1.1\r\nHost t\r\n\r\n", .status = 400},
        {.name = "folded header", .input = "GET /echo HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", .status = 400},
        {.name = "NUL in decoded path", .input = "GET /echo/a%00b HTTP/1.1\r\n\r\n", .status = 400},
        {.name = "head over 16 KiB", .input = "GET /echo HTTP/1.1\r\nX-Long: " + std::string(17000, 'a') + "\r\n\r\n", .status = 431},
        {.name = "transfer encoding with length",
         .input = "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         .status = 400},
        {.name = "unequal lengths", .input = "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", .status = 400},
        {.name = "length list that differs", .input = "POST /echo HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd", .status = 400},
        {.name = "chunk size -1", .input = ChunkedPost("/echo", "-1\r\nabc\r\n0\r\n\r\n"), .status = 400},
        {.name = "chunk size 2^64", .input = ChunkedPost("/echo", "10000000000000000\r\nabc\r\n0\r\n\r\n"), .status = 400},
        {.name = "chunk without CRLF after its data", .input = ChunkedPost("/echo", "3\r\nabcX\r\n0\r\n\r\n"), .status = 400},
        {.name = "chunk size line without CR", .input = ChunkedPost("/echo", "3\nabc\r\n0\r\n\r\n"), .status = 400},
        {.name = "unknown transfer coding", .input = "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", .status = 501},
        {.name = "body over the default cap", .input = "POST /echo HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", .status = 413},
        {.name = "chunked body over the cap",
         .input = ChunkedPost("/echo", "100001\r\n" + std::string(0x100001, 'z') + "\r\n0\r\n\r\n"), .status = 413},
    };
    for (const Case& c : cases) {
        for (uint32_t seed : {0u, 17u}) {
            SCOPED_TRACE(std::string(c.name) + (seed ? ", split with seed " + std::to_string(seed) : ", whole"));
            RawClient client(t.port);
            ASSERT_TRUE(client.Connected());
            if (seed == 0 || c.input.size() > 20000)
                client.Send(c.input);
            else
                client.SendSplit(c.input, seed);
            const RawResponse r = client.Read();
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.Header("connection"), "close");
            EXPECT_TRUE(client.WaitClosed());
        }
    }
}

// Good requests in random pieces: the handler sees the same method, paths,
// query, headers and body.
TEST(NPT_HttpServer, ReadsRequestsSplitAnywhere)
{
    TestServer t;
    struct Case {
        const char* name;
        std::string input;
        std::string body;
        std::string path;
        std::string rawPath;
    };
    const std::vector<Case> cases = {
        {.name = "GET with query", .input = MakeRequest("GET", "/echo/a%20b+c?x=1&y", {"User-Agent: Probe/1"}),
         .body = "", .path = "/echo/a b+c", .rawPath = "/echo/a%20b+c"},
        {.name = "POST with length", .input = MakeRequest("POST", "/echo", {}, "hello world"), .body = "hello world",
         .path = "/echo", .rawPath = "/echo"},
        {.name = "chunked POST with extension and trailer",
         .input = ChunkedPost("/echo", "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n"),
         .body = "hello world", .path = "/echo", .rawPath = "/echo"},
        {.name = "empty lines before the request line", .input = "\r\n\r\n" + MakeRequest("GET", "/echo"), .body = "",
         .path = "/echo", .rawPath = "/echo"},
        {.name = "absolute target", .input = MakeRequest("GET", "http://127.0.0.1:1/echo/x?q"), .body = "",
         .path = "/echo/x", .rawPath = "/echo/x"},
    };
    for (const Case& c : cases) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            RawClient client(t.port);
            client.SendSplit(c.input, seed);
            const RawResponse r = client.Read();
            ASSERT_TRUE(r.complete);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.Header("x-path"), c.path);
            EXPECT_EQ(r.Header("x-raw-path"), c.rawPath);
            EXPECT_EQ(r.Header("x-remote"), "127.0.0.1");
            EXPECT_EQ(r.Header("x-local"), "127.0.0.1");
        }
    }
}

TEST(NPT_HttpServer, KeepsAliveAndAnswersPipelinedRequestsInOrder)
{
    TestServer t;
    RawClient client(t.port);
    client.Send(MakeRequest("GET", "/echo/1") + MakeRequest("POST", "/echo/2", {}, "two") + MakeRequest("HEAD", "/static")
                + MakeRequest("GET", "/echo/4"));

    const RawResponse first = client.Read();
    const RawResponse second = client.Read();
    const RawResponse third = client.Read(30000, true);
    const RawResponse fourth = client.Read();

    EXPECT_EQ(first.Header("x-path"), "/echo/1");
    EXPECT_EQ(second.Header("x-path"), "/echo/2");
    EXPECT_EQ(second.body, "two");
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.Header("content-length"), "1024");
    EXPECT_EQ(fourth.Header("x-path"), "/echo/4"); // the HEAD answer carried no body
    EXPECT_FALSE(fourth.Has("connection"));
    EXPECT_FALSE(client.WaitClosed(200));
}

// A pipeline longer than the network thread reads in one round (about
// 200 KiB of requests sent at once) is answered whole and in order.
TEST(NPT_HttpServer, AnswersEveryRequestOfALongPipeline)
{
    TestServer t;
    RawClient client(t.port);
    const std::string padding(600, 'p');
    std::string pipeline;
    for (int i = 0; i < 300; ++i)
        pipeline += MakeRequest("GET", "/echo/" + std::to_string(i), {"X-Padding: " + padding});

    ASSERT_TRUE(client.Send(pipeline));

    for (int i = 0; i < 300; ++i) {
        const RawResponse r = client.Read();
        ASSERT_TRUE(r.complete) << "answer " << i;
        ASSERT_EQ(r.Header("x-path"), "/echo/" + std::to_string(i));
    }
}

// A client that ends its side right after its request (as some HTTP/1.0
// clients do) gets the answer, then the server closes at once rather than
// when the connection would have idled out.
TEST(NPT_HttpServer, AnswersAndClosesWhenTheClientEndsItsSide)
{
    TestServer t;
    struct Case {
        const char* name;
        std::string requests;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {.name = "one request", .requests = MakeRequest("GET", "/echo/1"), .paths = {"/echo/1"}},
        {.name = "two pipelined requests", .requests = MakeRequest("GET", "/echo/1") + MakeRequest("GET", "/echo/2"),
         .paths = {"/echo/1", "/echo/2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(t.port);
        client.Send(c.requests);
        client.ShutdownWrite();

        for (const std::string& path : c.paths)
            EXPECT_EQ(client.Read().Header("x-path"), path);
        EXPECT_TRUE(client.WaitClosed(30000));
    }
}

TEST(NPT_HttpServer, ServesHttp10ClientsAndClosesUnlessAskedToKeepAlive)
{
    TestServer t;
    {
        RawClient client(t.port);
        client.Send(MakeRequest("GET", "/static", {}, {}, "HTTP/1.0"));
        const RawResponse r = client.Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), 1024u);
        EXPECT_EQ(r.Header("connection"), "close");
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        RawClient client(t.port);
        client.Send(MakeRequest("GET", "/static", {"Connection: keep-alive"}, {}, "HTTP/1.0"));
        EXPECT_EQ(client.Read().status, 200);
        client.Send(MakeRequest("GET", "/static", {"Connection: close"}));
        const RawResponse r = client.Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("connection"), "close");
        EXPECT_TRUE(client.WaitClosed());
    }
}

TEST(NPT_HttpServer, PathWithoutHandlerGets404WithDefaultServer)
{
    TestServer t;
    t.server.SetHandlerServerHeader("Handler/1.0");
    NPT_HttpDefaults::SetServerHeader("Default/2.0");
    RawClient client(t.port);

    client.Send(MakeRequest("GET", "/nothing") + MakeRequest("GET", "/static"));
    const RawResponse missing = client.Read();
    const RawResponse found = client.Read();

    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, "Not Found");
    EXPECT_EQ(missing.Header("server"), "Default/2.0");
    EXPECT_EQ(found.Header("server"), "Handler/1.0");
}

// A stream that ends before its announced length, or fails, cuts the
// response: the client sees the connection close short of the length.
TEST(NPT_HttpServer, ClosesWhenABodyStreamEndsEarlyOrFails)
{
    TestServer t;
    for (const char* mode : {"short", "fail"}) {
        SCOPED_TRACE(mode);
        RawClient client(t.port);
        client.Send(MakeRequest("GET", std::string("/stream?mode=") + mode + "&size=100000"));
        const RawResponse r = client.Read();
        EXPECT_EQ(r.Header("content-length"), "100000");
        EXPECT_FALSE(r.complete);
        EXPECT_GE(r.body.size(), 50000u);
        EXPECT_LT(r.body.size(), 51200u);
        EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_TRUE(concurrencytest::Eventually([&] { return t.probe.released == 2; }));
}

// A handler that throws is answered 500 as before, and one error line names
// the request (method and path, not the query) and the exception's text; a
// text with a line break still makes one line. A body stream that throws cuts
// its answer and says so in one line too.
TEST(NPT_HttpServer, ReportsWhatThrewWithTheRequest)
{
    TestServer t;
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        int status;
        bool complete;
        std::string line;
    };
    const Case cases[] = {
        {.name = "standard exception", .method = "GET", .target = "/throw/standard?key=secret", .status = 500,
         .complete = true, .line = "HTTP GET /throw/standard: the handler failed, answered 500: the disk is on fire"},
        {.name = "other exception", .method = "HEAD", .target = "/throw/other", .status = 500, .complete = true,
         .line = "HTTP HEAD /throw/other: the handler failed, answered 500: an exception of unknown type"},
        {.name = "text with a line break", .method = "GET", .target = "/throw/split", .status = 500, .complete = true,
         .line = "HTTP GET /throw/split: the handler failed, answered 500: first line  second line"},
        {.name = "body stream", .method = "GET", .target = "/stream?mode=throw&size=100000", .status = 200,
         .complete = false, .line = "HTTP GET /stream: the body stream failed, the answer is cut: the probe stream broke"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kittest::ErrorLines errors;
        RawClient client(t.port);

        client.Send(MakeRequest(c.method, c.target));
        const RawResponse r = client.Read(30000, c.method == "HEAD");

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.complete, c.complete);
        ASSERT_TRUE(errors.WaitFor(1));
        EXPECT_EQ(errors.Taken(), std::vector<std::string>{c.line});
    }
}

TEST(NPT_HttpServer, DepartedClientReleasesItsStream)
{
    TestServer t;
    RawClient client(t.port);
    client.Send(MakeRequest("GET", "/stream?mode=slow&size=100000000"));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.open == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    client.Close();

    EXPECT_TRUE(concurrencytest::Eventually([&] { return t.probe.released == 1; }));
}

// Twenty responses held open occupy every task; a 21st request waits in line
// and is answered as soon as one of them ends.
TEST(NPT_HttpServer, QueuesRequestsBeyondTheTaskLimitUntilATaskEnds)
{
    TestServer t(20);
    std::vector<RawClient> held;
    for (int i = 0; i < 20; ++i) {
        held.emplace_back(t.port);
        held.back().Send(MakeRequest("GET", "/stream?mode=hold&size=10"));
    }
    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.open == 20; }));
    RawClient waiting(t.port);
    waiting.Send(MakeRequest("GET", "/static"));

    EXPECT_FALSE(waiting.Read(500).complete);
    {
        std::lock_guard guard(t.probe.lock);
        t.probe.gateOpen = 1;
    }
    t.probe.changed.notify_all();

    const RawResponse r = waiting.Read(30000);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), 1024u);
}

// With a limit of their own, control requests are answered while every media
// task is held, and wait only for control tasks; media requests still wait
// for media tasks.
TEST(NPT_HttpServer, ControlRequestsHaveTasksOfTheirOwn)
{
    TestServer t(1, [](NPT_HttpServerConfig& config) { config.maxControlTasks = 1; });
    AddControlHandlers(t);
    RawClient heldMedia(t.port);
    heldMedia.Send(MakeRequest("GET", "/stream?mode=hold&size=10"));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.open == 1; }));

    RawClient control(t.port);
    control.Send(MakeRequest("GET", "/control/static"));
    const RawResponse answered = control.Read();

    EXPECT_TRUE(answered.complete);
    EXPECT_EQ(answered.body, std::string(1024, 'c'));

    RawClient heldControl(t.port);
    heldControl.Send(MakeRequest("GET", "/control/stream?mode=hold&size=10"));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.open == 2; }));
    RawClient waitingControl(t.port);
    RawClient waitingMedia(t.port);
    waitingControl.Send(MakeRequest("GET", "/control/static"));
    waitingMedia.Send(MakeRequest("GET", "/static"));

    EXPECT_FALSE(waitingControl.Read(500).complete);
    EXPECT_FALSE(waitingMedia.Read(500).complete);
    OpenGate(t, 2);
    const RawResponse control2 = waitingControl.Read();
    const RawResponse media2 = waitingMedia.Read();
    EXPECT_TRUE(control2.complete);
    EXPECT_EQ(control2.body, std::string(1024, 'c'));
    EXPECT_TRUE(media2.complete);
    EXPECT_EQ(media2.body, std::string(1024, 'x'));
}

// A handler's waits below the kit are told its request's connection, to end
// once the client has gone, and the held places of its class of tasks: 32
// of each class with a task limit, beside the class's tasks. A server
// without a task limit holds no request; a thread that answers no request
// has none of it.
TEST(NPT_HttpServer, TellsAHandlersWaitsItsConnectionAndTheHeldPlacesOfItsClass)
{
    struct Case {
        const char* name;
        NPT_Cardinal maxTasks;
        NPT_Cardinal maxControlTasks;
        const char* path;
        const char* ceiling;
    };
    const Case cases[] = {
        {.name = "media", .maxTasks = 20, .maxControlTasks = 8, .path = "/waits", .ceiling = "32"},
        {.name = "control", .maxTasks = 20, .maxControlTasks = 8, .path = "/control/waits", .ceiling = "32"},
        {.name = "unsorted", .maxTasks = 5, .maxControlTasks = 0, .path = "/control/waits", .ceiling = "32"},
        {.name = "no task limit", .maxTasks = 0, .maxControlTasks = 0, .path = "/waits", .ceiling = "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer t(c.maxTasks, [&](NPT_HttpServerConfig& config) { config.maxControlTasks = c.maxControlTasks; });
        t.server.AddRequestHandler(new RequestWaitsHandler(), "/waits", false, true);
        auto* control = new RequestWaitsHandler();
        control->SetTaskClass(NPT_HttpTaskClass::Control);
        t.server.AddRequestHandler(control, "/control/waits", false, true);
        RawClient client(t.port);
        client.Send(MakeRequest("GET", c.path));

        const RawResponse r = client.Read();

        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("x-watches-client"), "yes");
        EXPECT_EQ(r.Header("x-held-ceiling"), c.ceiling);
    }
    EXPECT_EQ(KT::currentRequest(), nullptr);
}

// A request that a wait holds (its call silent for the grace) leaves its
// class's count of tasks: with one media task, six such requests are held
// one after another and wait on together, beside the task, on threads past
// the server's usual cap, and a request that does not wait is answered at
// once meanwhile. Past the held places a request that would be held is
// answered at its grace. Once the calls answer, each held request is
// answered, and every place is given back.
TEST(NPT_HttpServer, RequestsHeldByAWaitLeaveTheirTasksForTheHeldPlaces)
{
    constexpr int kHeldPlaces = 6;
    TestServer t(1, [](NPT_HttpServerConfig& config) {
        config.maxHeldTasks = kHeldPlaces;
        config.networkThreads = 1;
    });
    SlowCalls calls;
    t.server.AddRequestHandler(new SlowCallHandler(calls), "/slow", false, true);
    std::vector<RawClient> held;
    for (int i = 0; i < kHeldPlaces; ++i) {
        held.emplace_back(t.port);
        ASSERT_TRUE(held.back().Send(MakeRequest("GET", "/slow")));
    }
    ASSERT_TRUE(concurrencytest::Eventually([&] {
        const KT::heldTaskPlaces* places = calls.places.load();
        return places && places->taken() == static_cast<size_t>(kHeldPlaces);
    })) << "the requests were not all held";

    RawClient past(t.port);
    ASSERT_TRUE(past.Send(MakeRequest("GET", "/slow")));
    const RawResponse refused = past.Read();
    RawClient quick(t.port);
    ASSERT_TRUE(quick.Send(MakeRequest("GET", "/static")));
    const auto quickStart = std::chrono::steady_clock::now();
    const RawResponse quickAnswer = quick.Read(10000);
    const auto quickTook = std::chrono::steady_clock::now() - quickStart;
    calls.gate->closeWrite();

    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("x-end"), "no held place");
    EXPECT_TRUE(quickAnswer.complete) << "a request that does not wait waited behind the held ones";
    EXPECT_EQ(quickAnswer.body, std::string(1024, 'x'));
    EXPECT_LT(quickTook, std::chrono::seconds(10));
    for (size_t i = 0; i < held.size(); ++i) {
        const RawResponse answer = held[i].Read();
        EXPECT_EQ(answer.status, 200) << "request " << i;
        EXPECT_EQ(answer.body, "answered") << "request " << i;
    }
    EXPECT_TRUE(concurrencytest::Eventually([&] { return calls.places.load()->taken() == 0; }))
        << "a held request's place is given back when it ends";
}

// A server without a control limit (the web site's) does not sort its
// requests: a control handler's request waits like any other for one of the
// maxTasks tasks.
TEST(NPT_HttpServer, WithoutAControlLimitEveryRequestCountsAgainstMaxTasks)
{
    TestServer t(2);
    AddControlHandlers(t);
    RawClient heldMedia(t.port);
    RawClient heldControl(t.port);
    heldMedia.Send(MakeRequest("GET", "/stream?mode=hold&size=10"));
    heldControl.Send(MakeRequest("GET", "/control/stream?mode=hold&size=10"));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.open == 2; }));
    RawClient waiting(t.port);
    waiting.Send(MakeRequest("GET", "/control/static"));

    EXPECT_FALSE(waiting.Read(500).complete);
    OpenGate(t, 1);

    const RawResponse r = waiting.Read();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, std::string(1024, 'c'));
}

// A handler can tell whether its client is still there: not when it has
// closed, reset or ended its side of the connection, but still when it only
// sent its next request. A context without a connection has no client that
// could close.
TEST(NPT_HttpServer, TellsAHandlerWhetherItsClientHasClosed)
{
    struct Case {
        const char* name;
        std::function<void(RawClient&)> act; // while the handler waits
        bool closed;
        bool nextRequest; // the client sent one while the handler waited
    };
    const std::vector<Case> cases = {
        {.name = "connected", .act = [](RawClient&) {}, .closed = false, .nextRequest = false},
        {.name = "connected with its next request waiting",
         .act = [](RawClient& c) { c.Send(MakeRequest("GET", "/echo/next")); }, .closed = false, .nextRequest = true},
        {.name = "closed", .act = [](RawClient& c) { c.Close(); }, .closed = true, .nextRequest = false},
        {.name = "closed after sending its next request",
         .act = [](RawClient& c) {
             c.Send(MakeRequest("GET", "/echo/next"));
             c.Close();
         },
         .closed = true, .nextRequest = false},
        {.name = "reset", .act = [](RawClient& c) { c.Reset(); }, .closed = true, .nextRequest = false},
        {.name = "ended its sending side", .act = [](RawClient& c) { c.ShutdownWrite(); }, .closed = true,
         .nextRequest = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientWatch watch;
        TestServer t;
        t.server.AddRequestHandler(new WatchingHandler(watch), "/watch", false, true);
        // Lets the handler go however the case ends, before the server stops.
        struct GoOnExit {
            ClientWatch& watch;
            ~GoOnExit() { watch.Go(); }
        } goOnExit {watch};
        RawClient client(t.port);
        client.Send(MakeRequest("GET", c.closed ? "/watch?until=closed" : "/watch"));
        ASSERT_TRUE(watch.WaitFor([&] { return watch.entered; }));

        c.act(client);
        watch.Go();

        ASSERT_TRUE(watch.WaitFor([&] { return watch.closedAfterWait.has_value(); }));
        {
            std::lock_guard guard(watch.lock);
            EXPECT_FALSE(watch.closedOnEntry);
            EXPECT_EQ(*watch.closedAfterWait, c.closed);
        }
        if (!c.closed) {
            EXPECT_EQ(client.Read().body, "watched");
        }
        if (c.nextRequest) {
            EXPECT_EQ(client.Read().Header("x-path"), "/echo/next");
        }
    }
    EXPECT_FALSE(NPT_HttpRequestContext().ClientHasClosed());
}

// A network thread answers the requests it reads itself. With a single one, a
// response that holds its thread (a stream waiting for its source) must not
// hold up other connections: a request sent later, or read in the same round
// as the held one, is answered at once while the held response goes on.
TEST(NPT_HttpServer, AHeldResponseHoldsUpNoOtherConnection)
{
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "sent together" : "sent once the other is held");
        TestServer t(20, [](NPT_HttpServerConfig& config) { config.networkThreads = 1; });
        RawClient held(t.port);
        RawClient other(t.port);
        held.Send(MakeRequest("GET", "/stream?mode=hold&size=10"));
        if (!together) {
            ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.open == 1; }));
        }
        const auto start = std::chrono::steady_clock::now();

        other.Send(MakeRequest("GET", "/static"));
        const RawResponse r = other.Read(30000);

        // Answered while the held response still holds the only network
        // thread's task (it is released only with the server).
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body.size(), 1024u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_TRUE(concurrencytest::Eventually([&] { return t.probe.open == 1; }));
        EXPECT_EQ(t.probe.released, 0);
    }
}

// Clients that ask for a long stream and never read it (small receive
// buffers, as paused players) fill their sockets; their answers then wait
// without a task, so more of them than there are tasks all get their
// streams, and a page and an action are still answered. Clients that leave
// release their streams.
TEST(NPT_HttpServer, StalledStreamsHoldNoTask)
{
    constexpr int kStalled = 30;
    TestServer t(20);
    std::vector<RawClient> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.emplace_back(t.port, "127.0.0.1", nullptr, 4096);
        ASSERT_TRUE(stalled.back().Send(MakeRequest("GET", "/stream?size=30000000")));
    }
    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.open == kStalled; }, std::chrono::seconds(30)));

    RawClient page(t.port);
    page.Send(MakeRequest("GET", "/static"));
    RawClient action(t.port);
    action.Send(MakeRequest("POST", "/echo", {}, "browse"));
    const RawResponse pageAnswer = page.Read(30000);
    const RawResponse actionAnswer = action.Read(30000);

    EXPECT_TRUE(pageAnswer.complete);
    EXPECT_EQ(pageAnswer.body.size(), 1024u);
    EXPECT_TRUE(actionAnswer.complete);
    EXPECT_EQ(actionAnswer.body, "browse");
    EXPECT_EQ(t.probe.released, 0);
    stalled.clear();
    EXPECT_TRUE(
        concurrencytest::Eventually([&] { return t.probe.released == kStalled; }, std::chrono::seconds(30)));
}

// A player that pauses (stops reading) gets the rest of its stream intact
// when it reads again, whether the stream has a length or goes chunked.
// While it pauses its answer holds no task: with a single task another
// request is answered meanwhile.
TEST(NPT_HttpServer, APausedClientGetsTheRestOfItsStreamIntact)
{
    constexpr size_t kSize = 16 * 1024 * 1024 + 123;
    struct Case {
        const char* name;
        const char* mode;
        const char* transferEncoding;
    };
    for (const Case& c : {Case {"with a length", "whole", ""}, Case {"chunked", "unsized", "chunked"}}) {
        SCOPED_TRACE(c.name);
        TestServer t(1);
        RawClient player(t.port, "127.0.0.1", nullptr, 4096);
        player.Send(MakeRequest("GET", std::string("/stream?mode=") + c.mode + "&size=" + std::to_string(kSize)));
        ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.open == 1; }, std::chrono::seconds(30)));

        RawClient other(t.port);
        other.Send(MakeRequest("GET", "/static"));
        const RawResponse otherAnswer = other.Read(30000);
        const RawResponse r = player.Read(30000);

        EXPECT_TRUE(otherAnswer.complete);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.Header("transfer-encoding"), c.transferEncoding);
        EXPECT_TRUE(r.body == ProbeBytes(kSize));
        player.Send(MakeRequest("GET", "/static"));
        EXPECT_EQ(player.Read(30000).body.size(), 1024u); // the connection stays usable
    }
}

// A client that takes no bytes for the stall time loses its stream: the
// connection closes short of the length (what came is intact) and the
// stream is released.
TEST(NPT_HttpServer, ClosesAStreamWhoseClientTakesNothingForTheStallTime)
{
    TestServer t(20, [](NPT_HttpServerConfig& c) { c.streamOutputStallTimeoutMs = 300; });
    RawClient client(t.port, "127.0.0.1", nullptr, 4096);
    client.Send(MakeRequest("GET", "/stream?size=30000000"));

    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.released == 1; }, std::chrono::seconds(30)));
    const RawResponse r = client.Read(30000);

    EXPECT_EQ(r.Header("content-length"), "30000000");
    EXPECT_FALSE(r.complete);
    EXPECT_LT(r.body.size(), 30000000u);
    EXPECT_TRUE(r.body == ProbeBytes(r.body.size()));
    EXPECT_TRUE(client.WaitClosed(30000));
}

// A player that pauses for longer than the stall time keeps its stream when
// the answer lets it pause: it reads the rest intact afterwards, while a
// stream that does not let its client pause is closed at the stall time.
TEST(NPT_HttpServer, APausedPlayerKeepsAStreamThatMayPausePastTheStallTime)
{
    constexpr size_t kSize = 16 * 1024 * 1024;
    TestServer t(20, [](NPT_HttpServerConfig& c) { c.streamOutputStallTimeoutMs = 300; });
    RawClient player(t.port, "127.0.0.1", nullptr, 4096);
    player.Send(MakeRequest("GET", "/stream?pause=1&size=" + std::to_string(kSize)));
    ASSERT_TRUE(player.ReadSome(30000));
    RawClient other(t.port, "127.0.0.1", nullptr, 4096);
    other.Send(MakeRequest("GET", "/stream?size=" + std::to_string(kSize)));
    ASSERT_TRUE(other.ReadSome(30000));

    // The other stream is closed at the stall time; the player pauses a few
    // stall times longer.
    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.released == 1; }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const RawResponse r = player.Read(60000);

    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.body == ProbeBytes(kSize));
    EXPECT_TRUE(other.WaitClosed(30000));
    player.Send(MakeRequest("GET", "/static"));
    EXPECT_EQ(player.Read(30000).body.size(), 1024u); // the connection stays usable
}

// Paused streams are kept only up to the caps, in all and per client
// address, and only for the pause time: the streams beyond them are closed
// at the stall time (what came of them is intact), the others read on whole.
TEST(NPT_HttpServer, PausedStreamsAreKeptWithinTheirCapsAndTime)
{
    constexpr size_t kSize = 4 * 1024 * 1024;
    struct Case {
        const char* name;
        NPT_Cardinal perAddress;
        NPT_Cardinal total;
        int pauseMs;
        std::vector<const char*> sources; // one client from each
        int kept;
    };
    const Case cases[] = {
        {"per address", 2, 8, 600000, {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 2},
        {"in all", 2, 3, 600000, {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}, 3},
        {"pause time", 4, 8, 1000, {"127.0.0.1", "127.0.0.2"}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestServer t(20, [&](NPT_HttpServerConfig& c) {
            c.streamOutputStallTimeoutMs = 300;
            c.pausedOutputTimeoutMs = k.pauseMs;
            c.maxPausedOutputsPerAddress = k.perAddress;
            c.maxPausedOutputs = k.total;
        });
        std::vector<RawClient> players;
        for (const char* source : k.sources) {
            players.emplace_back(t.port, "127.0.0.1", source, 4096);
            ASSERT_TRUE(players.back().Connected());
            players.back().Send(MakeRequest("GET", "/stream?pause=1&size=" + std::to_string(kSize)));
        }
        for (RawClient& p : players)
            ASSERT_TRUE(p.ReadSome(30000));
        const int closed = static_cast<int>(players.size()) - k.kept;
        ASSERT_TRUE(
            concurrencytest::Eventually([&] { return t.probe.released == closed; }, std::chrono::seconds(30)));
        // Several stall times more: the kept ones stay.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));

        int whole = 0;
        for (RawClient& p : players) {
            const RawResponse r = p.Read(60000);
            EXPECT_TRUE(r.body == ProbeBytes(r.body.size()));
            whole += r.complete && r.body.size() == kSize ? 1 : 0;
        }
        EXPECT_EQ(whole, k.kept);
    }
}

// At the connection limit room is made by closing the connection that has
// waited longest for a complete request. Slow heads that send a byte now and
// then go first, oldest first, and never clients that connected after them:
// all of those get their answers.
TEST(NPT_HttpServer, SlowHeadsNeverPushOutAFreshConnection)
{
    constexpr int kLimit = 256;
    constexpr int kSlowBefore = 300;
    constexpr int kFresh = 32;
    constexpr int kSlowAfter = 200;
    TestServer t(20, [](NPT_HttpServerConfig& c) {
        c.maxConnections = kLimit;
        c.headTimeoutMs = 120000;
        c.idleTimeoutMs = 120000;
    });
    std::vector<RawClient> slow;
    auto connectSlow = [&](int count) {
        for (int i = 0; i < count; ++i) {
            slow.emplace_back(t.port);
            slow.back().Send("GET /static HTTP/1.1\r\nX-Slow: ");
        }
    };
    auto trickle = [&] {
        for (RawClient& c : slow)
            c.Send("s");
    };
    connectSlow(kSlowBefore);
    trickle();
    std::vector<RawClient> fresh;
    for (int i = 0; i < kFresh; ++i)
        fresh.emplace_back(t.port);
    connectSlow(kSlowAfter);
    trickle();
    // Every arrival beyond the limit has closed one connection.
    const int evicted = kSlowBefore + kFresh + kSlowAfter - kLimit;
    ASSERT_TRUE(concurrencytest::Eventually(
        [&] {
            int closed = 0;
            for (RawClient& c : slow)
                closed += c.WaitClosed(2) ? 1 : 0;
            return closed >= evicted;
        },
        std::chrono::seconds(30)));

    for (RawClient& c : fresh)
        c.Send(MakeRequest("GET", "/static"));

    for (int i = 0; i < kFresh; ++i) {
        const RawResponse r = fresh[static_cast<size_t>(i)].Read(30000);
        EXPECT_TRUE(r.complete) << "fresh client " << i;
        EXPECT_EQ(r.body.size(), 1024u);
    }
    for (int i = 0; i < kSlowAfter; ++i)
        EXPECT_FALSE(slow[static_cast<size_t>(kSlowBefore + i)].WaitClosed(2)) << "later slow head " << i;
}

// Idle connections and heads that trickle in wait in the network thread, not
// in tasks: a new request is still answered long before they run out of time
// (a minute here).
TEST(NPT_HttpServer, IdleAndSlowHeadConnectionsDoNotHoldTasks)
{
    TestServer t(20, [](NPT_HttpServerConfig& c) {
        c.headTimeoutMs = 60000;
        c.idleTimeoutMs = 60000;
    });
    std::vector<RawClient> idle;
    std::vector<RawClient> slow;
    for (int i = 0; i < 20; ++i)
        idle.emplace_back(t.port);
    for (int i = 0; i < 50; ++i) {
        slow.emplace_back(t.port);
        slow.back().Send("GET /static HTTP/1.1\r\nX-Slow: ");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient client(t.port);
    const auto start = std::chrono::steady_clock::now();

    client.Send(MakeRequest("GET", "/static"));
    const RawResponse r = client.Read(30000);

    EXPECT_TRUE(r.complete);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A head that stops coming and a body that stops coming are answered 408 and
// closed; an idle connection is closed without a word. The time-outs are cut
// to a fifth of a second so the test does not wait the real ones, and every
// wait below is long, so a busy machine slows the test but cannot fail it.
TEST(NPT_HttpServer, ClosesConnectionsThatRunOutOfTime)
{
    TestServer t(20, [](NPT_HttpServerConfig& c) {
        c.headTimeoutMs = 200;
        c.idleTimeoutMs = 200;
        c.bodyStallTimeoutMs = 200;
    });
    RawClient idle(t.port);
    RawClient slowHead(t.port);
    slowHead.Send("GET /static HTTP/1.1\r\n");
    RawClient stalledBody(t.port);
    stalledBody.Send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");

    const RawResponse head = slowHead.Read(30000);
    const RawResponse body = stalledBody.Read(30000);

    EXPECT_EQ(head.status, 408);
    EXPECT_EQ(head.Header("connection"), "close");
    EXPECT_TRUE(slowHead.WaitClosed(30000));
    EXPECT_EQ(body.status, 408);
    EXPECT_TRUE(stalledBody.WaitClosed(30000));
    EXPECT_EQ(idle.ReadAll(30000), "");
    EXPECT_TRUE(idle.WaitClosed(0));
}

TEST(NPT_HttpServer, ClosesTheOldestIdleConnectionBeyondTheConnectionCap)
{
    TestServer t(20, [](NPT_HttpServerConfig& c) { c.maxConnections = 4; });
    std::vector<RawClient> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back(t.port);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    RawClient newest(t.port);

    newest.Send(MakeRequest("GET", "/static"));

    EXPECT_TRUE(newest.Read().complete);
    EXPECT_TRUE(clients[0].WaitClosed(30000));
    clients[3].Send(MakeRequest("GET", "/static"));
    EXPECT_TRUE(clients[3].Read().complete);
}

// Room for new connections is made on one network thread while the others
// read their connections: idle connections of every set may be closed, the
// ones being read may not. Many clients that trickle their heads in over a
// small connection cap keep both going at once; each request is answered or
// its connection closed, and the server answers afterwards.
TEST(NPT_HttpServer, MakesRoomForNewConnectionsWhileOthersAreRead)
{
    TestServer t(20, [](NPT_HttpServerConfig& c) {
        c.maxConnections = 6;
        c.networkThreads = 4;
    });
    std::vector<std::thread> clients;
    std::atomic<int> answered {0};
    for (int n = 0; n < 8; ++n) {
        clients.emplace_back([&, n] {
            const std::string request = MakeRequest("GET", "/static");
            for (int i = 0; i < 60; ++i) {
                RawClient client(t.port);
                client.SendSplit(request, static_cast<uint32_t>(n * 1000 + i));
                if (client.Read(2000).complete)
                    ++answered;
            }
        });
    }
    for (std::thread& c : clients)
        c.join();

    EXPECT_GT(answered.load(), 0);
    RawClient last(t.port);
    last.Send(MakeRequest("GET", "/static"));
    EXPECT_TRUE(last.Read().complete);
}

TEST(NPT_HttpServer, TakesTheBodyCapOfTheHandlerOfThePath)
{
    TestServer t;
    const std::string body(1536 * 1024, 'b');

    RawClient toBig(t.port);
    toBig.Send(MakeRequest("POST", "/big", {}, body));
    const RawResponse accepted = toBig.Read();
    RawClient toEcho(t.port);
    toEcho.Send(MakeRequest("POST", "/echo", {}, body));
    const RawResponse refused = toEcho.Read();

    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body.size(), body.size());
    EXPECT_EQ(refused.status, 413);
}

TEST(NPT_HttpServer, ExpectContinueGetsAnInterimAnswer)
{
    TestServer t;
    RawClient client(t.port);
    client.Send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");

    const RawResponse interim = client.Read(30000);
    client.Send("hello");
    const RawResponse final = client.Read(30000);

    EXPECT_EQ(interim.status, 100);
    EXPECT_EQ(final.status, 200);
    EXPECT_EQ(final.body, "hello");
}

TEST(NPT_HttpServer, FallsBackToARandomPortOnlyWhenAllowed)
{
    TestServer holder;
    PLT_HttpServer strict(NPT_IpAddress::Any, holder.port, false);
    PLT_HttpServer lenient(NPT_IpAddress::Any, holder.port, true);

    EXPECT_EQ(strict.Start(), NPT_ERROR_BIND_FAILED);
    ASSERT_EQ(lenient.Start(), NPT_SUCCESS);

    EXPECT_GE(lenient.GetPort(), 50000);
    EXPECT_LE(lenient.GetPort(), 64999);
    lenient.Stop();
    lenient.Stop(); // a second stop does nothing
}

TEST(PLT_HttpHelper, ReadsASingleByteRangeOrNone)
{
    const NPT_Position none = static_cast<NPT_Position>(-1);
    struct Case {
        const char* name;
        const char* header;
        NPT_Position first;
        NPT_Position last;
    };
    const Case cases[] = {
        {.name = "no header", .header = nullptr, .first = none, .last = none},
        {.name = "from 100", .header = "bytes=100-", .first = 100, .last = none},
        {.name = "500 to 1200", .header = "bytes=500-1200", .first = 500, .last = 1200},
        {.name = "900 to 100 (kept, the caller refuses it)", .header = "bytes=900-100", .first = 900, .last = 100},
        {.name = "first byte", .header = "bytes=0-0", .first = 0, .last = 0},
        {.name = "suffix reads as absent", .header = "bytes=-100", .first = none, .last = none},
        {.name = "several ranges read as absent", .header = "bytes=0-10,20-30", .first = none, .last = none},
        {.name = "other unit", .header = "items=0-10", .first = none, .last = none},
        {.name = "no dash", .header = "bytes=10", .first = none, .last = none},
        {.name = "junk", .header = "bytes=x-10", .first = none, .last = none},
        {.name = "junk end", .header = "bytes=1-x", .first = none, .last = none},
        {.name = "beyond 64 bits", .header = "bytes=18446744073709551616-", .first = none, .last = none},
        {.name = "blanks and upper case", .header = " BYTES=5-9 ", .first = 5, .last = 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NPT_HttpRequest request(NPT_HttpUrl("/x"), "GET");
        if (c.header)
            request.GetHeaders().SetHeader("Range", c.header);
        NPT_Position first = 7, last = 7;

        PLT_HttpHelper::GetRange(request, first, last);

        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
}

TEST(PLT_HttpHelper, WritesContentRange)
{
    NPT_HttpResponse response(206, "Partial Content");

    PLT_HttpHelper::SetContentRange(response, 100, 999, 1000);

    ASSERT_NE(response.GetHeaders().GetHeaderValue("content-range"), nullptr);
    EXPECT_EQ(*response.GetHeaders().GetHeaderValue("content-range"), "bytes 100-999/1000");
}

namespace {

// A server whose listener refuses "/refused" at its head and holds a count
// for every other body while it is read and answered.
class ScreeningServer : public PLT_HttpServer {
public:
    ScreeningServer() : PLT_HttpServer(NPT_IpAddress::Loopback, 0, false, 4)
    {
        AddRequestHandler(new EchoHandler(), "/", true, true);
    }

    void ScreenRequestHead(const NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                           std::unique_ptr<NPT_HttpResponse>& refusal, std::shared_ptr<void>& hold) override
    {
        ++screened;
        if (request.GetUrl().GetPath() == "/refused") {
            refusal = std::make_unique<NPT_HttpResponse>(403, "Forbidden", NPT_HTTP_PROTOCOL_1_1);
            return;
        }
        ++holds;
        hold = std::shared_ptr<void>(nullptr, [this](void*) { --holds; });
    }
    NPT_Result ProcessHttpRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  std::unique_ptr<NPT_HttpResponse>& response, bool& headersOnly) override
    {
        ++processed;
        return PLT_HttpServer::ProcessHttpRequest(request, context, response, headersOnly);
    }

    std::atomic<int> screened {0};
    std::atomic<int> holds {0};
    std::atomic<int> processed {0};
};

} // namespace

// A head the listener refuses is answered before its body comes, and the
// connection closes; a body it lets in is held for until it is answered, or
// until it is dropped for taking too long as a whole, however it trickles.
TEST(NPT_HttpServer, LetsTheListenerRefuseAHeadAndHoldABodyWhileItIsRead)
{
    ScreeningServer server;
    server.Config().bodyTimeoutMs = 300;
    server.Config().bodyStallTimeoutMs = 60000;
    ASSERT_EQ(server.Start(), NPT_SUCCESS);
    const uint16_t port = server.GetPort();

    RawClient refused(port);
    refused.Send("POST /refused HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 100000000\r\n\r\n");
    const RawResponse answer = refused.Read(30000);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.Header("connection"), "close");
    EXPECT_TRUE(refused.WaitClosed(30000));
    EXPECT_EQ(server.processed.load(), 0);

    RawClient accepted(port);
    accepted.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc");
    EXPECT_TRUE(concurrencytest::Eventually([&] { return server.holds.load() == 1; }, std::chrono::seconds(30)));
    accepted.Send("def");
    const RawResponse echoed = accepted.Read(30000);
    EXPECT_EQ(echoed.status, 200);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return server.holds.load() == 0; }, std::chrono::seconds(30)));

    RawClient trickling(port);
    trickling.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
    std::atomic<bool> stop {false};
    std::thread sender([&] {
        while (!stop && trickling.Send("a"))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    const RawResponse dropped = trickling.Read(30000);
    stop = true;
    sender.join();
    EXPECT_EQ(dropped.status, 408);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return server.holds.load() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(server.processed.load(), 1);
    EXPECT_EQ(server.screened.load(), 3);
    server.Stop();
}

// A stop lets go of the port before it waits for the requests it answers: while
// a response still waits for its source (a share that stopped answering), a
// new server binds the port and answers on it, and no connection reaches the
// old one. Once the source answers, the stop ends.
TEST(NPT_HttpServer, AStopLetsGoOfThePortBeforeItWaitsForItsRequests)
{
    TestServer t;
    RawClient held(t.port);
    ASSERT_TRUE(held.Send(MakeRequest("GET", "/stream?mode=hold&size=10")));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.holding == 1; }));
    std::atomic<bool> stopped {false};
    std::thread stopper([&] {
        t.server.Stop();
        stopped = true;
    });

    PLT_HttpServer next(NPT_IpAddress::Loopback, t.port);
    next.AddRequestHandler(new NPT_HttpStaticRequestHandler("the new server", "text/plain"), "/static", false, true);
    const bool bound = concurrencytest::Eventually([&] { return next.Start() == NPT_SUCCESS; });
    RawClient client(t.port);
    client.Send(MakeRequest("GET", "/static"));
    const RawResponse answer = client.Read(30000);
    const bool stoppedWhileHeld = stopped;
    OpenGate(t, 1);
    stopper.join();
    next.Stop();

    EXPECT_TRUE(bound) << "the port stayed bound while the stop waited for a held request";
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "the new server");
    EXPECT_FALSE(stoppedWhileHeld) << "the stop did not wait for the held request";
}

// A stop ends the waits of the requests it answers on calls that do not
// answer (a share that stopped answering): the request is answered at once,
// as when its call did not answer in time, and the stop ends without waiting
// for the call, which is left behind and ends by itself.
TEST(NPT_HttpServer, AStopAnswersARequestThatWaitsOnACallThatDoesNotAnswer)
{
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    const KT::detachedCallLimit limit(4);
    auto held = std::make_shared<std::atomic<bool>>(false);
    TestServer t;
    t.server.AddRequestHandler(new HeldCallHandler(pipe, limit, held), "/held", false, true);
    RawClient waiting(t.port);
    ASSERT_TRUE(waiting.Send(MakeRequest("GET", "/held")));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return held->load(); }));
    std::atomic<bool> stopped {false};
    std::thread stopper([&] {
        t.server.Stop();
        stopped = true;
    });

    const RawResponse answer = waiting.Read(30000);
    const bool closed = waiting.WaitClosed(30000);
    const bool stopEnded = concurrencytest::Eventually([&] { return stopped.load(); });
    const size_t leftBehind = limit.leftBehind();
    ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);
    stopper.join();

    ASSERT_TRUE(answer.complete) << "not answered at the stop";
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "not now");
    EXPECT_EQ(answer.Header("connection"), "close");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(stopEnded) << "the stop waited for the call";
    EXPECT_EQ(leftBehind, 1u);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return limit.running() == 0 && limit.leftBehind() == 0; }));
}

// A request that its wait holds (its call silent past its grace: it left its
// class's tasks for a held place) and whose handler takes 50 ms to make its
// answer once the stop has ended its wait gets that answer sent, as a
// request inside its class's tasks does: round after round, since the stop
// and the answer run on different threads.
TEST(NPT_HttpServer, AStopSendsTheAnswerOfARequestHeldPastItsGrace)
{
    constexpr int kRounds = 16;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto pipe = std::make_shared<concurrencytest::Pipe>();
        const KT::detachedCallLimit limit(4);
        auto called = std::make_shared<std::atomic<bool>>(false);
        TestServer t;
        const auto makeAnswer = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
        t.server.AddRequestHandler(new HeldCallHandler(pipe, limit, called, std::chrono::milliseconds(10), makeAnswer),
                                   "/held", false, true);
        const size_t heldBefore = KT::requestsHeldSoFar();
        RawClient waiting(t.port);
        ASSERT_TRUE(waiting.Send(MakeRequest("GET", "/held")));
        ASSERT_TRUE(KT::waitForRequestsHeld(heldBefore + 1, std::chrono::seconds(30))) << "the request was not held";

        t.server.Stop();
        const RawResponse answer = waiting.Read(30000);
        pipe->closeWrite();

        EXPECT_TRUE(answer.complete) << "the stop cut the held request's answer";
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, "not now");
    }
}

// What a stop cannot answer it shuts down: the connections of a handler held
// inside a call that no stop ends, of a stream whose source holds its read
// (its head has gone, its body is cut) and of a request waiting behind them
// for a task end soon after the stop begins, while the stop still waits for
// the held tasks, so that no client stays connected to a process that may
// not end; so does that of a request held past its grace (it left its
// class's tasks) whose handler goes on after the stop ended its wait. An
// idle connection is closed.
TEST(NPT_HttpServer, AStopShutsDownTheConnectionsOfTheRequestsItCannotAnswer)
{
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    const KT::detachedCallLimit limit(4);
    auto called = std::make_shared<std::atomic<bool>>(false);
    TestServer t(2);
    t.server.AddRequestHandler(new HeldHandler(t.probe), "/held", false, true);
    t.server.AddRequestHandler(
        new HeldCallHandler(pipe, limit, called, std::chrono::milliseconds(10), [&t] { WaitAtGate(t.probe); }),
        "/held-call", false, true);
    RawClient idle(t.port);
    ASSERT_TRUE(idle.Send(MakeRequest("GET", "/static")));
    ASSERT_TRUE(idle.Read().complete);
    const size_t heldBefore = KT::requestsHeldSoFar();
    RawClient heldPastGrace(t.port);
    ASSERT_TRUE(heldPastGrace.Send(MakeRequest("GET", "/held-call")));
    ASSERT_TRUE(KT::waitForRequestsHeld(heldBefore + 1, std::chrono::seconds(30)));
    RawClient heldHandler(t.port);
    RawClient heldStream(t.port);
    ASSERT_TRUE(heldHandler.Send(MakeRequest("GET", "/held")));
    ASSERT_TRUE(heldStream.Send(MakeRequest("GET", "/stream?mode=hold&size=10")));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return t.probe.heldHandlers == 1 && t.probe.holding == 1; }));
    RawClient queued(t.port);
    ASSERT_TRUE(queued.Send(MakeRequest("GET", "/static")));
    std::atomic<bool> stopped {false};
    std::thread stopper([&] {
        t.server.Stop();
        stopped = true;
    });

    struct Case {
        const char* name;
        RawClient& client;
        int status; // of the head that went before the cut; 0: none
    };
    const Case cases[] = {
        {"a handler held in a call", heldHandler, 0},
        {"a stream whose source holds its read", heldStream, 200},
        {"a request waiting for a task", queued, 0},
        {"a request held past its grace whose handler goes on", heldPastGrace, 0},
        {"an idle connection", idle, 0},
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto left = [&] {
        return static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                   .count()));
    };
    std::vector<RawResponse> answers;
    std::vector<bool> closed;
    for (const Case& c : cases) {
        answers.push_back(c.client.Read(left()));
        closed.push_back(c.client.WaitClosed(left()));
    }
    const bool stoppedWhenShut = stopped;
    OpenGate(t, 3);
    stopper.join();
    pipe->closeWrite();

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(closed[i]) << "the connection was left open";
        EXPECT_FALSE(answers[i].complete);
        EXPECT_EQ(answers[i].status, cases[i].status);
    }
    EXPECT_FALSE(stoppedWhenShut) << "the stop did not wait for its held tasks";
}

// A turn of the watch thread that keeps throwing is followed by a pause
// before the next one, longer after each failure in a row: the turns do not
// follow one another at once. Once they pass, the server answers as before.
TEST(NPT_HttpServer, AWatchTurnThatKeepsThrowingWaitsLongerBeforeEachNextTurn)
{
    kittest::ErrorLines errors;
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> starts;
    constexpr size_t kTurns = 6;
    PLT_HttpServer server(NPT_IpAddress::Loopback, 0);
    server.AddRequestHandler(new NPT_HttpStaticRequestHandler("still here", "text/plain"), "/static", false, true);
    // The turns the test waits for fail; the turns after them pass.
    server.SetWatchRoundHookForTesting([&lock, &starts] {
        std::lock_guard guard(lock);
        if (starts.size() > kTurns)
            return;
        starts.push_back(std::chrono::steady_clock::now());
        if (starts.size() <= kTurns)
            throw std::bad_alloc();
    });

    ASSERT_EQ(server.Start(), NPT_SUCCESS);
    const bool ran = concurrencytest::Eventually([&] {
        std::lock_guard guard(lock);
        return starts.size() > kTurns;
    });
    RawClient client(server.GetPort());
    client.Send(MakeRequest("GET", "/static"));
    const RawResponse answer = client.Read(30000);
    server.Stop();

    ASSERT_TRUE(ran);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "still here");
    EXPECT_EQ(errors.Taken().size(), 1u) << "a fault that repeats is reported once";
    std::lock_guard guard(lock);
    for (uint32_t i = 1; i <= kTurns; ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], kit::internal::LoopFaults::PauseAfter(i))
            << "turn " << i + 1 << " came too soon after the failure before it";
    }
}

// A watch that pauses after a failed turn (here for a minute) stops at once
// when the server stops, without another turn.
TEST(NPT_HttpServer, AWatchPausingAfterAFailedTurnStopsAtOnce)
{
    kittest::ErrorLines errors;
    kit::internal::SetFirstRoundPauseForTesting(std::chrono::seconds(60));
    const CallOnDestroy undo([] { kit::internal::SetFirstRoundPauseForTesting(std::chrono::milliseconds(0)); });
    std::atomic<int> turns {0};
    PLT_HttpServer server(NPT_IpAddress::Loopback, 0);
    server.SetWatchRoundHookForTesting([&turns] {
        if (++turns == 1)
            throw std::bad_alloc();
    });

    ASSERT_EQ(server.Start(), NPT_SUCCESS);
    ASSERT_TRUE(errors.WaitFor(1)) << "the first turn failed";
    auto stopped = std::async(std::launch::async, [&server] { server.Stop(); });
    const bool atOnce = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    stopped.wait();

    EXPECT_TRUE(atOnce) << "the pause held the stop";
    EXPECT_EQ(1, turns.load()) << "the next turn ran before the pause ended";
}
