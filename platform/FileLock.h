#pragma once

#include "platform/UniqueFd.h"

#include <string>

namespace platform {

// A lock shared by name between processes that readers hold together and a
// writer holds alone: a lock file of the runtime folder held with
// flock(LOCK_SH) or flock(LOCK_EX). A holder that dies frees its hold. The
// file stays in the runtime folder (names of this kind are few and reused).
// Holds are per object: two objects of one process conflict as two processes
// do. Move-only.
class RuntimeFileLock {
public:
    enum class Mode { Shared, Exclusive };
    enum class WaitResult { acquired, timeout, failed };

    RuntimeFileLock() = default;
    RuntimeFileLock(RuntimeFileLock&&) noexcept = default;
    RuntimeFileLock& operator=(RuntimeFileLock&&) noexcept = default;

    // Takes the lock of that name (see IsValidObjectName; else EINVAL) in the
    // mode, waiting up to timeoutMs (< 0: without limit); a hold out had
    // before is let go first. failed leaves errno set.
    [[nodiscard]] static WaitResult Acquire(const std::string& name, Mode mode, int timeoutMs, RuntimeFileLock& out);
    // Lets go of the hold; nothing when none is held.
    void Release() { fd_.Reset(); }
    bool IsHeld() const { return fd_.IsValid(); }

private:
    UniqueFd fd_;
};

} // namespace platform
