#pragma once

// Test support: running a program to its end and reading what it wrote.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramRun {
    // The exit code; -1 when the program could not be started or did not end
    // by itself within the limit (it is then killed); 128 + n after signal n.
    int exitCode = -1;
    std::string out; // all of standard output
    std::string err; // all of standard error
};

// Starts program (a path, no shell, no PATH search) with args, collects both
// outputs until it ends, and reaps it. The child gets this process's
// environment with the NAME=value texts of extraEnvironment added.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& extraEnvironment = {},
    std::chrono::milliseconds limit = std::chrono::seconds(60));

// The folder the test programs and helper programs are built into.
std::string BuiltProgramFolder();

// A folder that a program makes, once per test program: the first call with
// a name runs program with args and the folder's path after them (a test
// failure when it does not end with 0); later calls give the same folder.
// Every such folder is removed when the test program ends.
const std::filesystem::path& FolderMadeOnce(const std::string& name, const std::string& program,
                                            const std::vector<std::string>& args);

} // namespace testsupport
