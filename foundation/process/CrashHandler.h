#pragma once

#include "foundation/core/XStr.h"

// The crash report of a program started with "-crashed": gets the full path of
// the dump in the crashes folder and returns the role's exit code (ignored:
// the role always ends with 0).
using CrashReportFunction = int (*)(const XStr& dumpPath);

// Called once from each program's entry with the base data folder. In the
// crash report role (an option "crashed", any case, any leading dashes) it
// runs report for the dump the option names, when that file exists in the
// crashes folder, and ends the process with exit code 0. Otherwise it chooses
// this process's dump path and installs the fatal-signal handler, which writes
// the dump and starts the program again with "-crashed" and the dump's name.
void InstallCrashHandler(const XStr& dataFolder, CrashReportFunction report);

// Creates the crashes folder of the data folder and returns the first free
// dump name for this process ("crash-%u.dmp", then "crash-%u-%i.dmp").
XStr MakeCrashDumpPath(const XStr& dataFolder);
