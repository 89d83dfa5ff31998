#pragma once

#include "foundation/core/XStr.h"
#include "foundation/process/CrashHandler.h"
#include "foundation/threads/XMutex.h"
#include "scanner/LibraryContext.h"

#include <cstdint>

class ScannerClock;

// The scanner program Ferndex, as the supervisor starts it for instance n:
//   Ferndex --tundoid n --mutex <name> --ferndex-param u|s
// It scans the instance's music folders into its media database until it can
// acquire the quit mutex, which the supervisor holds while the scanner is to
// run, or until its daily restart time.

// The quit mutex of the command line.
class QuitMutex {
public:
    // Opens the mutex of name without taking it, releasing one held before.
    // A name that is not a child mutex name (32 upper-case hexadecimal
    // digits), or a mutex that cannot be made, leaves none in use: the
    // scanner then never ends by the mutex.
    void Open(const XStr& name);
    bool IsInUse() const { return inUse_ && mutex_.IsValid(); }
    // Waits up to ms for the mutex; true once it is acquired or SIGTERM or
    // SIGINT has come (the scanner is to end). Without a usable mutex it waits
    // ms for such a signal.
    bool WaitForQuit(int ms);

private:
    XMutex mutex_;
    bool inUse_ = false;
};

// The wait of the idle mode: false when the scanner is to end (the restart
// rule holds, or the quit mutex was acquired within waitMs), else true after
// waiting.
bool KeepRunning(int waitMs, QuitMutex& quit, uint64_t startTick, ScannerClock& clock);

// The program's entry: the data folder, the crash handler (report shows the
// crash report of a "-crashed" start), the options, then either the idle mode
// of "Debug.DisableIndexing" or the context and its main loop. Returns the
// exit code.
int RunFerndexMain(int argc, const char* const* argv, ScannerServices services, CrashReportFunction report);
