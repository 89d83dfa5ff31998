#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Whether a folder is a mount point of the calling process's mount namespace:
// the kernel's statx "mount root" attribute of the folder (symlinks
// followed), or where the kernel has no such attribute, its real path is the
// mount point of a line of /proc/self/mountinfo. A bind mount of a folder of
// the same file system counts too, which a comparison of device numbers would
// miss. False when the folder or the table cannot be read.
bool IsMountPoint(const std::string& folder);
// The same question answered from /proc/self/mountinfo alone (the real path
// is the mount point of one of its lines), as IsMountPoint does where the
// kernel has no mount-root attribute.
bool IsMountPointInTable(const std::string& folder);

// The mount point (fifth field) of one line of /proc/self/mountinfo, with the
// octal escapes of blanks, tabs, line ends and backslashes ("\040") decoded;
// false for a line with fewer fields.
bool ParseMountInfoMountPoint(std::string_view line, std::string& mountPoint);

// What one line of /proc/self/mountinfo says of a mount, escapes decoded.
struct MountInfoEntry {
    std::string mountPoint;     // fifth field
    std::string fileSystemType; // the first field after the " - " separator
    std::string source;         // the field after the type ("//nas/music", "nas:/export", "/dev/sda1")
};
// False for a line without the mount point, the separator or the type.
bool ParseMountInfoLine(std::string_view line, MountInfoEntry& entry);
// The whole text of /proc/self/mountinfo; empty when it cannot be read.
std::string ReadMountTable();
// Calls each with the mount point of every line of a mount table that has
// one, in the table's order.
void ForEachMountPoint(std::string_view table, const std::function<void(const std::string& mountPoint)>& each);

// The mount point of the mount that holds an absolute path, told from the
// text of a mount table alone, without a call on the path itself (a network
// share that stopped answering answers no call, but its line of the table
// still reads): the longest mount point that is the path or a folder above
// it, compared as text ("/srv/music" holds "/srv/music/a", not
// "/srv/musical"; symlinks on the way are not followed); "/" when no other
// does.
std::string MountPointHoldingPath(std::string_view table, std::string_view path);

} // namespace platform
