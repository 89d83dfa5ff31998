#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

// One change below a watched folder tree. Paths are relative to the root
// folder, '/' between their parts.
struct FolderTreeChange {
    enum class Kind { added, removed, renamed, modified, rescan };

    Kind kind = Kind::added;
    std::string path;    // for a rename the old path; empty for a rescan
    std::string newPath; // for a rename the new path; else empty
};

// How opening or reading a tree watch went.
enum class FolderTreeWatchResult {
    ok,
    // The root, or a folder mounted below it, lies on a file system whose
    // changes the kernel does not report (network file systems, FUSE).
    unwatchableFileSystem,
    // The user's limit of watched folders is reached (inotify_add_watch
    // gave ENOSPC).
    watchLimit,
    // The user's limit of inotify instances is reached (EMFILE).
    instanceLimit,
    // Anything else; errno tells why.
    failed,
};

// The changes of a whole folder tree through one inotify instance: one watch
// for every folder of the tree, symlinks never followed (except the root
// itself, as it was given), added for every folder that is made or moved in
// and dropped for every folder that is removed or moved out; a renamed or
// moved folder's watches take its new path.
//
// What the kernel reports becomes: a file or folder made, or moved in from
// outside the tree, is added; one deleted, or moved out of the tree, is
// removed; a file written and closed, or whose attributes changed, is
// modified; a move inside the tree is renamed (the two halves paired by the
// kernel's cookie). The half of a move that is still unpaired at the next
// read is taken as a move out of the tree. A queue that overflowed and a file
// system unmounted below the tree each give one rescan, after which the
// watches are made again from the folders as they are then. Move-only.
class FolderTreeWatch {
public:
    FolderTreeWatch() = default;
    FolderTreeWatch(FolderTreeWatch&&) noexcept = default;
    FolderTreeWatch& operator=(FolderTreeWatch&&) noexcept = default;
    FolderTreeWatch(const FolderTreeWatch&) = delete;
    FolderTreeWatch& operator=(const FolderTreeWatch&) = delete;

    // Watches root and every folder below it, into out. On failure out
    // watches nothing; after unwatchableFileSystem its UnwatchableFolder and
    // UnwatchableType tell which folder and file system.
    [[nodiscard]] static FolderTreeWatchResult Open(const std::string& root, FolderTreeWatch& out);

    // The descriptor that is readable while changes wait to be read.
    int Fd() const { return fd_.Get(); }
    // Appends the changes the kernel has reported since the last call,
    // without waiting. A result other than ok leaves the changes read so far
    // and watches nothing more.
    [[nodiscard]] FolderTreeWatchResult ReadChanges(std::vector<FolderTreeChange>& changes);

    // Whether the root folder itself is gone: deleted, moved away, or
    // replaced by another folder.
    bool RootIsGone() const;
    // The number of folders watched.
    size_t WatchCount() const { return paths_.size(); }

    // The folder (relative to the root; empty for the root) and the name of
    // the file system that made the tree unwatchable.
    const std::string& UnwatchableFolder() const { return unwatchableFolder_; }
    const std::string& UnwatchableType() const { return unwatchableType_; }

private:
    // The first half of a move, waiting for its second.
    struct PendingMove {
        std::string path;
        bool isFolder = false;
        uint64_t read = 0; // the read that found it
    };

    FolderTreeWatchResult Start();
    // Watches the folder at relative path and every folder below it.
    FolderTreeWatchResult WatchTree(const std::string& relative);
    void RenameTree(const std::string& from, const std::string& to);
    void UnwatchTree(const std::string& relative);
    std::string FullPath(const std::string& relative) const;
    // Handles one event; false with the result when the watch fails.
    FolderTreeWatchResult Handle(const void* event, std::vector<FolderTreeChange>& changes);

    std::string root_;
    UniqueFd fd_;
    int rootWatch_ = -1;
    uint64_t rootDevice_ = 0;
    uint64_t rootInode_ = 0;
    bool rootGone_ = false;
    bool restart_ = false;
    uint64_t reads_ = 0;
    std::unordered_map<int, std::string> paths_; // watch -> folder relative to the root
    std::unordered_map<uint32_t, PendingMove> moves_; // by cookie
    std::vector<char> buffer_;                        // the events of one read
    std::string unwatchableFolder_;
    std::string unwatchableType_;
};

// Whether the kernel reports the changes of a file system of this type (the
// f_type of statfs) to inotify: not for NFS, SMB/CIFS, 9p and FUSE, where
// changes made by other machines or by the file system's own process never
// reach it.
bool IsWatchableFileSystemType(int64_t type);
// A short name for an unwatchable type ("nfs", "cifs", "smb2", "fuse",
// "9p"); empty for any other.
const char* UnwatchableFileSystemName(int64_t type);

// The limits the kernel puts on the calling user's inotify use, as they hold
// in the caller's user namespace (the sysctls fs.inotify.max_user_watches and
// fs.inotify.max_user_instances in the first one); -1 when unreadable.
long InotifyWatchLimit();
long InotifyInstanceLimit();

} // namespace platform
