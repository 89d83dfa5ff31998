/*
 * Wraps an eventfd as a manual-reset event whose kernel counter is zero while clear and non-zero
 * while signalled. Signal adds to the counter, Reset reads it back to zero, and the state check
 * only polls, so it changes nothing. WaitReadable works on other descriptors as well.
 */
#include "platform/EventFd.h"

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

bool EventFd::Create(EventFd& out)
{
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd)
        return false;
    out.fd_ = std::move(fd);
    return true;
}

void EventFd::Signal(int fd)
{
    // Adding 1 to a counter that is already non-zero keeps it non-zero; the
    // counter cannot reach its maximum, as Reset drains it whole.
    std::uint64_t one = 1;
    ssize_t written;
    do
        written = ::write(fd, &one, sizeof one);
    while (written < 0 && errno == EINTR);
}

void EventFd::Reset(int fd)
{
    // One read takes the whole counter, so three signals are cleared by a single Reset. On a clear
    // event the non-blocking read fails at once.
    std::uint64_t value;
    ssize_t got;
    do
        got = ::read(fd, &value, sizeof value);
    while (got < 0 && errno == EINTR);
}

bool EventFd::IsSignalled() const
{
    return WaitReadable(fd_.Get(), 0);
}

bool EventFd::Duplicate(EventFd& out) const
{
    UniqueFd copy;
    if (!DuplicateFd(fd_.Get(), copy))
        return false;
    out.fd_ = std::move(copy);
    return true;
}

bool WaitReadable(int fd, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        // A negative timeout goes to poll as it is and 0 looks once; a positive one is worked out
        // anew after each interruption.
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        int n = ::poll(&p, 1, wait);
        // Hang-up and error count as readable too, because a read would then return without
        // waiting.
        if (n > 0)
            return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

} // namespace platform
