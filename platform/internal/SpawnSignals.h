#pragma once

#include <signal.h>
#include <spawn.h>

namespace platform::internal {

// Lets a spawned child start with an empty signal mask and every signal at its
// default action, whatever this process blocks or ignores. No allocation, so
// the crash handler may use it too.
inline void ResetSpawnSignals(posix_spawnattr_t& attributes)
{
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

} // namespace platform::internal
