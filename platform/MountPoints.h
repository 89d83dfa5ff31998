#pragma once

#include <string>
#include <string_view>

namespace platform {

// Whether a folder is a mount point of the calling process's mount namespace:
// its real path (symlinks resolved) is the mount point of a line of
// /proc/self/mountinfo. A bind mount of a folder of the same file system
// counts too, which a comparison of device numbers would miss. False when the
// folder or the table cannot be read.
bool IsMountPoint(const std::string& folder);

// The mount point (fifth field) of one line of /proc/self/mountinfo, with the
// octal escapes of blanks, tabs, line ends and backslashes ("\040") decoded;
// false for a line with fewer fields.
bool ParseMountInfoMountPoint(std::string_view line, std::string& mountPoint);

} // namespace platform
