#include "platform/Mutex.h"

#include "platform/RuntimeFolder.h"
#include "platform/UniqueFd.h"
#include "platform/internal/NamedObjectFiles.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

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

} // namespace

struct Mutex::State {
    std::string name;
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    int count = 0;
    bool taking = false;              // a thread of this process is taking the file lock
    internal::NamedObjectFiles files; // open while this process has the mutex open
    UniqueFd lockFd;                  // open, and flock'd, while this process owns it

    std::string LockFile() const { return "mutex." + name; }
    // Takes the file lock into fd before the deadline (none: without limit).
    WaitResult TakeFileLock(std::optional<Clock::time_point> deadline, UniqueFd& fd);
};

namespace {

// Every handle of one name in this process shares one state. Entries of names
// no longer open expire and are replaced by the next Create.
std::mutex registryMutex;
std::map<std::string, std::weak_ptr<Mutex::State>> registry;

} // namespace

Mutex::WaitResult Mutex::State::TakeFileLock(std::optional<Clock::time_point> deadline, UniqueFd& fd)
{
    int folder = -1;
    std::filesystem::path folderPath;
    if (!OpenRuntimeFolder(folder, folderPath))
        return WaitResult::failed;
    const std::string file = LockFile();
    fd = UniqueFd(::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return WaitResult::failed;
    if (!deadline)
        return Flock(fd.Get(), LOCK_EX) ? WaitResult::acquired : WaitResult::failed;
    // A lock that is free is taken at once: the watch below costs a kernel
    // grace period (about 15 ms) when it is closed.
    if (Flock(fd.Get(), LOCK_EX | LOCK_NB))
        return WaitResult::acquired;
    if (errno != EWOULDBLOCK)
        return WaitResult::failed;
    // A timed wait: try, and sleep until the file is closed somewhere (a
    // holder that releases or dies closes its descriptor). The kernel reports
    // the close just before it drops the lock, so the wait is also capped at
    // 50 ms, which bounds the cost of that race.
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch) {
        std::string path = (folderPath / file).string();
        if (::inotify_add_watch(watch.Get(), path.c_str(), IN_CLOSE | IN_DONT_FOLLOW) < 0)
            watch.Reset();
    }
    for (;;) {
        if (Flock(fd.Get(), LOCK_EX | LOCK_NB))
            return WaitResult::acquired;
        if (errno != EWOULDBLOCK)
            return WaitResult::failed;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
            fd.Reset();
            return WaitResult::timeout;
        }
        int wait = left < 50 ? static_cast<int>(left) : 50;
        if (watch) {
            pollfd p{watch.Get(), POLLIN, 0};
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

bool Mutex::Create(const std::string& name, Mutex& out, Origin* origin)
{
    if (name.empty()) {
        if (origin)
            *origin = Origin::created;
        out = Mutex(std::make_shared<State>());
        return true;
    }
    if (!IsValidObjectName(name)) {
        errno = EINVAL;
        return false;
    }

    std::unique_lock lock(registryMutex);
    if (auto existing = registry[name].lock()) {
        lock.unlock();
        if (origin)
            *origin = Origin::existed;
        out = Mutex(std::move(existing));
        return true;
    }
    auto state = std::make_shared<State>();
    state->name = name;
    bool first = false;
    if (!internal::NamedObjectFiles::Open(state->LockFile(), state->files, first))
        return false;
    if (origin)
        *origin = first ? Origin::created : Origin::existed;
    registry[name] = state;
    lock.unlock();
    // Outside the registry lock: giving up what out held may close a state.
    out = Mutex(std::move(state));
    return true;
}

const std::string& Mutex::Name() const
{
    static const std::string none;
    return state_ ? state_->name : none;
}

Mutex::WaitResult Mutex::Acquire(int timeoutMs)
{
    if (!state_) {
        errno = EBADF;
        return WaitResult::failed;
    }
    State& s = *state_;
    std::optional<Clock::time_point> deadline;
    if (timeoutMs >= 0)
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto me = std::this_thread::get_id();

    std::unique_lock lock(s.m);
    if (s.count > 0 && s.owner == me) {
        ++s.count;
        return WaitResult::acquired;
    }
    auto free = [&] { return s.count == 0 && !s.taking; };
    if (deadline) {
        if (!s.cv.wait_until(lock, *deadline, free))
            return WaitResult::timeout;
    } else {
        s.cv.wait(lock, free);
    }
    if (!s.name.empty()) {
        s.taking = true;
        lock.unlock();
        UniqueFd fd;
        const WaitResult taken = s.TakeFileLock(deadline, fd);
        const int saved = errno;
        lock.lock();
        s.taking = false;
        if (taken != WaitResult::acquired) {
            s.cv.notify_all();
            errno = saved;
            return taken;
        }
        s.lockFd = std::move(fd);
    }
    s.owner = me;
    s.count = 1;
    return WaitResult::acquired;
}

bool Mutex::Release()
{
    if (!state_)
        return false;
    State& s = *state_;
    std::lock_guard lock(s.m);
    if (s.count == 0)
        return false;
    if (--s.count == 0) {
        s.owner = std::thread::id();
        // Closing drops the flock and tells waiting processes (IN_CLOSE).
        s.lockFd.Reset();
        s.cv.notify_all();
    }
    return true;
}

bool Mutex::IsOwnedByThisProcess() const
{
    if (!state_)
        return false;
    std::lock_guard lock(state_->m);
    return state_->count > 0;
}

} // namespace platform
