#pragma once

#include "platform/EventFd.h"
#include "platform/UniqueFd.h"
#include "platform/internal/NamedObjectFiles.h"

#include <optional>
#include <string>

namespace platform {

// A manual-reset event shared by name between processes, or an unnamed one
// (an eventfd) for this process.
//
// Named: a state file "event.<name>" in the runtime folder holds one byte,
// '1' while set; waiters watch it with inotify inside poll(). A holder lock
// "event.<name>.open" is held shared by every open handle, so Create knows
// whether a live handle exists: the first opener (no live handle) writes the
// initial state, later ones keep the state they find. The last handle
// anywhere to close removes both files.
//
// No descriptor is inherited by child processes.
class Event {
public:
    enum class Origin { created, existed };

    // An empty handle.
    Event() = default;
    // Creates or opens the event of that name (empty: an unnamed event).
    // initiallySet applies only when no live handle existed. origin
    // (optional) tells which. False with errno set when the name is not valid
    // (EINVAL) or the runtime folder or its files cannot be used.
    [[nodiscard]] static bool Create(const std::string& name, Event& out, bool initiallySet = false,
        Origin* origin = nullptr);

    Event(Event&&) noexcept = default;
    Event& operator=(Event&&) noexcept = default;

    bool IsValid() const { return unnamed_.has_value() || files_.IsOpen(); }

    void Set() const;
    void Reset() const;
    // The state now; never waits. For a named event it also consumes the
    // change reports that made WaitFd readable.
    bool IsSet() const;

    // A descriptor for poll() (POLLIN): for an unnamed event readable exactly
    // while set; for a named one readable when the state may have changed.
    // After it wakes, ask IsSet().
    int WaitFd() const;

    // Waits until the event is set: timeoutMs < 0 without limit. True when set.
    bool Wait(int timeoutMs) const;

    // Makes SIGTERM and SIGINT set this event (for the life of the process;
    // the handler keeps its own descriptor). The signal handler only writes.
    // False (errno set) when the descriptor cannot be duplicated.
    [[nodiscard]] bool SetOnTerminationSignals() const;

private:
    int StateFd() const { return files_.ObjectFd(); }

    std::optional<EventFd> unnamed_;
    internal::NamedObjectFiles files_; // the state file is its object file
    UniqueFd watchFd_;
};

} // namespace platform
