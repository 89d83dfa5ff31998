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

// Writes every byte of data at the descriptor's position, going on after
// short writes and EINTR. 0 or an errno value (EIO for a write of nothing).
int WriteAll(int fd, std::string_view data);

// fsync of the descriptor, retried on EINTR. 0 or an errno value.
int SyncFile(int fd);

// fsync of the folder that holds path. 0 or an errno value.
int SyncParentFolder(const std::string& path);

// Replaces target by a new file holding bytes, created with mode through a
// temporary file "<target>.p<pid>.<n>.tmp" in the same folder. 0 or an errno
// value; on failure the target is untouched and no temporary file remains.
int ReplaceFileContents(const std::string& target, std::string_view bytes, mode_t mode);

} // namespace platform
