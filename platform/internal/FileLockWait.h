#pragma once

#include "platform/UniqueFd.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::internal {

enum class FileLockResult { acquired, timeout, aborted, failed };

// Opens (creating, mode 0600) the lock file "file" of the runtime folder into
// fd and takes a flock on it: operation is LOCK_SH or LOCK_EX. Without a
// deadline it waits without limit. A timed wait sleeps until the file is
// closed somewhere (a holder that lets go or dies closes its descriptor),
// each sleep capped at 50 ms, since the kernel reports the close just before
// it drops the lock. On timeout fd is closed again. failed leaves errno set.
// abortFd (optional, -1 for none) ends the wait as aborted once it is
// readable; an untimed wait with one sleeps until a close or the abort, its
// sleeps capped at 50 ms for a while after a close was reported and after
// its watch was set up (a close just before that was reported to nobody).
[[nodiscard]] FileLockResult TakeRuntimeFileLock(const std::string& file, int operation,
    std::optional<std::chrono::steady_clock::time_point> deadline, UniqueFd& fd, int abortFd = -1);

// Calls hook (nullptr: nothing) in every waiting TakeRuntimeFileLock just
// before it sleeps, after a try found the lock taken. For tests that must
// change the lock's state at exactly that point.
void SetLockWaitSleepHookForTesting(void (*hook)());

// The result in the terms of a lock type whose wait results bear the same
// names (acquired, timeout, failed).
template <typename WaitResult>
WaitResult ToWaitResult(FileLockResult result)
{
    switch (result) {
    case FileLockResult::acquired:
        return WaitResult::acquired;
    case FileLockResult::timeout:
        return WaitResult::timeout;
    case FileLockResult::aborted:
        // Only a wait given an abort descriptor ends so, and its caller
        // tells that result apart itself.
    case FileLockResult::failed:
        break;
    }
    return WaitResult::failed;
}

} // namespace platform::internal
