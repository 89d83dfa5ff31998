/*
 * Takes a lock file by name, with an optional time limit, and leaves the resulting hold in the
 * caller's object. The method checks the name, turns the timeout into a point in time and leaves
 * the locking itself to the internal helper.
 */
#include "platform/FileLock.h"

#include "platform/RuntimeFolder.h"
#include "platform/internal/FileLockWait.h"

#include <cerrno>
#include <chrono>
#include <optional>

#include <sys/file.h>

namespace platform {

RuntimeFileLock::WaitResult RuntimeFileLock::Acquire(const std::string& name, Mode mode, int timeoutMs,
    RuntimeFileLock& out)
{
    out.Release();
    if (!IsValidObjectName(name)) {
        errno = EINVAL;
        return WaitResult::failed;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A negative timeout leaves the deadline unset, which stands for waiting without limit, while
    // 0 gives a deadline of now.
    if (timeoutMs >= 0)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return internal::ToWaitResult<WaitResult>(
        internal::TakeRuntimeFileLock(name, mode == Mode::Shared ? LOCK_SH : LOCK_EX, deadline, out.fd_));
}

} // namespace platform
