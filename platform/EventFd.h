#pragma once

#include "platform/UniqueFd.h"

namespace platform {

// A manual-reset event over an eventfd, owned by this object.
//
// The descriptor is readable (POLLIN) exactly while the event is signalled, so
// it can sit in any poll() set beside sockets and pipes. Only Reset() consumes
// the counter; nothing else may read the descriptor.
class EventFd {
public:
    // Creates an event that is not signalled. Throws std::system_error when the
    // system has no descriptor to give.
    EventFd();
    // Takes ownership of a descriptor made by eventfd() (used for duplicates).
    explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}

    EventFd(EventFd&&) noexcept = default;
    EventFd& operator=(EventFd&&) noexcept = default;

    // Signals the event; it stays signalled until Reset. Async-signal-safe.
    void Signal() const { Signal(fd_.Get()); }
    // Clears the event.
    void Reset() const { Reset(fd_.Get()); }
    // True while signalled; does not wait and does not change the state.
    bool IsSignalled() const;
    int Fd() const { return fd_.Get(); }

    // A second descriptor for the same event (close-on-exec), for a holder that
    // must outlive this object.
    EventFd Duplicate() const;

    // The same on a descriptor held elsewhere. Signal is only a write(), so it
    // may be called inside a signal handler.
    static void Signal(int fd);
    static void Reset(int fd);

private:
    UniqueFd fd_;
};

// Waits until fd is readable or the time runs out: timeoutMs < 0 waits without
// limit. Returns true when readable. Restarts after signals.
bool WaitReadable(int fd, int timeoutMs);

} // namespace platform
