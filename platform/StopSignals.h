#pragma once

namespace platform {

// For a process that has an orderly way to stop (a child of the supervisor,
// told to end through its mutex): SIGTERM and SIGINT, as a terminal's Ctrl-C
// or a service manager sends them to a whole process group, become a request
// to stop instead of ending the process where it stands.
//
// The first call installs the handlers; every call gives the same descriptor,
// readable (POLLIN) from the first such signal on. -1 (errno set) when it
// cannot be set up; the signals then keep their default action.
int CatchStopSignals();

// True once SIGTERM or SIGINT arrived after CatchStopSignals.
bool IsStopSignalled();

// Ends the process at once with exitCode: no destructor, exit handler or
// stream flush runs. For a process whose orderly stop ran out of time because
// a thread waits in a call that the kernel does not let go (on a share that
// stopped answering): waiting for that thread, or destroying what it uses,
// could last as long as the call. The kernel ends the other threads now and
// the process as soon as that call returns.
[[noreturn]] void EndProcessNow(int exitCode);

} // namespace platform
