#pragma once

#include "platform/UniqueFd.h"

#include <string>

namespace platform {

// A manual-reset event that two processes of the user share by name: a FIFO
// "fifo.<name>" (mode 0600) in the runtime folder, opened for reading and
// writing without blocking by both sides. The event is set while the FIFO
// holds a byte: Set writes one, Reset reads until it is empty, and the
// descriptor is readable (POLLIN) exactly while the event is set, so it sits
// in any poll() set. A round trip costs two system calls on each side, far
// less than a state file watched through inotify.
//
// The creator owns the FIFO's name: destroying (or Remove on) the created
// event unlinks it. An opened event only closes its descriptor.
class FifoEvent {
public:
    FifoEvent() = default;
    ~FifoEvent();
    FifoEvent(FifoEvent&& other) noexcept;
    FifoEvent& operator=(FifoEvent&& other) noexcept;
    FifoEvent(const FifoEvent&) = delete;
    FifoEvent& operator=(const FifoEvent&) = delete;

    // Makes a new FIFO for the name (not set) and opens it into out. False
    // with errno set: EINVAL for a name IsValidObjectName refuses, EEXIST when
    // the name is taken, or the runtime folder's or the system's reason.
    [[nodiscard]] static bool Create(const std::string& name, FifoEvent& out);
    // Opens the FIFO another process created. False with errno set: ENOENT
    // when there is none, EPERM when the file is no FIFO of this user.
    [[nodiscard]] static bool Open(const std::string& name, FifoEvent& out);

    bool IsValid() const { return fd_.IsValid(); }
    int Fd() const { return fd_.Get(); }
    // Sets the event. A FIFO that is full is already set, so a failed write
    // changes nothing.
    void Set() const;
    // Clears the event.
    void Reset() const;
    bool IsSet() const;
    // Closes the descriptor and, for the creator, unlinks the FIFO.
    void Remove();

private:
    UniqueFd fd_;
    std::string name_; // set only for the creator
};

} // namespace platform
