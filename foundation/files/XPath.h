#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

// Paths and folders. Paths are file-system paths with '/' as the separator;
// positions are 1-based as everywhere in XStr. Every operation reports failure
// by its result and shows nothing to the user. Folders created here are
// private to the user (mode 0700).

// From the last '.' to the end, dot included, when that dot lies after the
// last '/'; otherwise ".", never an empty text.
XStr GetExtension(const XStr& path);
// GetExtension with the letters a to z made A to Z and nothing else changed.
XStr GetExtensionUpper(const XStr& path);
// The part after the last '/' (empty when the text ends with '/'); the whole
// text when it holds no '/'.
XStr GetFileName(const XStr& path);
// The text cut after the last '/', the '/' kept; the whole text without '/'.
XStr GetFolder(const XStr& path);
// Appends '/' unless the text already ends with one; "" becomes "/".
void AddTrailingBackslash(XStr& path);
// Removes every trailing '/'.
void StripTrailingBackslashes(XStr& path);
// Encloses the text in double quotes.
void Quote(XStr& text);

// The 1-based position just after the root's '/': 2 for an absolute path,
// 1 (no root) for a relative one.
int GetPathRootEnd(const XStr& path);
// Cuts the last component off path and returns it: for /a/b/ the result is b
// and the path becomes /a/; then a and /; then an empty result. A path that is
// no longer than its root, or has none, gives an empty result and stays.
XStr SplitLastPathComponent(XStr& path);
// The same operation under the name the naming templates use.
XStr PopLastComponent(XStr& path);

// Creates the folder and every missing parent; an existing folder counts as
// created. True when the path is a folder afterwards.
[[nodiscard]] bool CreateFolderTree(const XStr& path);
// The free bytes of the file system that holds path (all of them, those kept
// for the administrator included). False when the path cannot be queried.
[[nodiscard]] bool GetDiskFreeSpace(const XStr& path, uint64_t& freeBytes);
// Whether a folder is a mount point (a bind mount included); false when it
// cannot be told.
bool IsMountPoint(const XStr& folder);
// Size of the regular file at path (a symlink is read as its file); 0 when it
// cannot be opened. It opens the file: a database file this process may have
// open in SQLite is sized with GetFileSizeWithoutOpening.
uint64_t GetFileSizeOfPath(const XStr& path);
// Size of the regular file at path (a symlink is read as its file), taken from
// its directory entry without opening it; 0 when there is none. Closing any
// descriptor of a file drops every POSIX lock this process holds on it, and
// so the read and write locks of this process's SQLite connections to it: a
// writer in another process could then commit into the middle of their reads.
uint64_t GetFileSizeWithoutOpening(const XStr& path);
// The absolute path that path names, every symlink, "." and ".." resolved.
// False, with errno set, when a part is missing (ENOENT, ENOTDIR) or cannot be
// looked up (EACCES, ELOOP, ...).
[[nodiscard]] bool GetRealPath(const XStr& path, XStr& real);
// Whether something exists at path (followed through a symlink); isFolderOut
// (optional) tells whether it is a folder. The root "/" exists as a folder.
[[nodiscard]] bool PathExists(const XStr& path, bool* isFolderOut = nullptr);
// What a path leads to once every symlink on the way is followed.
enum class XPathTarget {
    Missing,     // nothing is there, not even a symlink
    RegularFile, // a regular file (through symlinks or not)
    Other,       // a folder, device, FIFO or socket, a symlink that leads
                 // nowhere, or a path that cannot be looked up
};
// Looks path up through its symlinks. For a regular file, targetPath
// receives its full path with every symlink resolved (the path itself when
// none is on the way); otherwise it is emptied.
XPathTarget FindPathTarget(const XStr& path, XStr& targetPath);
// Copies a regular file over destination, which is replaced in one step (the
// old content or the new, never a part); the last-write time is kept.
[[nodiscard]] bool CopyFileByPath(const XStr& source, const XStr& destination);
// Renames source to destination, replacing an existing file (same volume).
[[nodiscard]] bool MoveFileReplacing(const XStr& source, const XStr& destination);
// Deletes a file (a symlink itself, never its target). A file's own mode does
// not keep it from being deleted here, so noRetry changes nothing; it is kept
// for callers that pass it.
[[nodiscard]] bool DeleteFileByPath(const XStr& path, bool noRetry = false);
// Deletes the entries of folder matching pattern: files (and symlinks) are
// deleted, real sub-folders emptied and removed recursively. A symlink is
// never entered, and a folder that is itself a symlink is refused. The walk
// goes on after a failure and reports it in the result. With removeFolder set
// and every deletion done, the folder itself is removed. A folder text of two
// characters or fewer, or only '/', deletes nothing and gives false.
[[nodiscard]] bool DeleteFolderTree(const XStr& folder, bool removeFolder, const char16_t* pattern = u"*.*");
// True when the last component of path is one of the system folders that
// folder browsing skips ("@Recycle", "#recycle", "$RECYCLE.BIN", "@tmp",
// "@eaDir"), compared without regard to ASCII case.
bool IsSkippedSystemFolder(const XStr& path);
