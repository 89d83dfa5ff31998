#pragma once

#include <memory>
#include <string>

namespace platform {

// A mutex shared by name between processes, or an unnamed one for the threads
// of this process.
//
// Named: a lock file "mutex.<name>" in the runtime folder, held with
// flock(LOCK_EX) while this process owns the mutex, behind one in-process
// state per name. A holder that dies (even by SIGKILL) frees the mutex, which
// is the "abandoned" mutex a waiter may then take. A second lock file
// "mutex.<name>.open" is held shared by every process that has the mutex
// open, which is how Create learns that the mutex already existed; the last
// handle anywhere to close removes both files.
//
// Ownership is per thread and recursive: the owning thread may acquire again
// and must release as often. Other threads of the process wait like other
// processes do. Release works from any thread of the owning process (the
// acquiring thread need not be the one that releases). A thread that ends
// while owning does not free the mutex for the other threads of its process.
//
// Handles are cheap to move; every handle of one name in a process shares the
// same state. No descriptor is inherited by child processes.
class Mutex {
public:
    enum class Origin { created, existed };
    enum class WaitResult { acquired, timeout, aborted, failed };

    // An empty handle: it cannot be acquired.
    Mutex() = default;
    // Creates or opens the mutex of that name, not owned; an empty name makes
    // an unnamed mutex. origin (optional) tells whether a live process (this
    // one included) already had the named mutex open. False with errno set
    // when the name is not valid (EINVAL; see IsValidObjectName) or the
    // runtime folder or its files cannot be used: a mutex that cannot be made
    // is an error, never a lock that locks nothing.
    [[nodiscard]] static bool Create(const std::string& name, Mutex& out, Origin* origin = nullptr);

    Mutex(Mutex&&) noexcept = default;
    Mutex& operator=(Mutex&&) noexcept = default;

    bool IsValid() const { return state_ != nullptr; }
    const std::string& Name() const;

    // Waits until the calling thread owns the mutex: timeoutMs < 0 without
    // limit. failed (errno set) for an empty handle or when the lock file
    // fails.
    [[nodiscard]] WaitResult Acquire(int timeoutMs = -1);
    // The same, but the wait for another process ends as aborted once
    // abortFd is readable (an eventfd, a pipe): a way to wait for the mutex
    // or for something else. A thread of this process that holds the mutex
    // is waited for as by Acquire.
    [[nodiscard]] WaitResult AcquireUnless(int abortFd, int timeoutMs = -1);
    // Gives up one level of ownership. False when this process does not own it.
    bool Release();
    // True when a thread of this process owns the mutex.
    bool IsOwnedByThisProcess() const;

    struct State;

private:
    explicit Mutex(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace platform
