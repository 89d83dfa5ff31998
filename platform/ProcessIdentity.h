#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace platform {

// One process of this boot of the machine, named so that a pid used again by
// a later process does not match it: its pid and the time it began.
struct ProcessIdentity {
    pid_t pid = 0;
    // Clock ticks since the machine started (the 22nd field of
    // /proc/<pid>/stat). A pid is handed out again only after every other
    // pid was (the kernel counts up and wraps), so two processes of one pid
    // within one tick cannot happen.
    uint64_t startTicks = 0;

    bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the living process pid; nothing when no process has that
// pid, or when it has ended and waits only to be reaped (a zombie holds
// nothing but its entry), or when /proc cannot be read.
std::optional<ProcessIdentity> LiveProcess(pid_t pid);
// Whether the process of that identity still lives (LiveProcess of its pid
// is the same process).
bool IsLive(const ProcessIdentity& process);

// What LiveProcess reads from the text of /proc/<pid>/stat: the start time,
// or nothing when the process has ended (state Z or X with no thread left
// but the one that waits to be reaped) or the text is not such a line. The
// program name in parentheses may hold blanks and parentheses of its own.
std::optional<uint64_t> ParseLiveProcessStart(std::string_view stat);

// The id the kernel gave this boot of the machine
// (/proc/sys/kernel/random/boot_id); empty when it cannot be read. Start
// times count from the boot, so an identity kept in a file is only
// meaningful in the boot it was taken in.
const std::string& BootId();

} // namespace platform
