/*
 * Wraps the system's IPv4 socket calls so that callers deal in host byte order, flags or enums,
 * and errno. The functions that open a socket keep it in a local UniqueFd and move it to out only
 * after the last required step, so a failure leaves out alone. A TCP connection comes from
 * ListenTcp and AcceptTcp, or from StartConnectTcp, a wait for writable and ConnectDone;
 * ReceiveSome and SendSome then move its bytes, with WaitSocket or a Poller telling when to try
 * again. The datagram functions serve multicast in the same style.
 */
#include "platform/NetSockets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Converts to network byte order: 0x7F000001 and port 80 become the bytes 127 0 0 1 and 0 80. The
// memset also clears the padding of the structure.
sockaddr_in MakeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    return addr;
}

bool SetOption(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

} // namespace

bool ListenTcp(uint32_t address, uint16_t port, int backlog, UniqueFd& out)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return false;
    // Lets a restarted server take its port back while old connections of the
    // previous run are still in TIME_WAIT.
    if (!SetOption(fd.Get(), SOL_SOCKET, SO_REUSEADDR, 1))
        return false;
    sockaddr_in addr = MakeAddress(address, port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.Get(), backlog) != 0)
        return false;
    out = std::move(fd);
    return true;
}

bool StartConnectTcp(uint32_t address, uint16_t port, UniqueFd& out)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || !SetOption(fd.Get(), IPPROTO_TCP, TCP_NODELAY, 1))
        return false;
    sockaddr_in addr = MakeAddress(address, port);
    // A non-blocking connect usually reports EINPROGRESS, which means that the attempt is under
    // way. Both that and success at once count as started.
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        return false;
    out = std::move(fd);
    return true;
}

bool ConnectDone(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    // The call succeeds even for a failed connection; the outcome is in error. Reading SO_ERROR
    // also clears it, so the reason has to be taken from this one call.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

bool SocketLocalPort(int fd, uint16_t& port)
{
    sockaddr_in addr;
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return false;
    port = ntohs(addr.sin_port);
    return true;
}

bool AcceptTcp(int listenFd, AcceptedSocket& out)
{
    sockaddr_in remote;
    socklen_t length = sizeof remote;
    int fd;
    do {
        fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    // From here on out owns the descriptor; the bare fd is only borrowed by the calls below.
    out.fd = UniqueFd(fd);
    out.remoteAddress = ntohl(remote.sin_addr.s_addr);
    out.remotePort = ntohs(remote.sin_port);
    sockaddr_in local;
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        out.localAddress = ntohl(local.sin_addr.s_addr);
        out.localPort = ntohs(local.sin_port);
    }
    // Responses go out in one or two writes; waiting for acknowledgements of
    // the first would add a round trip to every small response.
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    return true;
}

Transfer ReceiveSome(int fd, void* buffer, size_t length, size_t& count)
{
    count = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, length, 0);
        if (n > 0) {
            count = static_cast<size_t>(n);
            return Transfer::Moved;
        }
        // recv gives 0 at the end of the stream but also when asked for zero bytes, so an empty
        // buffer must not be taken for a closed connection.
        if (n == 0)
            return length == 0 ? Transfer::WouldBlock : Transfer::Closed;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Transfer::WouldBlock : Transfer::Failed;
    }
}

Transfer SendSome(int fd, const void* data, size_t length, size_t& count)
{
    count = 0;
    for (;;) {
        // MSG_NOSIGNAL turns a broken connection into the error EPIPE, reported as Failed, where
        // SIGPIPE would end the process by default. The system may take fewer bytes than length,
        // and the caller then sends the rest from data + count.
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n > 0) {
            count = static_cast<size_t>(n);
            return Transfer::Moved;
        }
        if (n == 0)
            return Transfer::WouldBlock;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Transfer::WouldBlock : Transfer::Failed;
    }
}

WaitResult WaitSocket(int fd, short events, int wakeFd, int timeoutMs)
{
    pollfd fds[2];
    fds[0] = {fd, events, 0};
    fds[1] = {wakeFd, POLLIN, 0};
    // The second entry is filled in either case, but poll looks at it only when there is a
    // descriptor to wake by.
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    int n;
    do {
        n = ::poll(fds, count, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return WaitResult::Failed;
    if (n == 0)
        return WaitResult::TimedOut;
    // The wake-up is tested first, so it wins when fd is ready at the same moment. Nothing is read
    // from wakeFd here: it stays readable until the caller drains it.
    if (count == 2 && (fds[1].revents & POLLIN))
        return WaitResult::Woken;
    // poll reports POLLERR and POLLHUP unasked. A writer gets Failed for them, while a wait for
    // reading alone gives Ready, so that the next receive can fetch the remaining bytes or the
    // error.
    if ((events & POLLOUT) && (fds[0].revents & (POLLERR | POLLHUP))) {
        errno = EPIPE;
        return WaitResult::Failed;
    }
    return WaitResult::Ready;
}

void ShutdownSocket(int fd)
{
    (void)::shutdown(fd, SHUT_RDWR);
}

bool SocketHungUp(int fd)
{
    // With no events asked for, only the conditions that poll reports regardless can appear, so
    // neither waiting bytes nor room to send counts.
    pollfd p = {fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

bool SocketPeerEnded(int fd)
{
    // POLLIN is not asked for, so waiting bytes leave revents empty.
    pollfd p = {fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
}

PeerWait WaitReadableOrPeer(const int* readable, size_t readableCount, int socket, bool watchEnd, int timeoutMs,
                            size_t& which)
{
    which = 0;
    constexpr size_t kMost = 4;
    // The array below has room for four descriptors and the socket, so a longer list is refused
    // before it is copied.
    if (readableCount > kMost) {
        errno = EINVAL;
        return PeerWait::Failed;
    }
    pollfd fds[kMost + 1];
    for (size_t i = 0; i < readableCount; ++i)
        fds[i] = {readable[i], POLLIN, 0};
    // The socket goes right behind the watched descriptors, which makes readableCount its index.
    nfds_t count = static_cast<nfds_t>(readableCount);
    if (socket >= 0) {
        // Without POLLIN, a request waiting to be read leaves revents empty;
        // POLLERR and POLLHUP are reported whatever is asked.
        fds[count] = {socket, static_cast<short>(watchEnd ? POLLRDHUP : 0), 0};
        ++count;
    }
    int n;
    do {
        n = ::poll(fds, count, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return PeerWait::Failed;
    if (n == 0)
        return PeerWait::TimedOut;
    // The descriptors are looked at before the socket, so Readable wins when both report. Any
    // event counts, including POLLHUP of a pipe whose writer has closed.
    for (size_t i = 0; i < readableCount; ++i) {
        if (fds[i].revents != 0) {
            which = i;
            return PeerWait::Readable;
        }
    }
    // poll reported something and no descriptor had it, so it must be the socket. Without watchEnd
    // only the three bits tested here can be set, so PeerEnded comes only to callers that asked
    // for it. A full hang-up may carry POLLRDHUP as well and still counts as PeerGone.
    const short peer = fds[readableCount].revents;
    if ((peer & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        return PeerWait::PeerGone;
    return PeerWait::PeerEnded;
}

bool Poller::Create(Poller& out)
{
    UniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!fd)
        return false;
    out.fd_ = std::move(fd);
    return true;
}

bool Poller::Add(int fd, uint32_t events, uint64_t key)
{
    epoll_event e {};
    e.events = events;
    // epoll hands the key back untouched and does not name the descriptor, so the caller must be
    // able to find the connection by the key alone.
    e.data.u64 = key;
    return ::epoll_ctl(fd_.Get(), EPOLL_CTL_ADD, fd, &e) == 0;
}

bool Poller::Modify(int fd, uint32_t events, uint64_t key)
{
    // EPOLL_CTL_MOD replaces the key along with the events, so the key has to be given again even
    // when it stays the same.
    epoll_event e {};
    e.events = events;
    e.data.u64 = key;
    return ::epoll_ctl(fd_.Get(), EPOLL_CTL_MOD, fd, &e) == 0;
}

void Poller::Remove(int fd)
{
    ::epoll_ctl(fd_.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

bool Poller::Wait(std::vector<Event>& out, int timeoutMs)
{
    out.clear();
    // One call delivers at most 64 events; descriptors beyond that stay ready in the set and come
    // with a later call. A timeout returns true with out empty.
    epoll_event events[64];
    int n;
    do {
        n = ::epoll_wait(fd_.Get(), events, 64, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    for (int i = 0; i < n; ++i)
        out.push_back({events[i].data.u64, events[i].events});
    return true;
}

bool OpenMulticastListener(uint16_t port, UniqueFd& out)
{
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return false;
    // IP_PKTINFO attaches the receiving interface and the destination address to each datagram,
    // which ReceiveDatagram picks up.
    if (!SetOption(fd.Get(), SOL_SOCKET, SO_REUSEADDR, 1) || !SetOption(fd.Get(), IPPROTO_IP, IP_PKTINFO, 1))
        return false;
    sockaddr_in addr = MakeAddress(INADDR_ANY, port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    out = std::move(fd);
    return true;
}

bool JoinMulticastGroup(int fd, uint32_t group, uint32_t interfaceAddress)
{
    ip_mreq request {};
    request.imr_multiaddr.s_addr = htonl(group);
    request.imr_interface.s_addr = htonl(interfaceAddress);
    // EADDRINUSE means that this socket is already a member of the group on that interface, so
    // joining twice does no harm.
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 || errno == EADDRINUSE;
}

void LeaveMulticastGroup(int fd, uint32_t group, uint32_t interfaceAddress)
{
    ip_mreq request {};
    request.imr_multiaddr.s_addr = htonl(group);
    request.imr_interface.s_addr = htonl(interfaceAddress);
    ::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
}

bool OpenMulticastSender(uint32_t interfaceAddress, int ttl, UniqueFd& out)
{
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return false;
    in_addr outgoing {};
    outgoing.s_addr = htonl(interfaceAddress);
    // Port 0 lets the system choose a free one. Binding sets the source address, while
    // IP_MULTICAST_IF below chooses the interface for outgoing multicast; one does not imply the
    // other.
    sockaddr_in addr = MakeAddress(interfaceAddress, 0);
    const unsigned char loop = 1;
    // The option takes a single byte, so ttl has to be within 0 to 255: 256 would become 0.
    const unsigned char hops = static_cast<unsigned char>(ttl);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0
        || ::setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0
        || ::setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0)
        return false;
    out = std::move(fd);
    return true;
}

bool ReceiveDatagram(int fd, void* buffer, size_t length, Datagram& out)
{
    sockaddr_in source;
    iovec io = {buffer, length};
    // The control headers are read in place through cmsghdr pointers, so the buffer needs their
    // alignment.
    alignas(cmsghdr) char control[256];
    msghdr message {};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &message, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    // Cleared only once a datagram has arrived, so a failed call leaves out as it was. The
    // interface and destination stay 0 when the socket does not report them.
    out = Datagram();
    out.length = static_cast<size_t>(n) > length ? length : static_cast<size_t>(n);
    out.sourceAddress = ntohl(source.sin_addr.s_addr);
    out.sourcePort = ntohs(source.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out because the data behind a control header need not be aligned for
            // in_pktinfo.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.interfaceIndex = static_cast<uint32_t>(info.ipi_ifindex);
            out.destinationAddress = ntohl(info.ipi_addr.s_addr);
        }
    }
    return true;
}

bool SendDatagram(int fd, const void* data, size_t length, uint32_t address, uint16_t port)
{
    sockaddr_in to = MakeAddress(address, port);
    ssize_t n;
    do {
        n = ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    if (n != static_cast<ssize_t>(length)) {
        errno = EMSGSIZE;
        return false;
    }
    return true;
}

std::string FormatIPv4Address(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return text;
}

bool ParseIPv4Address(const std::string& text, uint32_t& address)
{
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
        uint32_t part = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            // Tested after each digit, so part cannot grow far enough to overflow. Leading zeros
            // pass within three digits and are read as decimal: "010" is 10.
            if (++digits > 3 || part > 255)
                return false;
            ++i;
        }
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
    }
    // Anything after the fourth part is refused, such as "1.2.3.4.5" or a trailing blank.
    if (i != text.size())
        return false;
    address = value;
    return true;
}

} // namespace platform
