#include "platform/internal/FileLockWait.h"

#include "platform/RuntimeFolder.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform::internal {

namespace {

using Clock = std::chrono::steady_clock;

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

FileLockResult TakeRuntimeFileLock(const std::string& file, int operation, std::optional<Clock::time_point> deadline,
    UniqueFd& fd)
{
    int folder = -1;
    std::filesystem::path folderPath;
    if (!OpenRuntimeFolder(folder, folderPath))
        return FileLockResult::failed;
    fd = UniqueFd(::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return FileLockResult::failed;
    if (!deadline) {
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
    for (;;) {
        if (Flock(fd.Get(), operation | LOCK_NB))
            return FileLockResult::acquired;
        if (errno != EWOULDBLOCK) {
            return Failed(fd);
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
            fd.Reset();
            return FileLockResult::timeout;
        }
        const int wait = left < 50 ? static_cast<int>(left) : 50;
        if (watch) {
            pollfd p {watch.Get(), POLLIN, 0};
            if (::poll(&p, 1, wait) > 0) {
                char events[4096];
                while (::read(watch.Get(), events, sizeof events) > 0) {
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }
}

} // namespace platform::internal
