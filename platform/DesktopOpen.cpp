/*
 * Starts the desktop's opener as a child process and reports only whether the start worked, not
 * whether the target was opened. The target is checked, the child's descriptors and signal state
 * are arranged, and a detached thread collects the exit status.
 */
#include "platform/DesktopOpen.h"

#include "platform/internal/SpawnSignals.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

bool OpenWithDesktop(const std::string& target)
{
    if (target.empty() || target.front() == '-') {
        errno = EINVAL;
        return false;
    }
    std::string program = "xdg-open";
    // The argument vector holds char*, so both strings are writable copies that must live until
    // the spawn call returns.
    std::string argument = target;
    std::vector<char*> argv = {program.data(), argument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
        errno = error;
        return false;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attributes);
    internal::ResetSpawnSignals(attributes);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number rather than setting errno, so it is copied there after
    // the clean-up.
    if (error != 0) {
        errno = error;
        return false;
    }
    // xdg-open hands the target on and ends soon; reap it without waiting here.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace platform
