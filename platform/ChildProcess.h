#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

// One child process started from an argv array and watched through a pidfd.
//
// The child inherits no descriptor beyond standard input, output and error,
// starts with default signal dispositions and an empty signal mask, and gets
// the parent's environment and current folder. Move-only; destroying a child
// that still runs kills it (Kill).
//
// A stop never waits without a limit for a child that was killed. SIGKILL
// ends a process within milliseconds, unless the kernel holds one of its
// threads inside a call that does not return (a read on a FUSE or hard NFS
// mount whose server stopped answering): the process then ends only when the
// call does, and keeps its descriptors until then. So a kill waits at most
// kKillWaitMs; a child that has not ended by then is left behind: its pidfd
// goes to a process-wide list, and it is reaped once it has ended (the list
// is looked at on every start, kill and ChildrenLeftBehind), or by init once
// this process has ended.
class ChildProcess {
public:
    // How long a kill waits for the child to end before leaving it behind. A
    // child the kernel does not hold ends well within it, even on a loaded
    // machine.
    static constexpr int kKillWaitMs = 500;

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
    // Kills the child with SIGKILL unless it has ended, and waits up to
    // kKillWaitMs for it to end. A child that ended is reaped (WaitStatus
    // gives its status); one that has not is left behind, and the object is
    // then empty.
    void Kill();
    // Waits up to timeoutMs for the child to end by itself, then kills it
    // (Kill); the object is empty afterwards.
    void StopWithin(int timeoutMs);
    // The raw wait status once reaped (see waitpid); -1 before.
    int WaitStatus() const { return status_; }

    // Stops children together, as StopWithin stops one: one wait of up to
    // timeoutMs for all of them to end by themselves, then SIGKILL to each
    // one still running and one wait of up to kKillWaitMs for all of those;
    // a child that has not ended by then is left behind. The first wait also
    // ends once hurryFd (when >= 0) is readable: the caller is to end now.
    // Null entries and empty objects are skipped; every object is empty
    // afterwards.
    static void StopChildrenWithin(std::span<ChildProcess* const> children, int timeoutMs, int hurryFd = -1);

private:
    void Reap();
    void Clear();
    // Sends SIGKILL unless the child has been reaped.
    void SendKill();
    // Reaps the child when it has ended, else hands it to the list of
    // children left behind; empties the object in the second case.
    void ReapOrLeaveBehind(bool ended);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool reaped_ = false;
    int status_ = -1;
};

// The children this process killed that had not ended within the kill's
// wait and have not ended since (those that have are reaped first). Callers
// that start children again and again (one per file, say) cap what they start
// by it, since each such child keeps its memory and descriptors until the
// kernel lets it go.
size_t ChildrenLeftBehind();

// Makes the next count openings of a child's pidfd fail (EMFILE), as when
// the process has no descriptor left. For tests of that failure path.
void FailPidFdOpensForTesting(int count);

// A test's stand-in for a child that cannot end when killed, as one held by
// the kernel inside a call on a share that stopped answering. While an object
// of this class lives (in any thread of the process), every child this
// process kills is sent SIGKILL as usual, but the waits for it (the kill's
// wait, and the look at the children left behind) take it as not ended: it
// is left behind once the kill's wait has passed, and stays in
// ChildrenLeftBehind. It really ends at the kill, so once the last object is
// gone it is reaped at the next look (ChildrenLeftBehind, a start or a kill).
// Objects may nest.
class KilledChildrenHeldForTesting {
public:
    KilledChildrenHeldForTesting();
    ~KilledChildrenHeldForTesting();
    // Lets the killed child pid end while objects live, as when the share
    // that held it answers again: it is reaped at the next look.
    static void LetEnd(pid_t pid);
    KilledChildrenHeldForTesting(const KilledChildrenHeldForTesting&) = delete;
    KilledChildrenHeldForTesting& operator=(const KilledChildrenHeldForTesting&) = delete;
};

// For a child program whose life belongs to its parent: asks the kernel to
// send SIGKILL when the parent (the thread that started it) ends, then checks
// that the parent is still the process that was the parent at start, since
// one that ended before the request was made sends nothing. False when it has
// already ended (or the request fails): the caller should end at once.
[[nodiscard]] bool KillWhenParentEnds(pid_t parentAtStart);

} // namespace platform
