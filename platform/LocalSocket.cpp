/*
 * Opens, accepts and identifies connections on Unix-domain stream sockets. Listening and
 * connecting share one address builder, and ListenLocalSocket also uses ConnectLocalSocket to find
 * out whether an existing socket file still has a server behind it. Descriptors reach the caller's
 * out only on success.
 */
#include "platform/LocalSocket.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for its closing zero: with the 108 bytes Linux gives sun_path, 107
    // is the longest that fits.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

bool ConnectLocalSocket(const std::string& path, UniqueFd& out)
{
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) {
        errno = ENAMETOOLONG;
        return false;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    int rc;
    do {
        rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return false;
    out = std::move(fd);
    return true;
}

LocalListenResult ListenLocalSocket(const std::string& path, UniqueFd& out)
{
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) {
        errno = ENAMETOOLONG;
        return LocalListenResult::Failed;
    }
    // The first round may find a leftover file and remove it, and the second binds in its place.
    // If the address is taken again by then, the probe is repeated.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            return LocalListenResult::Failed;
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (::listen(fd.Get(), 16) != 0) {
                // unlink can overwrite errno, and the caller should see why listen failed.
                const int saved = errno;
                ::unlink(path.c_str());
                errno = saved;
                return LocalListenResult::Failed;
            }
            out = std::move(fd);
            return LocalListenResult::Listening;
        }
        if (errno != EADDRINUSE)
            return LocalListenResult::Failed;
        // A socket file exists. A live server answers a connect; a file left
        // by a server that ended refuses it and is reclaimed.
        UniqueFd probe;
        if (ConnectLocalSocket(path, probe))
            return LocalListenResult::InUse;
        // Only a refused connection marks the file as left over; after other errors it is not
        // touched.
        if (errno != ECONNREFUSED || ::unlink(path.c_str()) != 0)
            return LocalListenResult::Failed;
    }
    errno = EADDRINUSE;
    return LocalListenResult::Failed;
}

WaitResult AcceptLocalClient(int listenFd, int abortFd, int timeoutMs, UniqueFd& out)
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {abortFd, POLLIN, 0}};
        // Without an abort descriptor only the first entry is polled.
        int n = ::poll(fds, abortFd >= 0 ? 2 : 1, timeoutMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        // Checked before the client, so an abort wins when both are ready.
        if (abortFd >= 0 && (fds[1].revents & POLLIN))
            return WaitResult::Aborted;
        if (n == 0)
            return WaitResult::TimedOut;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            out.Reset(fd);
            return WaitResult::Ready;
        }
        // A client that went away between poll and accept is no failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
            continue;
        return WaitResult::Failed;
    }
}

// Linux records these credentials when the connection is made, so they do not follow later changes
// of the peer's user id.
bool GetPeerUid(int fd, uid_t& uid)
{
    ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    if (len != sizeof cred) {
        errno = EINVAL;
        return false;
    }
    uid = cred.uid;
    return true;
}

} // namespace platform
