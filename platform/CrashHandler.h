#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// How many dump files the crashes folder keeps. Choosing a new dump name
// deletes the oldest "crash-*.dmp" files beyond this, so a program that crashes
// at every start cannot fill the disk.
constexpr int kMaxCrashDumpsKept = 10;

// What the fatal-signal handler does when the process crashes.
struct CrashHandlerSetup {
    // Full path of the dump to write; empty: no dump and no relaunch.
    std::string dumpPath;
    // The program file started again after the dump was written.
    std::string programPath;
    // Its arguments (without the program itself); empty: nothing is started.
    std::vector<std::string> relaunchArguments;
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an
// alternate signal stack of the calling thread. On a fatal signal it writes a
// minidump-format file (mode 0600) to setup.dumpPath, closes every descriptor
// above standard error, starts setup.programPath with setup.relaunchArguments
// and ends the process with exit code 0. A process under a tracer writes
// nothing: the signal is left to the debugger. Call once, early at start.
void InstallCrashSignalHandler(CrashHandlerSetup setup);

// Gives the calling thread an alternate signal stack, so that the handler also
// runs when this thread overflows its stack. The installing thread gets one
// from InstallCrashSignalHandler; other threads may call this when they start.
// False (errno set) when no stack could be given.
bool PrepareThreadForCrashHandling();

// Copies one 64-bit word from the address; false when the address cannot be
// read. Never faults.
bool SafeReadPointer(uint64_t address, uint64_t& value);
bool IsReadablePointer(uint64_t address);

// The "crashes" folder of the data folder, created 0700 with its parents
// (failure is ignored). Returns the first free "crash-<pid>.dmp" or
// "crash-<pid>-<i>.dmp" in it, after deleting the oldest dumps beyond
// kMaxCrashDumpsKept - 1 so the new one keeps the count within the cap.
std::string MakeCrashDumpPath(const std::string& dataFolder, unsigned processId);

// The crash report role: when args (argv without the program) hold an option
// named "crashed" (leading dashes stripped, ASCII case ignored; the first
// wins), the dump it names. Only the file name part of the value is taken (the
// text after its last '/' or '\'), looked up in the crashes folder of the data
// folder. Returns nothing when there is no such option; an empty path when the
// option names no existing file there.
std::optional<std::string> FindCrashReportPath(const std::vector<std::string>& args,
                                               const std::string& dataFolder);

// The running process's arguments, without the program (from /proc/self/cmdline).
std::vector<std::string> ReadOwnArguments();
// The running program file (/proc/self/exe).
std::string ReadOwnProgramPath();

} // namespace platform
