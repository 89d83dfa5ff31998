#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <filesystem>
#include <string>

// Files that two processes of this user hand each other many times a second
// (a request path, a result, error lines), kept in a private folder on a
// memory file system where one can be had: a round trip through tmpfs costs a
// fraction of one through a disk file system. Every open here refuses a
// symbolic link in the last component (O_NOFOLLOW) and is close-on-exec;
// files are created with mode 0600.
namespace platform {

// Opens, making it when missing, the first usable of "$XDG_RUNTIME_DIR/Tundo"
// (when XDG_RUNTIME_DIR is absolute), "/dev/shm/Tundo-<uid>" and
// "<temporary folder>/Tundo-tmp-<uid>", each a real folder of this user with
// no access for anyone else (see OpenPrivateFolder), and gives its path.
// False (errno set) when none can be used.
[[nodiscard]] bool OpenExchangeFolder(std::filesystem::path& path);

// Replaces the content of path with the bytes in place (created when
// missing). False with errno set.
[[nodiscard]] bool WriteFileNoFollow(const std::string& path, const void* bytes, size_t length);
// Writes the bytes to path + ".new" and renames that over path, so a reader
// sees the old file or the whole new one, never a part (no fsync: these
// files need not outlive a crash).
[[nodiscard]] bool ReplaceFileNoFollow(const std::string& path, const void* bytes, size_t length);
// Reads the whole file, as long as it was when opened, into bytes. False with
// errno set: ENOENT when it is missing, EFBIG when it holds more than limit
// bytes.
[[nodiscard]] bool ReadFileNoFollow(const std::string& path, std::string& bytes, size_t limit);
// Cuts the file to 0 bytes (created when missing). False with errno set.
[[nodiscard]] bool EmptyFileNoFollow(const std::string& path);
// Removes the file; a missing file counts as removed.
bool RemoveFileNoFollow(const std::string& path);

// Opens a file for reading without blocking on it (a FIFO or a device never
// holds the reader up), following a symbolic link as the file it names, and
// refuses anything but a regular file: false with errno EINVAL then, or the
// system's reason when the open fails.
[[nodiscard]] bool OpenRegularFileForReading(const std::string& path, UniqueFd& out);

} // namespace platform
