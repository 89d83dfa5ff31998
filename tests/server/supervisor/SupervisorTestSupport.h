#pragma once

// Test support for the supervisor's end-to-end tests: the processes a
// supervisor started, told apart by their command lines.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace supervisortest {

struct Process {
    pid_t pid;
    std::vector<std::string> args;
};

// The living (not zombie) children of parent.
std::vector<Process> ChildrenOf(pid_t parent);

// One line per process: its pid and arguments.
std::string Describe(const std::vector<Process>& processes);

// The role of a child of the supervisor whose programs lie in bin, by its
// arguments: "webconfig", "server n", "scanner n mode" or "unexpected".
std::string RoleOf(const Process& p, const std::filesystem::path& bin);

// Waits until the supervisor's children have exactly the roles wanted (in any
// order) and returns them by role; a test failure and nothing when they never
// do within limit.
std::map<std::string, Process> WaitForRoles(pid_t supervisor, const std::filesystem::path& bin,
    std::vector<std::string> wanted, std::chrono::seconds limit);

// Waits (reaping the orphans handed to this process, a child subreaper) until
// no process started from a program in bin is left. False when some are left
// after limit.
bool ReapOrphans(const std::filesystem::path& bin, std::chrono::milliseconds limit);

} // namespace supervisortest
