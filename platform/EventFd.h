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
    // An empty event without a descriptor; Create makes a real one.
    EventFd() = default;
    // Makes out a new event that is not signalled. False (errno set) when the
    // system has no descriptor to give.
    [[nodiscard]] static bool Create(EventFd& out);

    EventFd(EventFd&&) noexcept = default;
    EventFd& operator=(EventFd&&) noexcept = default;

    // Signals the event; it stays signalled until Reset. Async-signal-safe.
    void Signal() const { Signal(fd_.Get()); }
    // Clears the event.
    void Reset() const { Reset(fd_.Get()); }
    // True while signalled; does not wait and does not change the state.
    bool IsSignalled() const;
    int Fd() const { return fd_.Get(); }
    bool IsValid() const { return fd_.IsValid(); }

    // Makes out a second descriptor for the same event (close-on-exec), for a
    // holder that must outlive this object. False (errno set) on failure.
    [[nodiscard]] bool Duplicate(EventFd& out) const;

    // The same on a descriptor held elsewhere. Signal is only a write(), so it
    // may be called inside a signal handler.
    static void Signal(int fd);
    static void Reset(int fd);

private:
    UniqueFd fd_;
};

// Waits until fd is readable or the time runs out: timeoutMs < 0 waits without
// limit. True when readable; false when the time ran out (errno ETIMEDOUT) or
// the wait failed (errno set). Restarts after signals.
bool WaitReadable(int fd, int timeoutMs);

} // namespace platform
