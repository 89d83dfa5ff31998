#include "platform/Mutex.h"

#include "platform/RuntimeFolder.h"
#include "platform/UniqueFd.h"
#include "platform/internal/FileLockWait.h"
#include "platform/internal/NamedObjectFiles.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/file.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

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
    WaitResult TakeFileLock(std::optional<Clock::time_point> deadline, UniqueFd& fd, int abortFd);
};

namespace {

// Every handle of one name in this process shares one state. Entries of names
// no longer open expire and are replaced by the next Create.
std::mutex registryMutex;
std::map<std::string, std::weak_ptr<Mutex::State>> registry;

} // namespace

Mutex::WaitResult Mutex::State::TakeFileLock(std::optional<Clock::time_point> deadline, UniqueFd& fd, int abortFd)
{
    const internal::FileLockResult result = internal::TakeRuntimeFileLock(LockFile(), LOCK_EX, deadline, fd, abortFd);
    if (result == internal::FileLockResult::aborted)
        return WaitResult::aborted;
    return internal::ToWaitResult<WaitResult>(result);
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
    return AcquireUnless(-1, timeoutMs);
}

Mutex::WaitResult Mutex::AcquireUnless(int abortFd, int timeoutMs)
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
        const WaitResult taken = s.TakeFileLock(deadline, fd, abortFd);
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
