/*
 * Drives the TCP calls, the poller and the IPv4 text conversion against real sockets on the
 * loopback address. Most tests start a ListeningServer on a port the kernel picks, connect to it
 * and compare the returned result, count and errno at each stage. Waits come before accepts and
 * receives that expect something, because those calls report "nothing yet" instead of blocking.
 * The poller test uses a local socket pair, and the address test needs no socket.
 */
#include "platform/NetSockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// In host byte order: 0x7F is 127, so this is 127.0.0.1. Code that fills a sockaddr itself has to
// pass it through htonl.
constexpr uint32_t kLoopback = 0x7F000001;

// A client socket connected to 127.0.0.1:port (blocking).
platform::UniqueFd Connect(uint16_t port)
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(kLoopback);
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before the server side has called AcceptTcp.
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return platform::UniqueFd();
    return fd;
}

// A listener on a free port that lives as long as the object; its end closes the descriptor and
// gives the port up. A constructor cannot use ASSERT, so tests must check ok before they use fd or
// port.
struct ListeningServer {
    ListeningServer()
    {
        // Port 0 asks the kernel for a free port, and the number it chose is read back. The
        // default member values are set before this body runs, so they do not overwrite the
        // result.
        ok = platform::ListenTcp(kLoopback, 0, 8, fd) && platform::SocketLocalPort(fd.Get(), port);
    }
    platform::UniqueFd fd;
    uint16_t port = 0;
    bool ok = false;
};

TEST(NetSockets, ATakenPortIsRefusedWithTheReasonInErrno)
{
    ListeningServer first;
    ASSERT_TRUE(first.ok) << "errno " << errno;
    platform::UniqueFd second;

    // first must still be in scope here, since its open listener is what makes the port taken.
    EXPECT_FALSE(platform::ListenTcp(kLoopback, first.port, 8, second));

    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_FALSE(second.IsValid());
}

// Accepting, transferring and the end of a connection, each as the calls
// report it: nothing waiting is EAGAIN or WouldBlock, a closed peer is Closed.
TEST(NetSockets, AcceptsTransfersAndReportsTheEnd)
{
    ListeningServer server;
    ASSERT_TRUE(server.ok) << "errno " << errno;
    platform::AcceptedSocket none;
    EXPECT_FALSE(platform::AcceptTcp(server.fd.Get(), none));
    EXPECT_EQ(errno, EAGAIN);

    platform::UniqueFd client = Connect(server.port);
    ASSERT_TRUE(client.IsValid());
    ASSERT_EQ(platform::WaitSocket(server.fd.Get(), platform::kWaitReadable, -1, 5000), platform::WaitResult::Ready);
    platform::AcceptedSocket accepted;
    ASSERT_TRUE(platform::AcceptTcp(server.fd.Get(), accepted)) << "errno " << errno;
    EXPECT_EQ(accepted.localAddress, kLoopback);
    EXPECT_EQ(accepted.localPort, server.port);
    EXPECT_EQ(accepted.remoteAddress, kLoopback);

    char buffer[64];
    // 99 is a value the call has to replace: count must become 0 even when nothing was moved.
    size_t count = 99;
    EXPECT_EQ(platform::ReceiveSome(accepted.fd.Get(), buffer, sizeof buffer, count), platform::Transfer::WouldBlock);
    EXPECT_EQ(count, 0u);

    ASSERT_EQ(platform::SendSome(client.Get(), "ping", 4, count), platform::Transfer::Moved);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(platform::WaitSocket(accepted.fd.Get(), platform::kWaitReadable, -1, 5000), platform::WaitResult::Ready);
    ASSERT_EQ(platform::ReceiveSome(accepted.fd.Get(), buffer, sizeof buffer, count), platform::Transfer::Moved);
    // Received bytes carry no terminator, so the string is built from count.
    EXPECT_EQ(std::string(buffer, count), "ping");

    client.Reset();
    ASSERT_EQ(platform::WaitSocket(accepted.fd.Get(), platform::kWaitReadable, -1, 5000), platform::WaitResult::Ready);
    // With "ping" already read, the socket is readable only because of the peer's end, which must
    // come back as Closed and not as WouldBlock.
    EXPECT_EQ(platform::ReceiveSome(accepted.fd.Get(), buffer, sizeof buffer, count), platform::Transfer::Closed);
}

// A connection whose descriptor another holder keeps open (as a thread held
// inside a call keeps a process's descriptors) does not end when one of its
// descriptors is closed; a shutdown through any of them ends it for the
// peer at once, and the side that shut it down can send nothing more.
TEST(NetSockets, AShutdownEndsAConnectionWhoseDescriptorIsStillHeldElsewhere)
{
    ListeningServer server;
    ASSERT_TRUE(server.ok) << "errno " << errno;
    platform::UniqueFd client = Connect(server.port);
    ASSERT_TRUE(client.IsValid());
    ASSERT_EQ(platform::WaitSocket(server.fd.Get(), platform::kWaitReadable, -1, 5000), platform::WaitResult::Ready);
    platform::AcceptedSocket accepted;
    ASSERT_TRUE(platform::AcceptTcp(server.fd.Get(), accepted)) << "errno " << errno;
    // dup gives a second descriptor for the same connection, so the Reset below closes one of two
    // holders and the peer sees nothing.
    platform::UniqueFd held(::dup(accepted.fd.Get()));
    ASSERT_TRUE(held.IsValid());

    accepted.fd.Reset();
    // This wait is expected to run out. Both results are kept and judged after the shutdown.
    const platform::WaitResult afterClose = platform::WaitSocket(client.Get(), platform::kWaitReadable, -1, 200);
    platform::ShutdownSocket(held.Get());
    const platform::WaitResult afterShutdown =
        platform::WaitSocket(client.Get(), platform::kWaitReadable, -1, 30000);

    EXPECT_EQ(afterClose, platform::WaitResult::TimedOut) << "the close of one descriptor ended the connection";
    ASSERT_EQ(afterShutdown, platform::WaitResult::Ready);
    char buffer[8];
    size_t count = 99;
    EXPECT_EQ(platform::ReceiveSome(client.Get(), buffer, sizeof buffer, count), platform::Transfer::Closed);
    EXPECT_EQ(platform::SendSome(held.Get(), "late", 4, count), platform::Transfer::Failed);
    EXPECT_EQ(errno, EPIPE);
}

// A started connection becomes writable once it is made or refused, and
// ConnectDone tells which, with the reason in errno.
TEST(NetSockets, StartedConnectionsReportWhetherTheyWereMade)
{
    ListeningServer server;
    ASSERT_TRUE(server.ok) << "errno " << errno;
    uint16_t closedPort = 0;
    {
        // Taking a port and letting it go at the end of the block yields a number that was free a
        // moment ago. server is still listening, so the two ports cannot be the same.
        ListeningServer gone;
        ASSERT_TRUE(gone.ok) << "errno " << errno;
        closedPort = gone.port;
    }
    struct Case {
        const char* name;
        uint16_t port;
        bool made;
    } const cases[] = {
        {"a listening port", server.port, true},
        {"a port nobody listens on", closedPort, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::UniqueFd fd;
        // Starting must succeed for the closed port too; the refusal shows only later, through
        // ConnectDone.
        ASSERT_TRUE(platform::StartConnectTcp(kLoopback, c.port, fd)) << "errno " << errno;

        platform::Poller poller;
        ASSERT_TRUE(platform::Poller::Create(poller)) << "errno " << errno;
        ASSERT_TRUE(poller.Add(fd.Get(), platform::Poller::kWritable | platform::Poller::kHangUp, 1));
        std::vector<platform::Poller::Event> seen;
        ASSERT_TRUE(poller.Wait(seen, 30000));
        // Several conditions on one descriptor arrive as one event, so a refused connection also
        // gives exactly one entry.
        ASSERT_EQ(seen.size(), 1u);
        // Cleared so that the 0 expected for a made connection cannot be spoiled by an older
        // error.
        errno = 0;
        EXPECT_EQ(platform::ConnectDone(fd.Get()), c.made);
        EXPECT_EQ(errno, c.made ? 0 : ECONNREFUSED);
        if (c.made) {
            size_t count = 0;
            EXPECT_EQ(platform::SendSome(fd.Get(), "ping", 4, count), platform::Transfer::Moved);
        }
    }
}

// An edge-triggered set reports new bytes once, with the key they were added
// under, and reports the peer's end.
TEST(NetSockets, PollerReportsNewBytesOnceAndThePeersEnd)
{
    platform::Poller unmade;
    EXPECT_FALSE(unmade.IsValid());
    platform::Poller poller;
    ASSERT_TRUE(platform::Poller::Create(poller)) << "errno " << errno;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    platform::UniqueFd mine(pair[0]);
    platform::UniqueFd peer(pair[1]);
    const uint32_t events =
        platform::Poller::kReadable | platform::Poller::kPeerClosed | platform::Poller::kEdgeTriggered;
    // The key is the caller's own number and comes back with each event; 42 differs from any small
    // descriptor index a mix-up would likely return.
    ASSERT_TRUE(poller.Add(mine.Get(), events, 42));
    std::vector<platform::Poller::Event> seen;

    ASSERT_TRUE(poller.Wait(seen, 0));
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(::send(peer.Get(), "x", 1, 0), 1);
    ASSERT_TRUE(poller.Wait(seen, 30000));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key, 42u);
    EXPECT_NE(seen[0].events & platform::Poller::kReadable, 0u);
    ASSERT_TRUE(poller.Wait(seen, 0)); // the byte is still unread, but it is not new
    EXPECT_TRUE(seen.empty());

    peer.Reset();
    // The close is a new edge, so it is reported although the earlier byte was never read.
    ASSERT_TRUE(poller.Wait(seen, 30000));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].events & platform::Poller::kPeerClosed, 0u);
}

TEST(NetSockets, ParsesOnlyDottedQuads)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
    };
    // The first part is the highest byte: 192, 168, 1, 20 are C0, A8, 01, 14. Refused are a part
    // above 255, too few or too many parts, a trailing blank, a part of five digits, letters and
    // empty text.
    const Case cases[] = {
        {"192.168.1.20", true, 0xC0A80114},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"256.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.4 ", false, 0},
        {"01234.1.1.1", false, 0},
        {"a.b.c.d", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 7 is the address of no case, so finding it afterwards shows that a refused text leaves
        // the output untouched.
        uint32_t address = 7;

        EXPECT_EQ(platform::ParseIPv4Address(c.text, address), c.ok);

        EXPECT_EQ(address, c.ok ? c.address : 7u);
        if (c.ok) {
            EXPECT_EQ(platform::FormatIPv4Address(address), c.text);
        }
    }
}

} // namespace
