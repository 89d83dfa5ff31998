/*
 * Drives one non-blocking Unix stream socket. The constructor settles once whether the client is
 * connected; Send and both close checks then give false without a connection. The descriptor stays
 * open until the destructor, even after a failed connect.
 */
#include "tests/support/RawLocalClient.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

RawLocalClient::RawLocalClient(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Non-blocking, so that a full backlog gives EAGAIN at once and the loop can keep to its
    // deadline.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fd_ >= 0 && std::chrono::steady_clock::now() < giveUp) {
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            connected_ = true;
            return;
        }
        // Other errors, such as a missing socket file, end the attempt without a retry.
        if (errno != EAGAIN)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

RawLocalClient::~RawLocalClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawLocalClient::Send(const std::string& bytes) const
{
    // A partial send also counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of SIGPIPE.
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawLocalClient::ClosedByServerWithin(std::chrono::milliseconds limit) const
{
    pollfd p {fd_, POLLIN, 0};
    if (!connected_ || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char byte = 0;
    ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    // A waiting byte gives 1, hence false, and is consumed.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

bool RawLocalClient::HungUpByServerWithin(std::chrono::milliseconds limit) const
{
    // Without POLLIN asked for, data waiting to be read does not end the
    // wait: only the server's close does.
    pollfd p {fd_, POLLRDHUP, 0};
    return connected_ && ::poll(&p, 1, static_cast<int>(limit.count())) > 0 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace testsupport
