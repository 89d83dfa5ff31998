#include "platform/ChildProcess.h"

#include "platform/EventFd.h"
#include "platform/internal/SpawnSignals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> failingPidFdOpens{0};
// The living KilledChildrenHeldForTesting objects.
std::atomic<int> heldKills{0};

// A child that was killed and had not ended within the kill's wait. Its pid
// stays this process's child (and cannot name another process) until it is
// reaped here.
struct LeftBehind {
    pid_t pid;
    UniqueFd pidfd;
};

struct LeftBehindList {
    std::mutex lock;
    std::vector<LeftBehind> children;
    // Killed children that a test lets end while it holds the others.
    std::vector<pid_t> letEnd;
};

LeftBehindList& LeftBehindChildren()
{
    // Never destroyed: a thread may stop a child while the process ends.
    static LeftBehindList* const list = new LeftBehindList;
    return *list;
}

// Reaps the children left behind that have ended. While a test holds killed
// children, none of them counts as ended but those it lets end.
void ReapChildrenLeftBehind()
{
    LeftBehindList& list = LeftBehindChildren();
    std::lock_guard guard(list.lock);
    const bool held = heldKills.load() > 0;
    if (held && list.letEnd.empty())
        return;
    std::erase_if(list.children, [&](const LeftBehind& child) {
        if (held && std::find(list.letEnd.begin(), list.letEnd.end(), child.pid) == list.letEnd.end())
            return false;
        pid_t r;
        do {
            r = ::waitpid(child.pid, nullptr, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // ECHILD: reaped elsewhere (a wait for any child of a subreaper).
        const bool ended = r == child.pid || (r < 0 && errno == ECHILD);
        if (ended)
            std::erase(list.letEnd, child.pid);
        return ended;
    });
}

int MsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000000));
}

int OpenPidFd(pid_t pid)
{
    for (int left = failingPidFdOpens.load(); left > 0;) {
        if (failingPidFdOpens.compare_exchange_weak(left, left - 1)) {
            errno = EMFILE;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup()
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

} // namespace

ChildProcess::~ChildProcess()
{
    Kill();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), reaped_(std::exchange(other.reaped_, false)),
      status_(std::exchange(other.status_, -1))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        Kill();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = std::exchange(other.status_, -1);
    }
    return *this;
}

bool ChildProcess::Spawn(const std::vector<std::string>& argv, ChildProcess& out, int standardOutput)
{
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return false;
    }
    ReapChildrenLeftBehind();
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    // Nothing but the standard descriptors crosses into the child: a lock file
    // or socket held open there would keep a named mutex or the control
    // channel alive after this process ends.
    if (standardOutput >= 0 && standardOutput != STDOUT_FILENO)
        posix_spawn_file_actions_adddup2(&setup.actions, standardOutput, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    internal::ResetSpawnSignals(setup.attr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    ChildProcess child;
    child.pid_ = pid;
    child.pidfd_.Reset(OpenPidFd(pid));
    if (!child.pidfd_) {
        const int saved = errno;
        child.Kill();
        errno = saved;
        return false;
    }
    out = std::move(child);
    return true;
}

void ChildProcess::Reap()
{
    if (pid_ <= 0 || reaped_)
        return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    status_ = r == pid_ ? status : -1;
}

bool ChildProcess::HasExited()
{
    return WaitForExit(0);
}

bool ChildProcess::WaitForExit(int timeoutMs)
{
    if (pid_ <= 0)
        return true;
    if (reaped_)
        return true;
    if (pidfd_) {
        if (!WaitReadable(pidfd_.Get(), timeoutMs))
            return false;
        Reap();
        return true;
    }
    // Without a pidfd (its open failed at the start) the pid is looked at
    // every few milliseconds.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            reaped_ = true;
            status_ = r == pid_ ? status : -1;
            return true;
        }
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// Waits until every child of running has ended, or until deadline, or until
// hurryFd (when >= 0) is readable; reaps and takes out those that ended.
// afterKill: the children were killed, so a test's
// KilledChildrenHeldForTesting holds them.
void WaitForChildren(std::vector<ChildProcess*>& running, Clock::time_point deadline, bool afterKill,
                     int hurryFd = -1)
{
    for (;;) {
        if (running.empty())
            return;
        if (afterKill && heldKills.load() > 0) {
            std::this_thread::sleep_until(deadline);
            return;
        }
        std::erase_if(running, [](ChildProcess* child) { return child->HasExited(); });
        if (running.empty())
            return;
        const int left = MsUntil(deadline);
        if (left == 0)
            return;
        std::vector<pollfd> fds;
        if (hurryFd >= 0) {
            if (WaitReadable(hurryFd, 0))
                return;
            fds.push_back({hurryFd, POLLIN, 0});
        }
        bool withoutPidFd = false;
        for (ChildProcess* child : running) {
            if (child->PidFd() >= 0)
                fds.push_back({child->PidFd(), POLLIN, 0});
            else
                withoutPidFd = true;
        }
        // A child without a pidfd is looked at every few milliseconds.
        (void)::poll(fds.data(), fds.size(), withoutPidFd ? std::min(left, 5) : left);
    }
}

} // namespace

void ChildProcess::Kill()
{
    if (pid_ <= 0 || reaped_)
        return;
    ReapChildrenLeftBehind();
    if (HasExited())
        return;
    SendKill();
    std::vector<ChildProcess*> running = {this};
    WaitForChildren(running, Clock::now() + std::chrono::milliseconds(kKillWaitMs), true);
    ReapOrLeaveBehind(running.empty());
}

void ChildProcess::StopWithin(int timeoutMs)
{
    ChildProcess* const one[] = {this};
    StopChildrenWithin(one, timeoutMs);
}

void ChildProcess::StopChildrenWithin(std::span<ChildProcess* const> children, int timeoutMs, int hurryFd)
{
    ReapChildrenLeftBehind();
    std::vector<ChildProcess*> running;
    for (ChildProcess* child : children) {
        if (child && child->pid_ > 0 && !child->reaped_)
            running.push_back(child);
    }
    WaitForChildren(running, Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0)), false, hurryFd);
    // Every one still running is killed first, so that they all end at once.
    for (ChildProcess* child : running)
        child->SendKill();
    WaitForChildren(running, Clock::now() + std::chrono::milliseconds(kKillWaitMs), true);
    for (ChildProcess* child : running)
        child->ReapOrLeaveBehind(false);
    for (ChildProcess* child : children) {
        if (child)
            child->Clear();
    }
}

void ChildProcess::SendKill()
{
    if (pid_ <= 0 || reaped_)
        return;
    // The pidfd names exactly this child, even if its pid were reused.
    // Without one (its open failed at the start) the pid is as exact: a child
    // that is not reaped keeps its pid, so no other process can have it yet.
    if (pidfd_)
        ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), SIGKILL, nullptr, 0);
    else
        ::kill(pid_, SIGKILL);
}

void ChildProcess::ReapOrLeaveBehind(bool ended)
{
    if (pid_ <= 0 || reaped_)
        return;
    if (ended) {
        Reap();
        return;
    }
    {
        LeftBehindList& list = LeftBehindChildren();
        std::lock_guard guard(list.lock);
        list.children.push_back({pid_, std::move(pidfd_)});
    }
    Clear();
}

void ChildProcess::Clear()
{
    pid_ = -1;
    pidfd_.Reset();
    reaped_ = false;
    status_ = -1;
}

size_t ChildrenLeftBehind()
{
    ReapChildrenLeftBehind();
    LeftBehindList& list = LeftBehindChildren();
    std::lock_guard guard(list.lock);
    return list.children.size();
}

KilledChildrenHeldForTesting::KilledChildrenHeldForTesting()
{
    ++heldKills;
}

KilledChildrenHeldForTesting::~KilledChildrenHeldForTesting()
{
    --heldKills;
}

void KilledChildrenHeldForTesting::LetEnd(pid_t pid)
{
    LeftBehindList& list = LeftBehindChildren();
    std::lock_guard guard(list.lock);
    list.letEnd.push_back(pid);
}

void FailPidFdOpensForTesting(int count)
{
    failingPidFdOpens.store(count);
}

bool KillWhenParentEnds(pid_t parentAtStart)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return false;
    return ::getppid() == parentAtStart;
}

} // namespace platform
