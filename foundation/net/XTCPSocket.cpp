#include "foundation/net/XTCPSocket.h"

#include "foundation/core/KTException.h"
#include "foundation/net/XPublicAddress.h"
#include "foundation/threads/KTDetachedCall.h"
#include "foundation/threads/KTThread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace {

thread_local int tlsLastSocketError = 0;

// errno values that have a socket-layer code of their own.
int SocketErrorFromErrno(int err)
{
    switch (err) {
    case ECONNRESET:
    case EPIPE:
        return kSocketReset;
    case ECONNREFUSED:
        return kSocketRefused;
    case ETIMEDOUT:
        return kSocketTimedOut;
    case ECONNABORTED:
        return kSocketAborted;
    default:
        return err;
    }
}

bool Fail(int code)
{
    KT::setLastSocketError(code);
    return false;
}

// True when the waitable's descriptor reported readable and it is signalled.
bool Fired(const pollfd& entry, const KT::waitable* object)
{
    return object && (entry.revents & (POLLIN | POLLERR | POLLHUP)) && object->isSignalled();
}

// The first IPv4 address of host, looked up by the C library.
std::optional<in_addr> LookUpIPv4(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    std::optional<in_addr> address;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result &&
        result->ai_addrlen >= sizeof(sockaddr_in))
        address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    if (result)
        freeaddrinfo(result);
    return address;
}

// The first IPv4 address of host. A numeric address ("10.0.0.1", also the
// short forms such as "127.1") needs no lookup. A name is looked up on a
// detached thread (KT::callDetached), so that the caller can give up on it
// when the socket's timeout passes or its thread is aborted; the lookup then
// finishes on its own.
bool ResolveIPv4(const char* host, int32_t timeoutMs, in_addr& out)
{
    if (!host || !*host)
        return Fail(kSocketHostNotFound);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* numeric = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &numeric) == 0) {
        out = reinterpret_cast<const sockaddr_in*>(numeric->ai_addr)->sin_addr;
        freeaddrinfo(numeric);
        return true;
    }

    const auto until = timeoutMs > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)
                                     : std::chrono::steady_clock::time_point::max();
    std::optional<std::optional<in_addr>> found;
    try {
        found = KT::callDetached<std::optional<in_addr>>([name = std::string(host)] { return LookUpIPv4(name); },
                                                         until);
    } catch (const KT::user_abort&) {
        return Fail(kSocketAborted);
    } catch (const KT::bug_check&) {
        // No thread could be started for the lookup.
        return Fail(EAGAIN);
    } catch (const KT::file_access_error&) {
        // The lookup's event could not be made or waited for; errno says
        // why.
        return Fail(errno);
    }
    if (!found)
        return Fail(kSocketTimedOut);
    if (!*found)
        return Fail(kSocketHostNotFound);
    out = **found;
    return true;
}

} // namespace

namespace KT {

int lastSocketError() { return tlsLastSocketError; }

void setLastSocketError(int code) { tlsLastSocketError = code; }

void throwNetworkError(int code)
{
    throw network_error(std::string(NetworkErrorText()) + " (" + std::to_string(code) + ")");
}

} // namespace KT

void XNetThrottle::OnSent(int64_t) {}

void XNetThrottle::OnReceived(int64_t) {}

bool XNetThrottle::Gate(uint32_t milliseconds)
{
    if (milliseconds != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return true;
}

XNetThrottle& XNetThrottle::Default()
{
    static XNetThrottle throttle;
    return throttle;
}

XTCPSocketStd::XTCPSocketStd() : throttle(&XNetThrottle::Default()) {}

XTCPSocketStd::~XTCPSocketStd() = default;

void XTCPSocketStd::ShutdownSend()
{
    if (socket.IsValid())
        shutdown(socket.Get(), SHUT_WR);
}

void XTCPSocketStd::ShutdownReceive()
{
    if (socket.IsValid())
        shutdown(socket.Get(), SHUT_RD);
}

void XTCPSocketStd::Close() { socket.Reset(); }

int32_t XTCPSocketStd::Receive(void* buffer, int32_t length, const KT::waitable* abortEvent)
{
    return ReceiveSome(buffer, length, abortEvent);
}

bool XTCPSocketStd::Send(const void* data, int32_t length) { return SendAll(data, length); }

bool XTCPSocketStd::StartSession(bool)
{
    if (!socket.IsValid())
        return Fail(EBADF);
    // The socket was created non-blocking; only the send chunk is left to set.
    int size = 0;
    socklen_t len = sizeof(size);
    if (getsockopt(socket.Get(), SOL_SOCKET, SO_SNDBUF, &size, &len) != 0)
        size = 0;
    sendChunk = SendChunkFor(size);
    return true;
}

bool XTCPSocketStd::ConnectTo(const char* host, int32_t portNumber)
{
    Close();
    hostName = XStr(host ? host : "", false);
    port = portNumber;
    if (portNumber < 1 || portNumber > 65535)
        return Fail(EINVAL);
    const KT::aborter* aborter = KT::currentAborter();
    if (aborter && aborter->isSignalled())
        return Fail(kSocketAborted);

    // The lookup waits as long as any other wait of the socket may (0: no
    // limit, so a deadline already reached is a time-out at once).
    const uint32_t lookupLimit = WaitLimitMs(kWaitForever);
    if (lookupLimit == 0)
        return Fail(kSocketTimedOut);
    in_addr address{};
    if (!ResolveIPv4(host, lookupLimit == kWaitForever ? 0 : static_cast<int32_t>(std::min<uint32_t>(lookupLimit, INT32_MAX)),
            address))
        return false;
    if (publicAddressesOnly && IsSpecialIPv4(ntohl(address.s_addr)))
        return Fail(EACCES);

    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd)
        return Fail(errno);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(portNumber));
    target.sin_addr = address;
    socket = std::move(fd);
    // A blocking connect can take minutes before the system gives up; here it
    // is bounded by the socket's timeout and the thread's aborter.
    if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        if (errno != EINPROGRESS)
            return Fail(SocketErrorFromErrno(errno));
        bool writable = false;
        if (!WaitReady(nullptr, &writable, nullptr, kWaitForever))
            return false;
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return Fail(errno);
        if (err != 0)
            return Fail(SocketErrorFromErrno(err));
    }
    return StartSession(false);
}

uint32_t XTCPSocketStd::WaitLimitMs(uint32_t limit) const
{
    if (timeout > 0 && limit > static_cast<uint32_t>(timeout))
        limit = static_cast<uint32_t>(timeout);
    if (deadline != kNoDeadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        left = std::clamp<decltype(left)>(left, 0, kWaitForever - 1);
        limit = std::min(limit, static_cast<uint32_t>(left));
    }
    return limit;
}

bool XTCPSocketStd::WaitReady(bool* readable, bool* writable, const KT::waitable* abortEvent, uint32_t timeoutMs)
{
    if (readable)
        *readable = false;
    if (writable)
        *writable = false;
    if (!socket.IsValid())
        return Fail(EBADF);
    const uint32_t limit = WaitLimitMs(timeoutMs);
    const KT::aborter* aborter = KT::currentAborter();
    auto until = limit == kWaitForever ? KT::deadline::never() : KT::deadline::after(std::chrono::milliseconds(limit));

    for (;;) {
        pollfd fds[3] = {};
        fds[0] = {socket.Get(), static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0};
        nfds_t count = 1;
        int abortIndex = -1;
        int aborterIndex = -1;
        if (abortEvent) {
            abortIndex = static_cast<int>(count);
            fds[count++] = {abortEvent->fd(), POLLIN, 0};
        }
        if (aborter) {
            aborterIndex = static_cast<int>(count);
            fds[count++] = {aborter->fd(), POLLIN, 0};
        }
        // Without a limit one poll lasts an hour at most, then the loop goes on.
        int slice = until.isNever() ? 3600 * 1000 : until.remainingMs();
        int rc = poll(fds, count, slice);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        // An abort wins over a ready socket, so that a stream that never stops
        // sending can still be cancelled.
        if ((abortIndex >= 0 && Fired(fds[abortIndex], abortEvent)) ||
            (aborterIndex >= 0 && Fired(fds[aborterIndex], aborter)))
            return Fail(kSocketAborted);

        short revents = fds[0].revents;
        if (revents & POLLNVAL)
            return Fail(EBADF);
        if (revents & POLLERR) {
            // The socket's pending error (a refused connect, a reset) says why.
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
            return Fail(err == ECONNREFUSED ? kSocketRefused : kSocketReset);
        }
        bool isReadable = readable && (revents & (POLLIN | POLLHUP));
        bool isWritable = writable && (revents & (POLLOUT | POLLHUP));
        if (isReadable)
            *readable = true;
        if (isWritable)
            *writable = true;
        if (isReadable || isWritable)
            return true;
        if (until.expired())
            return Fail(kSocketTimedOut);
    }
}

bool XTCPSocketStd::SendAll(const void* data, int64_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        if (!throttle->Gate(0))
            return Fail(kSocketAborted);
        bool readable = false;
        bool writable = false;
        if (!WaitReady(watchIncoming ? &readable : nullptr, &writable, nullptr, kWaitForever)) {
            int code = KT::lastSocketError();
            return Fail(code == kSocketTimedOut || code == kSocketAborted ? code : kSocketReset);
        }
        // The peer answered or closed while we were still sending.
        if (readable)
            return Fail(kSocketAborted);
        ssize_t sent = send(socket.Get(), bytes, static_cast<size_t>(std::min<int64_t>(length, sendChunk)),
                            MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return Fail(SocketErrorFromErrno(errno));
        }
        throttle->OnSent(sent);
        bytes += sent;
        length -= sent;
    }
    return true;
}

int32_t XTCPSocketStd::ReceiveSome(void* buffer, int32_t length, const KT::waitable* abortEvent)
{
    if (length < 0) {
        Fail(EINVAL);
        return -1;
    }
    if (!throttle->Gate(0)) {
        Fail(kSocketAborted);
        return -1;
    }
    for (;;) {
        bool readable = false;
        if (!WaitReady(&readable, nullptr, abortEvent, kWaitForever)) {
            int code = KT::lastSocketError();
            Fail(code == kSocketTimedOut || code == kSocketAborted ? code : kSocketReset);
            return -1;
        }
        ssize_t got = recv(socket.Get(), buffer, static_cast<size_t>(length), 0);
        if (got < 0) {
            // A readiness report without data (a spurious wake-up): wait again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            Fail(SocketErrorFromErrno(errno));
            return -1;
        }
        if (got > 0)
            throttle->OnReceived(got);
        return static_cast<int32_t>(got);
    }
}
