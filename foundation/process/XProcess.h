#pragma once

#include "platform/ChildProcess.h"

#include <span>

class XStrList;

// One child program started from a list of arguments and stopped with a
// bounded wait followed by termination. The supervisor keeps one per child.
class XProcess {
public:
    // How long Stop waits for the child to end by itself before killing it.
    static constexpr int kStopWaitMs = 2000;

    XProcess() = default;
    ~XProcess() { Stop(); }
    XProcess(const XProcess&) = delete;
    XProcess& operator=(const XProcess&) = delete;

    // Starts the program args[0] with the arguments args (each reaches the
    // child as one word; nothing is re-parsed). A child still running is
    // stopped first. False when the program could not be started; the object
    // is then empty.
    [[nodiscard]] bool Start(const XStrList& args);
    // Ends the child if one is held: up to kStopWaitMs for it to end, then
    // termination (SIGKILL), which does not wait for the process to end: a
    // process the kernel holds inside a call that does not return is left
    // behind and reaped once it ends (see platform::ChildProcess). The object
    // is empty afterwards. Does nothing on an empty object.
    void Stop();
    // Stops the children of several objects together: one wait of up to
    // kStopWaitMs for all of them, then termination of those still running.
    // The wait ends early once hurryFd (when >= 0) is readable, for an owner
    // that is itself to end now. Null entries and empty objects are skipped.
    static void StopTogether(std::span<XProcess* const> processes, int hurryFd = -1);

    bool IsRunning() const { return child_.IsStarted(); }
    // True when a child was started and has ended (a wait of 0 ms).
    bool HasEnded();
    // Readable once the child has ended; -1 without a child.
    int WaitFd() const { return child_.PidFd(); }
    int Pid() const { return child_.Pid(); }

private:
    platform::ChildProcess child_;
};
