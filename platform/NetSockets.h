#pragma once

#include "platform/NetInterfaces.h"
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Socket tasks for servers: listening and accepting TCP sockets, non-blocking
// transfers, an epoll set, and the UDP multicast sockets of discovery. IPv4
// only; addresses and ports are in host byte order; every descriptor is
// non-blocking and close-on-exec. A call that can fail returns a flag (or an
// enum with Failed) and leaves the reason in errno; what it makes comes back
// through a reference; nothing throws.
namespace platform {

// A TCP socket bound to address:port with SO_REUSEADDR (never SO_REUSEPORT,
// so a port that another socket listens on stays refused) and listening, in
// out. False (errno set; EADDRINUSE when the port is taken) on failure.
[[nodiscard]] bool ListenTcp(uint32_t address, uint16_t port, int backlog, UniqueFd& out);

// The port a bound socket has, in port. False (errno set) when it cannot be read.
[[nodiscard]] bool SocketLocalPort(int fd, uint16_t& port);

// One accepted connection, non-blocking, with Nagle's delay off.
struct AcceptedSocket {
    UniqueFd fd;
    uint32_t localAddress = 0;
    uint16_t localPort = 0;
    uint32_t remoteAddress = 0;
    uint16_t remotePort = 0;
};
// Accepts one waiting connection into out. False when none waits (errno
// EAGAIN) or on failure (errno set).
[[nodiscard]] bool AcceptTcp(int listenFd, AcceptedSocket& out);

// Starts a TCP connection to address:port from a new non-blocking socket
// (Nagle's delay off), in out, without waiting for it: the socket becomes
// writable once the connection is made or has failed, and ConnectDone tells
// which. False (errno set) when the connection cannot even start.
[[nodiscard]] bool StartConnectTcp(uint32_t address, uint16_t port, UniqueFd& out);
// After a started connection became writable: true when it is made, false
// (errno set to the reason, such as ECONNREFUSED) when it failed.
[[nodiscard]] bool ConnectDone(int fd);

// What a non-blocking transfer did.
enum class Transfer {
    Moved,      // count bytes (at least one) went
    WouldBlock, // nothing can go without waiting
    Closed,     // the peer ended the stream (receive only)
    Failed,     // errno holds the reason
};
// Receives up to length bytes without waiting; count is what arrived.
[[nodiscard]] Transfer ReceiveSome(int fd, void* buffer, size_t length, size_t& count);
// Sends up to length bytes without waiting and without SIGPIPE; count is
// what the system took.
[[nodiscard]] Transfer SendSome(int fd, const void* data, size_t length, size_t& count);

// Waits until fd reports one of events (readable, writable) or wakeFd (when
// >= 0) becomes readable, for at most timeoutMs (< 0: no limit).
enum class WaitResult {
    Ready,
    Woken,
    TimedOut,
    Failed, // the wait failed, or the connection broke while writable was asked (errno EPIPE)
};
constexpr short kWaitReadable = 0x001; // POLLIN
constexpr short kWaitWritable = 0x004; // POLLOUT
[[nodiscard]] WaitResult WaitSocket(int fd, short events, int wakeFd, int timeoutMs);
// Ends the connection of fd in both directions (shutdown), whoever else holds
// the descriptor: the peer sees the end of the stream at once, and reads and
// sends on fd fail from then on. close() alone ends a connection only with
// its last descriptor, which a thread held inside a call (or a process that
// cannot end) may keep open for as long as that call lasts. fd stays open.
void ShutdownSocket(int fd);
// True when the peer has reset or fully closed the connection (does not wait).
bool SocketHungUp(int fd);
// True when the peer has closed the connection or ended its sending side, or
// the connection has been reset or broken. Does not wait and reads nothing:
// bytes waiting to be read (a next request) do not count.
bool SocketPeerEnded(int fd);

// What WaitReadableOrPeer saw first.
enum class PeerWait {
    Readable,   // one of the descriptors watched became readable
    PeerEnded,  // the peer ended its sending side (or closed; the two look alike)
    PeerGone,   // the peer reset the connection, or it broke or hung up
    TimedOut,
    Failed,     // the wait failed (errno set)
};
// Waits at most timeoutMs (< 0: no limit) until one of readable becomes
// readable (which: its index; the first one wins), or the connection of
// socket (-1: none) breaks, or, when watchEnd, its peer ends its sending side.
// Bytes waiting on socket (a client's next request) do not count.
[[nodiscard]] PeerWait WaitReadableOrPeer(const int* readable, size_t readableCount, int socket, bool watchEnd,
                                          int timeoutMs, size_t& which);

// An epoll set. Events carry the 64-bit key given when the descriptor was
// added. Safe to change from several threads while one thread waits.
class Poller {
public:
    static constexpr uint32_t kReadable = 0x001;   // EPOLLIN
    static constexpr uint32_t kWritable = 0x004;   // EPOLLOUT
    static constexpr uint32_t kHangUp = 0x018;     // EPOLLERR | EPOLLHUP
    static constexpr uint32_t kPeerClosed = 0x2000; // EPOLLRDHUP: the peer ended its side
    static constexpr uint32_t kEdgeTriggered = 1u << 31; // EPOLLET: only new readiness is reported

    struct Event {
        uint64_t key;
        uint32_t events;
    };

    // An empty set without a descriptor; Create makes a real one.
    Poller() = default;
    // Makes out a new, empty epoll set. False (errno set) when the system has
    // none to give.
    [[nodiscard]] static bool Create(Poller& out);
    Poller(Poller&&) noexcept = default;
    Poller& operator=(Poller&&) noexcept = default;

    bool IsValid() const { return fd_.IsValid(); }
    [[nodiscard]] bool Add(int fd, uint32_t events, uint64_t key);
    // Changes the events of a descriptor in the set. Readiness that holds
    // already is reported anew, also for an edge-triggered descriptor.
    [[nodiscard]] bool Modify(int fd, uint32_t events, uint64_t key);
    // Best effort: closing a descriptor takes it out of the set anyway.
    void Remove(int fd);
    // Waits up to timeoutMs (< 0: no limit) and fills out (emptied first);
    // restarts after signals. False (errno set) when the wait fails.
    [[nodiscard]] bool Wait(std::vector<Event>& out, int timeoutMs);

private:
    UniqueFd fd_;
};

// The socket that receives discovery datagrams, in out: UDP on 0.0.0.0:port
// with SO_REUSEADDR (so every server on the machine can listen on the same
// port, while a socket bound there without it keeps the port to itself),
// with the receiving interface reported for every datagram. False (errno
// set) on failure.
[[nodiscard]] bool OpenMulticastListener(uint16_t port, UniqueFd& out);
// Joins group on the interface that has the given address (true when it had
// joined already). False (errno set) on failure.
[[nodiscard]] bool JoinMulticastGroup(int fd, uint32_t group, uint32_t interfaceAddress);
// Leaves it again, best effort.
void LeaveMulticastGroup(int fd, uint32_t group, uint32_t interfaceAddress);

// A UDP socket bound to interfaceAddress (any port) that sends multicast out
// of that interface, with loop-back on (so other programs of this machine see
// what it sends) and the given TTL, in out. False (errno set) on failure.
[[nodiscard]] bool OpenMulticastSender(uint32_t interfaceAddress, int ttl, UniqueFd& out);

// One received datagram and where it came in.
struct Datagram {
    size_t length = 0;
    uint32_t sourceAddress = 0;
    uint16_t sourcePort = 0;
    uint32_t interfaceIndex = 0;      // the interface it arrived on
    uint32_t destinationAddress = 0;  // the address it was sent to
};
// Receives one datagram without waiting; a longer one is cut to length.
// False when none waits (errno EAGAIN) or on failure (errno set).
[[nodiscard]] bool ReceiveDatagram(int fd, void* buffer, size_t length, Datagram& out);
// Sends one datagram to address:port. False (errno set) when the system did
// not take all of it.
[[nodiscard]] bool SendDatagram(int fd, const void* data, size_t length, uint32_t address, uint16_t port);

// "a.b.c.d"
std::string FormatIPv4Address(uint32_t address);
// Dotted quad with four decimal parts 0..255 into address; false (address
// unchanged) otherwise.
[[nodiscard]] bool ParseIPv4Address(const std::string& text, uint32_t& address);

} // namespace platform
