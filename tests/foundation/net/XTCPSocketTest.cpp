/*
 * Runs the TCP client socket, its throttle hook and the name resolver over loopback. In most tests
 * an in-process server's handler plays the peer; Stall and FullListener supply peers that stay
 * silent, so that timeouts and aborts can be provoked. A failed socket call returns false or -1
 * and leaves its reason in KT::lastSocketError, which the tests read before making another socket
 * call.
 */
#include "foundation/core/KTException.h"
#include "foundation/net/KTTcpResolver.h"
#include "foundation/net/XTCPSocket.h"
#include "foundation/threads/KTThread.h"
#include "tests/support/AbortTiming.h"
#include "tests/support/NetTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using nettest::Connection;
using nettest::Server;
using Clock = std::chrono::steady_clock;

// A steady clock keeps the measured time unaffected by changes to the system's wall clock.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A handler that keeps the connection open without sending until the test ends.
void Stall(Server& server, Connection&, int) { server.WaitForStop(); }

TEST(XTCPSocket, ReceivesWhatThePeerSendsAndZeroWhenItCloses)
{
    Server server([](Server&, Connection& c, int) { c.Write("hello"); });
    XTCPSocketStd socket;
    ASSERT_TRUE(socket.ConnectTo("127.0.0.1", server.Port())) << KT::lastSocketError();

    std::string got;
    char buffer[64];
    // Declared outside the loop so its last value can be checked: 0 is an orderly end, while -1
    // would be an error.
    int32_t n;
    while ((n = socket.ReceiveSome(buffer, sizeof(buffer), nullptr)) > 0)
        got.append(buffer, static_cast<size_t>(n));

    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "hello");
    EXPECT_GE(socket.GetSendChunk(), XTCPSocketStd::kMinSendChunk);
    EXPECT_EQ(socket.GetHostName().ToUtf8(), "127.0.0.1");
    EXPECT_EQ(socket.GetPort(), server.Port());
}

TEST(XTCPSocket, ConnectsByNameAndByShortAddress)
{
    Server server([](Server&, Connection& c, int) { c.Write("x"); });
    // In 127.1 the last part fills the remaining 24 bits, so it is the same address as 127.0.0.1.
    for (const char* host : {"localhost", "127.1", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        XTCPSocketStd socket;
        ASSERT_TRUE(socket.ConnectTo(host, server.Port())) << KT::lastSocketError();
        char c = 0;
        EXPECT_EQ(socket.ReceiveSome(&c, 1, nullptr), 1);
        EXPECT_EQ(c, 'x');
    }
}

// The chunk is the larger of the buffer size and 8192: 4096 is raised to 8192, while 8193 passes
// unchanged. A reported size of 0 also gives 8192.
TEST(XTCPSocket, SendChunkIsTheSendBufferAtLeast8192)
{
    struct Case {
        int sendBuffer;
        int32_t chunk;
    } const cases[] = {{0, 8192}, {4096, 8192}, {8192, 8192}, {8193, 8193}, {212992, 212992}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sendBuffer);
        EXPECT_EQ(XTCPSocketStd::SendChunkFor(c.sendBuffer), c.chunk);
    }
}

TEST(XTCPSocket, SilentPeerTimesOut)
{
    // Gives the second round an abort event that stays quiet, because waiting on one must not
    // disable the timeout.
    KT::aborter neverSignalled;
    for (const KT::waitable* abortEvent : {static_cast<const KT::waitable*>(nullptr),
                                           static_cast<const KT::waitable*>(&neverSignalled)}) {
        SCOPED_TRACE(abortEvent ? "with an abort event" : "without an abort event");
        Server server(Stall);
        XTCPSocketStd socket;
        socket.SetTimeout(300);
        ASSERT_TRUE(socket.ConnectTo("127.0.0.1", server.Port()));

        auto start = Clock::now();
        char c;
        int32_t n = socket.ReceiveSome(&c, 1, abortEvent);
        long long elapsed = MsSince(start);

        EXPECT_EQ(n, -1);
        EXPECT_EQ(KT::lastSocketError(), kSocketTimedOut);
        // 50 ms of slack under the 300 ms timeout still shows that the call waited; the upper
        // bound is wide enough for a slow machine.
        EXPECT_GE(elapsed, 250);
        EXPECT_LT(elapsed, 30000);
    }
}

// A receive blocked on a silent peer ends soon after its abort event or its
// thread's aborter is signalled, long before the 20 s socket timeout.
TEST(XTCPSocket, AbortEndsABlockedReceive)
{
    // An abort can arrive as an argument to the call, or through the aborter that a scope installs
    // for the current thread.
    enum class Via { AbortEvent, ThreadAborter };
    for (Via via : {Via::AbortEvent, Via::ThreadAborter}) {
        SCOPED_TRACE(via == Via::AbortEvent ? "abort event" : "thread aborter");
        Server server(Stall);
        KT::aborter abort;
        // Starts at 0 so that an early return after a failed connect fails the check for -1.
        int32_t result = 0;
        int error = 0;
        // Atomic because it is set by the work being timed and polled while that work is still
        // running.
        std::atomic<bool> connected{false};

        // The abort comes once the receive after the connect waits.
        long long latency = nettest::MsFromAbortToReturn(
            abort,
            [&] {
                XTCPSocketStd socket;
                if (!socket.ConnectTo("127.0.0.1", server.Port()))
                    return;
                // Set only after the connect has succeeded, so the abort hits the receive and not
                // the connect.
                connected = true;
                char c;
                if (via == Via::ThreadAborter) {
                    KT::aborterScope scope(abort);
                    result = socket.ReceiveSome(&c, 1, nullptr);
                } else {
                    result = socket.ReceiveSome(&c, 1, &abort);
                }
                // Read here, right after the receive and before the socket's destructor runs.
                error = KT::lastSocketError();
            },
            [&] { return connected.load(); });

        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, kSocketAborted);
        EXPECT_LT(latency, nettest::kAbortLatencyBoundMs);
    }
}

TEST(XTCPSocket, RefusedConnectFails)
{
    // Binding with port 0 lets the kernel pick a free port, and getsockname then tells which.
    // Closing the socket leaves a port number with no listener, so the connect is refused at once
    // and does not time out.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int port = ntohs(address.sin_port);
    close(fd); // bound, never listening: nobody answers on the port

    XTCPSocketStd socket;
    EXPECT_FALSE(socket.ConnectTo("127.0.0.1", port));
    EXPECT_EQ(KT::lastSocketError(), kSocketRefused);
}

TEST(XTCPSocket, BadPortsAndEmptyHostFail)
{
    XTCPSocketStd socket;
    // 0 and 65536 lie just outside the usable range of 1 to 65535.
    EXPECT_FALSE(socket.ConnectTo("127.0.0.1", 0));
    EXPECT_FALSE(socket.ConnectTo("127.0.0.1", 65536));
    EXPECT_FALSE(socket.ConnectTo("", 80));
    // Belongs to the last call, the one with the empty host.
    EXPECT_EQ(KT::lastSocketError(), kSocketHostNotFound);
    EXPECT_FALSE(socket.IsOpen());
}

// An address, and a name whose look-up runs on a thread of its own.
TEST(XTCPSocket, SignalledAborterStopsAConnect)
{
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Server server([](Server&, Connection&, int) {});
        KT::aborter abort;
        XTCPSocketStd socket;

        bool ok = true;
        {
            KT::aborterScope scope(abort);
            // Signalled before the connect starts, so ConnectTo has to notice an abort that is
            // already pending. The server is listening, so without the abort the connect would
            // succeed.
            abort.signal();
            ok = socket.ConnectTo(host, server.Port());
        }

        EXPECT_FALSE(ok);
        EXPECT_EQ(KT::lastSocketError(), kSocketAborted);
        EXPECT_EQ(server.Accepted(), 0);
    }
}

TEST(XTCPSocket, SendAllDeliversEverything)
{
    // The extra 17 bytes keep the total from being a multiple of 8192, so an uneven tail has to
    // get through as well.
    const size_t size = 3 * 1024 * 1024 + 17;
    std::string payload(size, '\0');
    // On its own, i * 7 repeats every 256 bytes, and swapped 8192-byte blocks would look alike.
    // Adding i / 251 shifts each block by 32 or 33 against the one before, so misplaced data
    // shows.
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    std::promise<std::string> received;
    Server server([&](Server&, Connection& c, int) { received.set_value(c.ReadExactly(size)); });
    XTCPSocketStd socket;
    ASSERT_TRUE(socket.ConnectTo("127.0.0.1", server.Port()));

    ASSERT_TRUE(socket.SendAll(payload.data(), static_cast<int64_t>(payload.size()))) << KT::lastSocketError();

    // Waits for the server to read everything. Comparing inside EXPECT_TRUE keeps megabytes of
    // payload out of a failure message.
    EXPECT_TRUE(received.get_future().get() == payload);
}

TEST(XTCPSocket, WatchIncomingStopsASendWhenThePeerAnswers)
{
    // Answers without reading anything, then holds the connection open, so the send below is not
    // ended by a close.
    Server server([](Server& s, Connection& c, int) {
        c.Write("HTTP/1.0 413 Too Large\r\n\r\n");
        s.WaitForStop();
    });
    XTCPSocketStd socket;
    ASSERT_TRUE(socket.ConnectTo("127.0.0.1", server.Port()));
    bool readable = false;
    // Makes sure the answer has arrived before the send begins, so there is something for the
    // watch to notice.
    ASSERT_TRUE(socket.WaitReady(&readable, nullptr, nullptr, 30000));
    ASSERT_TRUE(readable);
    std::string big(64 * 1024 * 1024, 'u');

    // With this on, incoming data ends a send early, and it is reported with the same code as an
    // abort.
    socket.SetWatchIncoming(true);
    bool sent = socket.SendAll(big.data(), static_cast<int64_t>(big.size()));

    EXPECT_FALSE(sent);
    EXPECT_EQ(KT::lastSocketError(), kSocketAborted);
}

// Adds up the bytes reported in each direction and counts the gate requests. Lowering allowedGates
// makes it start refusing partway through a test.
class CountingThrottle : public XNetThrottle {
public:
    void OnSent(int64_t bytes) override { sent += bytes; }
    void OnReceived(int64_t bytes) override { received += bytes; }
    bool Gate(uint32_t milliseconds) override
    {
        // Counted before the comparison, so a limit of n lets the first n requests through and a
        // limit of 0 refuses every one.
        ++gates;
        return gates <= allowedGates;
    }
    int64_t sent = 0;
    int64_t received = 0;
    int gates = 0;
    int allowedGates = 1000000;
};

TEST(XTCPSocket, EverySendAndReceivePassesTheThrottle)
{
    std::promise<std::string> request;
    Server server([&](Server&, Connection& c, int) {
        request.set_value(c.ReadExactly(4));
        c.Write("pong!");
    });
    CountingThrottle throttle;
    XTCPSocketStd socket;
    // The socket works with this very object, since changing allowedGates later takes effect. It
    // is declared before the socket and so outlives it.
    socket.SetThrottle(throttle);
    ASSERT_TRUE(socket.ConnectTo("127.0.0.1", server.Port()));

    ASSERT_TRUE(socket.SendAll("ping", 4));
    EXPECT_EQ(request.get_future().get(), "ping");
    std::string got;
    char buffer[16];
    int32_t n;
    while ((n = socket.ReceiveSome(buffer, sizeof(buffer), nullptr)) > 0)
        got.append(buffer, static_cast<size_t>(n));

    EXPECT_EQ(got, "pong!");
    EXPECT_EQ(throttle.sent, 4);
    EXPECT_EQ(throttle.received, 5);
    // At least one gate each for the send, the receive that brings data and the receive that sees
    // the end. That last one adds no bytes, so received stays at 5.
    EXPECT_GE(throttle.gates, 3);

    // More than 0 gates have already been counted, so the very next request is refused. Both
    // directions then report an abort, although the connection itself was not aborted.
    throttle.allowedGates = 0;
    EXPECT_FALSE(socket.SendAll("x", 1));
    EXPECT_EQ(KT::lastSocketError(), kSocketAborted);
    EXPECT_EQ(socket.ReceiveSome(buffer, 1, nullptr), -1);
    EXPECT_EQ(KT::lastSocketError(), kSocketAborted);
}

TEST(KTNetwork, ThrowNetworkErrorCarriesTheCode)
{
    try {
        KT::throwNetworkError(10060);
        // Without this, a call that throws nothing would let the test pass.
        FAIL() << "nothing was thrown";
    } catch (const KT::network_error& e) {
        EXPECT_STREQ(e.what(), "network error (10060)");
    }
}

TEST(KTTcpResolver, ResolvesLocalhost)
{
    KT::tcpResolver resolver;

    resolver.resolve("localhost", "80");

    ASSERT_FALSE(resolver.records.empty());
    bool sawIPv4 = false;
    for (const auto& r : resolver.records) {
        EXPECT_EQ(r.socketType, SOCK_STREAM);
        if (r.family == AF_INET) {
            // The address is held as raw bytes, so its size is asserted before the copy below
            // reads a full sockaddr_in from it.
            ASSERT_EQ(r.address.size(), sizeof(sockaddr_in));
            sockaddr_in address;
            std::memcpy(&address, r.address.data(), sizeof(address));
            EXPECT_EQ(ntohs(address.sin_port), 80);
            EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
            sawIPv4 = true;
        }
    }
    // The name may also resolve to IPv6 records, which the loop passes over; at least one IPv4
    // record has to be there.
    EXPECT_TRUE(sawIPv4);
}

TEST(KTTcpResolver, FailuresThrow)
{
    KT::tcpResolver resolver;
    // A service name that no services table knows fails without any lookup
    // leaving the machine.
    EXPECT_THROW(resolver.resolve("127.0.0.1", "no-such-service-name"), KT::network_error);

    // A pending abort has its own exception type, so a caller can tell it from a failed look-up,
    // even for a numeric address that needs no name service.
    KT::aborter abort;
    KT::aborterScope scope(abort);
    abort.signal();
    EXPECT_THROW(resolver.resolve("127.0.0.1", "80"), KT::user_abort);
}

} // namespace

namespace {

// A listener that never accepts: once its queue is full, further connects
// get no answer at all, like a host that drops packets.
class FullListener {
public:
    FullListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // A backlog of 0 keeps the queue of completed connections as short as the system allows,
        // so a few fillers are enough.
        listen(fd_, 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Fill the queue with connections that complete.
        for (int i = 0; i < 8; ++i) {
            XTCPSocketStd* filler = &fillers_[i];
            // The first filler left unanswered ends the loop, so the constructor normally waits
            // out this short timeout once and not eight times.
            filler->SetTimeout(200);
            if (!filler->ConnectTo("127.0.0.1", port_))
                break;
        }
    }
    ~FullListener() { close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    // Kept as members so that the connections filling the queue stay open for as long as a test
    // uses the listener.
    XTCPSocketStd fillers_[8];
};

TEST(XTCPSocket, ConnectToAPeerThatNeverAnswersIsBoundedByTheTimeout)
{
    FullListener listener;
    XTCPSocketStd socket;
    socket.SetTimeout(400);

    auto start = Clock::now();
    bool ok = socket.ConnectTo("127.0.0.1", listener.Port());
    long long elapsed = MsSince(start);

    EXPECT_FALSE(ok);
    EXPECT_EQ(KT::lastSocketError(), kSocketTimedOut);
    // 50 ms under the 400 ms timeout, which shows that the connect really waited and was not
    // refused at once.
    EXPECT_GE(elapsed, 350);
    EXPECT_LT(elapsed, 30000);
}

} // namespace

namespace {

TEST(XTCPSocket, AbortEndsAConnectToAPeerThatNeverAnswers)
{
    // Built before the timed part, so the time spent filling the queue does not count towards the
    // latency.
    FullListener listener;
    KT::aborter abort;
    bool ok = true;
    int error = 0;

    // The abort comes once the connect waits (nothing before it sleeps).
    long long latency = nettest::MsFromAbortToReturn(
        abort,
        [&] {
            // Covers the connect itself, unlike in the receive test, where the scope opens only
            // after connecting.
            KT::aborterScope scope(abort);
            XTCPSocketStd socket;
            ok = socket.ConnectTo("127.0.0.1", listener.Port());
            error = KT::lastSocketError();
        },
        [] { return true; });

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, kSocketAborted);
    EXPECT_LT(latency, nettest::kAbortLatencyBoundMs);
}

} // namespace
