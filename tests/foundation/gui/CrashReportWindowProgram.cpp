// Shows the crash report window for the dump named by its one argument, the
// way the "-crashed" role does, and exits with the role's exit code.
#include "foundation/gui/CrashReportWindow.h"

// Fontconfig keeps its caches until the process ends; the leak checker of the
// sanitized build would count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv)
{
    XStr dump(argc > 1 ? argv[1] : "", true);
    return ShowServerCrashReport(dump);
}
