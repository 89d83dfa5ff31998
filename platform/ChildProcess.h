#pragma once

#include "platform/UniqueFd.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

// One child process started from an argv array and watched through a pidfd.
//
// The child inherits no descriptor beyond standard input, output and error,
// starts with default signal dispositions and an empty signal mask, and gets
// the parent's environment and current folder. Move-only; destroying a child
// that still runs kills it (SIGKILL) and reaps it, so no zombie is left.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path, not searched in PATH) with the arguments argv.
    // With standardOutput >= 0 that descriptor becomes the child's standard
    // output (the write end of a pipe the caller reads, say). False (errno
    // set) when the program cannot be started; a running child held in out
    // before is then left alone.
    [[nodiscard]] static bool Spawn(const std::vector<std::string>& argv, ChildProcess& out,
                                    int standardOutput = -1);

    bool IsStarted() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Readable once the child has ended; -1 when none is held.
    int PidFd() const { return pidfd_.Get(); }

    // True when the child has ended (without waiting); reaps it then.
    bool HasExited();
    // Waits up to timeoutMs (negative: no limit) for the child to end and
    // reaps it. True when it has ended.
    bool WaitForExit(int timeoutMs);
    // Kills the child with SIGKILL unless it has ended, and reaps it.
    void Kill();
    // Waits up to timeoutMs for the child to end by itself, then kills it; the
    // object is empty afterwards.
    void StopWithin(int timeoutMs);
    // The raw wait status once reaped (see waitpid); -1 before.
    int WaitStatus() const { return status_; }

private:
    void Reap();
    void Clear();

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool reaped_ = false;
    int status_ = -1;
};

// Makes the next count openings of a child's pidfd fail (EMFILE), as when
// the process has no descriptor left. For tests of that failure path.
void FailPidFdOpensForTesting(int count);

// For a child program whose life belongs to its parent: asks the kernel to
// send SIGKILL when the parent (the thread that started it) ends, then checks
// that the parent is still the process that was the parent at start, since
// one that ended before the request was made sends nothing. False when it has
// already ended (or the request fails): the caller should end at once.
[[nodiscard]] bool KillWhenParentEnds(pid_t parentAtStart);

} // namespace platform
