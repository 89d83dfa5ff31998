#include "platform/ChildProcess.h"

#include "platform/EventFd.h"
#include "platform/internal/SpawnSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

std::atomic<int> failingPidFdOpens{0};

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
    if (!WaitReadable(pidfd_.Get(), timeoutMs))
        return false;
    Reap();
    return true;
}

void ChildProcess::Kill()
{
    if (pid_ <= 0)
        return;
    if (!reaped_) {
        // The pidfd names exactly this child, even if its pid were reused.
        // Without one (its open failed at the start) the pid is as exact: a
        // child that is not reaped keeps its pid, so no other process can
        // have it yet.
        if (pidfd_)
            ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), SIGKILL, nullptr, 0);
        else
            ::kill(pid_, SIGKILL);
        Reap();
    }
}

void ChildProcess::StopWithin(int timeoutMs)
{
    if (!WaitForExit(timeoutMs))
        Kill();
    Clear();
}

void ChildProcess::Clear()
{
    pid_ = -1;
    pidfd_.Reset();
    reaped_ = false;
    status_ = -1;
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
