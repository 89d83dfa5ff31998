#pragma once

#include "foundation/core/XStr.h"

class XCommandLine;

// How a child of the supervisor (a server child, the web configuration's
// child, a scanner) learns that it is to end.

// Blocks until the mutex named by the option "mutex" can be acquired, then
// releases it. The supervisor holds a child's mutex while the child is to
// run, so a child's main thread waits here until it is released or the
// supervisor has ended. SIGTERM and SIGINT end the wait the same way (see
// platform::CatchStopSignals; a child role calls that first thing, so that a
// signal during its start is not lost). Returns at once when the name is not
// a child mutex name (32 upper-case hexadecimal digits) or the mutex cannot be
// made; without the option it waits until the process is terminated or one
// of those signals comes.
void WaitForParentMutex(const XCommandLine& options);

// Whether name is a child mutex name as the supervisor makes them: 32
// upper-case hexadecimal digits. Nothing else from a command line may name a
// file of the runtime folder.
bool IsChildMutexName(const XStr& name);
