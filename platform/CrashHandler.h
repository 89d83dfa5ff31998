#pragma once

#include "platform/UniqueFd.h"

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
    // The crashes folder (OpenCrashesFolder), held open for the life of the
    // process: the dump is written into it, whatever happens to its path.
    // Not open: no dump and no relaunch.
    UniqueFd crashesFolder;
    // The dump's file name in that folder; empty: no dump and no relaunch.
    std::string dumpName;
    // The program file started again after the dump was written.
    std::string programPath;
    // Its arguments (without the program itself); empty: nothing is started.
    std::vector<std::string> relaunchArguments;
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an
// alternate signal stack of the calling thread. On a fatal signal it writes a
// minidump-format file (mode 0600) named setup.dumpName into the crashes
// folder, closes every descriptor above standard error, starts
// setup.programPath with setup.relaunchArguments, and then ends the process
// by the same signal (its default action), so that whoever waits for it sees
// a crash. A process under a tracer writes nothing: the signal is left to the
// debugger. Call once, early at start.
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

// Opens the "crashes" folder of the data folder into out, creating it 0700
// with its parents when missing. The folder must be a real folder of the
// effective user, never a link; one of ours that others may use is narrowed
// to 0700. False (errno set) when there is no data folder (ENOENT), the
// folder is a link or no folder (ENOTDIR), belongs to another user (EPERM),
// or cannot be made or opened.
[[nodiscard]] bool OpenCrashesFolder(const std::string& dataFolder, UniqueFd& out);

// In the open crashes folder: deletes the oldest "crash-*.dmp" files beyond
// kMaxCrashDumpsKept - 1, so a new dump keeps the count within the cap, and
// returns the first free "crash-<pid>.dmp" or "crash-<pid>-<i>.dmp".
std::string ChooseCrashDumpName(int crashesFolderFd, unsigned processId);

// The full path of the dump ChooseCrashDumpName gives in the crashes folder
// of the data folder; empty when OpenCrashesFolder refuses the folder.
std::string MakeCrashDumpPath(const std::string& dataFolder, unsigned processId);

// The crash report role: when args (argv without the program) hold an option
// named "crashed" (leading dashes stripped, ASCII case ignored; the first
// wins), the dump it names. Only the file name part of the value is taken (the
// text after its last '/' or '\'), looked up in the crashes folder of the data
// folder. Returns nothing when there is no such option; an empty path when the
// option names no existing file there, or there is no data folder.
std::optional<std::string> FindCrashReportPath(const std::vector<std::string>& args,
                                               const std::string& dataFolder);

// The running process's arguments, without the program (from /proc/self/cmdline).
std::vector<std::string> ReadOwnArguments();
// The running program file (/proc/self/exe).
std::string ReadOwnProgramPath();

} // namespace platform
