#pragma once

// Test support: forking a child that runs more than async-signal-safe code.
//
// A forked child has only the thread that called fork(); every lock another
// thread held at that moment stays held in the child for ever. A child that
// then allocates (the sanitizers' allocator has such a lock), logs, or runs
// any of our libraries can wait for ever, and the test hangs instead of
// failing. So a child that does more than async-signal-safe calls before exec
// or _exit must come from a process with one thread: start the fixture's
// threads inside the child, or before the first one starts.

#include <sys/types.h>

namespace testsupport {

// The number of threads this process has now that may still run code (from
// /proc/self/task): neither a thread on its way out (one joined a moment ago
// is still listed) nor the sanitizer runtime's own background thread, if
// any, is counted; -1 when it cannot be read.
int ThreadsAlive();

// fork() when this process has one thread alive. A joined thread that is
// still listed is waited for, about a second at most. Otherwise it forks
// nothing, adds a failure to the running test that names the test, who (the
// helper or test that wanted the child) and the number of threads, and
// returns -1 with errno set to EDEADLK, as a failed fork would return.
pid_t ForkWithOneThread(const char* who);

} // namespace testsupport
