#pragma once

#include <functional>
#include <string>
#include <thread>

// Thread services below the KT and X thread classes: start with a failure that
// tests can provoke, names for debuggers, and best-effort priorities.
namespace platform {

// Starts body on a new std::thread stored in out; the thread first gets its
// own alternate signal stack for the crash handler. False (errno set, out
// untouched) when the system cannot create the thread.
[[nodiscard]] bool StartThread(std::thread& out, std::function<void()> body);

// Makes count calls of StartThread fail as if the system had no thread left
// to give: the next ones, or those after the next after calls. For tests of
// the callers' failure paths.
void FailThreadStartsForTesting(int count, int after = 0);

// Names the calling thread for debuggers and /proc/<pid>/task/<tid>/comm. The
// kernel keeps 15 bytes; a longer name is cut at a UTF-8 character boundary.
// Never fails visibly.
void SetCurrentThreadName(const std::string& name);

// The kernel's id of the calling thread.
int CurrentThreadId();

// One step of a busy wait (round counts the steps): the processor's pause
// hint, and every yieldEvery steps the processor goes to any other thread
// that waits for it, so a waiting thread never holds up the one it waits for.
void SpinPause(unsigned round, unsigned yieldEvery);

// Nice value (-20 most favoured .. 19 least) of the thread with kernel id tid,
// 0 when it cannot be read.
int GetThreadNice(int tid);

// Sets the nice value of thread tid, best effort: raising a thread above the
// process limit (RLIMIT_NICE, CAP_SYS_NICE) silently does nothing.
void SetThreadNice(int tid, int nice);

// Puts the calling thread in the idle I/O class: its reads and writes are
// served only when no other I/O of the disk waits. Best effort, like the nice
// value.
void SetCurrentThreadIdleIo();
// Whether the thread with kernel id tid is in the idle I/O class.
bool IsThreadIdleIo(int tid);

} // namespace platform
