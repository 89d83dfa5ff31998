#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// Building blocks of whole-file replacement that survives a crash at any
// point: the new content goes to a temporary file beside the target, which is
// flushed to disk (file and folder) before it is renamed over the target, so
// the target always holds either its old or its new content.
namespace platform {

// The folder part of path ("/" for a file in the root, "." without a slash).
std::string ParentFolderOf(const std::string& path);

// fsync of the descriptor, retried on EINTR. False (errno set) on failure.
[[nodiscard]] bool SyncFile(int fd);

// fsync of the folder that holds path. False (errno set) on failure.
[[nodiscard]] bool SyncParentFolder(const std::string& path);

// Replaces target by a new file holding bytes, created with mode through a
// temporary file "<target>.p<pid>.<n>.tmp" in the same folder. False (errno
// set) on failure; the target is then untouched and no temporary file remains.
[[nodiscard]] bool ReplaceFileContents(const std::string& target, std::string_view bytes, mode_t mode);

} // namespace platform
