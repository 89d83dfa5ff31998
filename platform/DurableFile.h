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
// Temporary files of writers of target that were killed are removed first
// (RemoveAbandonedTempFiles with ".tmp").
[[nodiscard]] bool ReplaceFileContents(const std::string& target, std::string_view bytes, mode_t mode);
// The same for the file name in the open folder folderFd, never leaving that
// folder: the temporary file, the rename and the flush all go through it.
[[nodiscard]] bool ReplaceFileContentsAt(int folderFd, const std::string& name, std::string_view bytes, mode_t mode);

// Removes what writers of a file that were killed mid-write left beside it:
// entries of its folder named after the file, then ".p", a process id, an
// optional "." and number, then suffix (".rewrite.tmp", ".tmp"), whose
// process no longer runs. A file of a process that still runs, this one
// included, is left alone, and so is every other name. Failures are ignored:
// this is clean-up.
void RemoveAbandonedTempFiles(const std::string& target, std::string_view suffix);
void RemoveAbandonedTempFilesAt(int folderFd, const std::string& name, std::string_view suffix);

} // namespace platform
