#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Socket tasks for servers: listening and accepting TCP sockets, non-blocking
// transfers, an epoll set, and the UDP multicast sockets of discovery. IPv4
// only; addresses and ports are in host byte order; every descriptor is
// non-blocking (unless said otherwise) and close-on-exec. Failures report the
// errno value through an out parameter; nothing throws.
namespace platform {

// One IPv4 address of an interface that is up.
struct IPv4Interface {
    uint32_t index = 0;   // the system's interface index
    std::string name;     // such as "lo" or "eth0"
    uint32_t address = 0;
    uint32_t netmask = 0;
    bool loopback = false;
    bool multicast = false; // the interface carries multicast
};

// The IPv4 addresses of the interfaces that are up, in system order (an
// interface with two addresses gives two entries). Empty when the system
// cannot be asked.
std::vector<IPv4Interface> ListIPv4Interfaces();

// A TCP socket bound to address:port with SO_REUSEADDR (never SO_REUSEPORT,
// so a port that another socket listens on stays refused) and listening.
// Invalid, with errorNumber set, on failure.
UniqueFd ListenTcp(uint32_t address, uint16_t port, int backlog, int& errorNumber);

// The port a bound socket has (0 when it cannot be read).
uint16_t SocketLocalPort(int fd);

// One accepted connection, non-blocking, with Nagle's delay off.
struct AcceptedSocket {
    UniqueFd fd;
    uint32_t localAddress = 0;
    uint16_t localPort = 0;
    uint32_t remoteAddress = 0;
    uint16_t remotePort = 0;
};
// Accepts one waiting connection. False when none waits (errorNumber
// EAGAIN) or on failure.
bool AcceptTcp(int listenFd, AcceptedSocket& out, int& errorNumber);

// Results of the non-blocking transfers below, besides a byte count (> 0).
constexpr long kSocketClosed = 0;     // the peer ended the stream (receive only)
constexpr long kSocketWouldBlock = -1;
constexpr long kSocketFailed = -2;    // errno holds the reason

// Up to length bytes without waiting.
long ReceiveSome(int fd, void* buffer, size_t length);
// Up to length bytes without waiting and without SIGPIPE.
long SendSome(int fd, const void* data, size_t length);

// Waits until fd reports one of events (POLLIN 1, POLLOUT 4) or wakeFd
// (when >= 0) becomes readable, for at most timeoutMs (< 0: no limit).
enum class WaitResult { Ready, Woken, TimedOut, Broken };
constexpr short kWaitReadable = 0x001;
constexpr short kWaitWritable = 0x004;
// Broken: the connection reported an error or hang-up while writable was asked.
WaitResult WaitSocket(int fd, short events, int wakeFd, int timeoutMs);
// True when the peer has reset or fully closed the connection (does not wait).
bool SocketHungUp(int fd);

// An epoll set. Events carry the 64-bit key given when the descriptor was
// added. Safe to change from several threads while one thread waits.
class Poller {
public:
    static constexpr uint32_t kReadable = 0x001;   // EPOLLIN
    static constexpr uint32_t kHangUp = 0x018;     // EPOLLERR | EPOLLHUP
    static constexpr uint32_t kOneShot = 1u << 30; // EPOLLONESHOT

    struct Event {
        uint64_t key;
        uint32_t events;
    };

    // Throws std::system_error when the system has no epoll set to give.
    Poller();
    Poller(Poller&&) noexcept = default;
    Poller& operator=(Poller&&) noexcept = default;

    [[nodiscard]] bool Add(int fd, uint32_t events, uint64_t key);
    // Re-arms a one-shot descriptor (or changes its events).
    [[nodiscard]] bool Modify(int fd, uint32_t events, uint64_t key);
    void Remove(int fd);
    // Waits up to timeoutMs (< 0: no limit) and fills out (emptied first).
    void Wait(std::vector<Event>& out, int timeoutMs);

private:
    UniqueFd fd_;
};

// The socket that receives discovery datagrams: UDP on 0.0.0.0:port with
// SO_REUSEADDR (so every server on the machine can listen on the same port,
// while a socket bound there without it keeps the port to itself), with the
// receiving interface reported for every datagram. Invalid, with errorNumber
// set, on failure.
UniqueFd OpenMulticastListener(uint16_t port, int& errorNumber);
// Joins (or leaves) group on the interface that has the given address.
bool JoinMulticastGroup(int fd, uint32_t group, uint32_t interfaceAddress);
void LeaveMulticastGroup(int fd, uint32_t group, uint32_t interfaceAddress);

// A UDP socket bound to interfaceAddress (any port) that sends multicast out
// of that interface, with loop-back on (so other programs of this machine see
// what it sends) and the given TTL.
UniqueFd OpenMulticastSender(uint32_t interfaceAddress, int ttl, int& errorNumber);

// One received datagram and where it came in.
struct Datagram {
    size_t length = 0;
    uint32_t sourceAddress = 0;
    uint16_t sourcePort = 0;
    uint32_t interfaceIndex = 0;      // the interface it arrived on
    uint32_t destinationAddress = 0;  // the address it was sent to
};
// Receives one datagram without waiting; a longer one is cut to length.
// False when none waits or on failure.
bool ReceiveDatagram(int fd, void* buffer, size_t length, Datagram& out);
bool SendDatagram(int fd, const void* data, size_t length, uint32_t address, uint16_t port);

// "a.b.c.d"
std::string FormatIPv4Address(uint32_t address);
// Dotted quad with four decimal parts 0..255; false otherwise.
bool ParseIPv4Address(const std::string& text, uint32_t& address);

} // namespace platform
