#include "platform/internal/FileLockWait.h"

#include "platform/RuntimeFolder.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform::internal {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<void (*)()> beforeSleepHook{nullptr};

// flock() that restarts after signals. False with errno set on failure, and
// with EWOULDBLOCK when a non-blocking try finds the lock taken.
bool Flock(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Closes the lock file after a failure, keeping the failure's errno.
FileLockResult Failed(UniqueFd& fd)
{
    const int saved = errno;
    fd.Reset();
    errno = saved;
    return FileLockResult::failed;
}

} // namespace

void SetLockWaitSleepHookForTesting(void (*hook)())
{
    beforeSleepHook.store(hook);
}

FileLockResult TakeRuntimeFileLock(const std::string& file, int operation, std::optional<Clock::time_point> deadline,
    UniqueFd& fd, int abortFd)
{
    int folder = -1;
    std::filesystem::path folderPath;
    if (!OpenRuntimeFolder(folder, folderPath))
        return FileLockResult::failed;
    fd = UniqueFd(::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return FileLockResult::failed;
    if (!deadline && abortFd < 0) {
        if (Flock(fd.Get(), operation))
            return FileLockResult::acquired;
        return Failed(fd);
    }
    // A lock that is free is taken at once: the watch below costs a kernel
    // grace period (about 15 ms) when it is closed.
    if (Flock(fd.Get(), operation | LOCK_NB))
        return FileLockResult::acquired;
    if (errno != EWOULDBLOCK) {
        return Failed(fd);
    }
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch) {
        const std::string path = (folderPath / file).string();
        if (::inotify_add_watch(watch.Get(), path.c_str(), IN_CLOSE | IN_DONT_FOLLOW) < 0)
            watch.Reset();
    }
    // Sleeps of an untimed wait are capped only for a while after a close was
    // reported (the lock may be dropped a moment later), so that a long wait
    // costs nothing; without a watch every sleep is capped. The first sleeps
    // after the watch was added are capped too: a holder may have closed the
    // file after the try above but before the watch existed, and the kernel
    // then reports that close to nobody while the lock is still dropped a
    // moment later.
    constexpr int kCappedSleepsAfterClose = 20;
    int cappedSleeps = watch ? kCappedSleepsAfterClose : -1;
    for (;;) {
        if (Flock(fd.Get(), operation | LOCK_NB))
            return FileLockResult::acquired;
        if (errno != EWOULDBLOCK) {
            return Failed(fd);
        }
        int wait = cappedSleeps != 0 ? 50 : -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                fd.Reset();
                return FileLockResult::timeout;
            }
            wait = left < 50 ? static_cast<int>(left) : 50;
        }
        if (cappedSleeps > 0)
            --cappedSleeps;
        if (const auto hook = beforeSleepHook.load())
            hook();
        pollfd p[2] = {{watch.Get(), POLLIN, 0}, {abortFd, POLLIN, 0}};
        // Negative descriptors are skipped by poll(): with neither a watch
        // nor an abort it is a plain sleep.
        if (::poll(p, 2, wait) > 0) {
            if (p[1].revents != 0) {
                fd.Reset();
                return FileLockResult::aborted;
            }
            if (p[0].revents != 0) {
                char events[4096];
                while (::read(watch.Get(), events, sizeof events) > 0) {
                }
                cappedSleeps = kCappedSleepsAfterClose;
            }
        }
    }
}

} // namespace platform::internal
