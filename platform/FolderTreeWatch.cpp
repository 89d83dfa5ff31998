/*
 * Turns inotify events for a folder tree into a list of path changes. Open builds a new watch
 * through Start and WatchTree, which fill paths_, the map from watch descriptor to relative
 * folder. ReadChanges then drains the descriptor and passes each event to Handle, which finds its
 * folder in that map. Handle keeps the map in step with new and renamed folders and parks
 * half-finished moves in moves_. When events were lost it sets restart_, and ReadChanges builds
 * the whole watch anew through Open.
 */
#include "platform/FolderTreeWatch.h"

#include "platform/UniqueDir.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace platform {

namespace {

// What every folder of the tree is watched for. IN_ONLYDIR: a path that is
// no folder (any more) gets no watch.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The events one read takes at most, as the kernel lays them out.
constexpr size_t kReadBufferBytes = 65536;

struct FileSystemType {
    uint32_t magic;
    const char* name;
};

// The statfs magic numbers of the file systems whose changes never reach
// inotify (linux/magic.h and fs/smb/client).
constexpr FileSystemType kUnwatchableTypes[] = {
    {0x6969, "nfs"},          // NFS_SUPER_MAGIC
    {0x517B, "smb"},          // SMB_SUPER_MAGIC
    {0xFF534D42, "cifs"},     // CIFS_SUPER_MAGIC
    {0xFE534D42, "smb2"},     // SMB2_SUPER_MAGIC
    {0x65735546, "fuse"},     // FUSE_SUPER_MAGIC
    {0x01021997, "9p"},       // V9FS_MAGIC
};

// The character after the prefix has to be a slash, so "a/b" covers "a/b/c" but not "a/bc".
bool IsAtOrBelow(const std::string& path, const std::string& folder)
{
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// A child of the root stays a bare name without a leading slash, the form that paths_ and the
// reported changes use.
std::string Join(const std::string& folder, const char* name)
{
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

long ReadLimit(const char* path)
{
    std::ifstream file(path);
    long value = -1;
    if (!(file >> value))
        return -1;
    return value;
}

} // namespace

bool IsWatchableFileSystemType(int64_t type)
{
    // A type that is not in the table counts as watchable.
    return UnwatchableFileSystemName(type)[0] == '\0';
}

const char* UnwatchableFileSystemName(int64_t type)
{
    // statfs gives the 32-bit magic in a signed word, sign-extended where
    // that word is 32 bits wide.
    const auto magic = static_cast<uint32_t>(type);
    // CIFS, for instance, can arrive as -11317950, which the cast turns back into 0xFF534D42 so
    // that it matches its entry.
    for (const FileSystemType& unwatchable : kUnwatchableTypes) {
        if (unwatchable.magic == magic)
            return unwatchable.name;
    }
    return "";
}

long InotifyWatchLimit()
{
    return ReadLimit("/proc/sys/user/max_inotify_watches");
}

long InotifyInstanceLimit()
{
    return ReadLimit("/proc/sys/user/max_inotify_instances");
}

FolderTreeWatchResult FolderTreeWatch::Open(const std::string& root, FolderTreeWatch& out)
{
    // The new watch is built aside and moved into out only on success. On failure out is replaced
    // by an empty watch that receives just the folder and type that explain the result.
    FolderTreeWatch watch;
    watch.root_ = root;
    const FolderTreeWatchResult result = watch.Start();
    if (result != FolderTreeWatchResult::ok) {
        // Replacing out may close the descriptor it held, which can change errno, so the cause is
        // kept across it.
        const int error = errno;
        out = FolderTreeWatch();
        out.unwatchableFolder_ = std::move(watch.unwatchableFolder_);
        out.unwatchableType_ = std::move(watch.unwatchableType_);
        errno = error;
        return result;
    }
    out = std::move(watch);
    return result;
}

FolderTreeWatchResult FolderTreeWatch::Start()
{
    // Non-blocking mode is what lets ReadChanges empty the queue and stop at EAGAIN instead of
    // waiting.
    fd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_)
        return errno == EMFILE ? FolderTreeWatchResult::instanceLimit : FolderTreeWatchResult::failed;
    struct stat info {};
    if (::stat(root_.c_str(), &info) != 0)
        return FolderTreeWatchResult::failed;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return FolderTreeWatchResult::failed;
    }
    // Device and inode identify the root from here on: WatchTree compares the device to notice
    // mounts, and RootIsGone compares both to notice another folder at the same path.
    rootDevice_ = info.st_dev;
    rootInode_ = info.st_ino;
    struct statfs fileSystem {};
    // A failing statfs is no error here; the tree is then treated as watchable.
    if (::statfs(root_.c_str(), &fileSystem) == 0 && !IsWatchableFileSystemType(fileSystem.f_type)) {
        unwatchableFolder_.clear();
        unwatchableType_ = UnwatchableFileSystemName(fileSystem.f_type);
        return FolderTreeWatchResult::unwatchableFileSystem;
    }
    return WatchTree(std::string());
}

std::string FolderTreeWatch::FullPath(const std::string& relative) const
{
    return relative.empty() ? root_ : root_ + "/" + relative;
}

// Walks the tree with a list of pending folders instead of recursion: "a" is taken off, watched
// and listed, its subfolder "a/b" is put on the list, and so on until the list is empty. Start
// calls it with the empty path for the root, Handle with the path of a folder that appeared later.
FolderTreeWatchResult FolderTreeWatch::WatchTree(const std::string& relative)
{
    std::vector<std::string> work{relative};
    while (!work.empty()) {
        const std::string folder = std::move(work.back());
        work.pop_back();
        const std::string full = FullPath(folder);
        const bool isRoot = folder.empty();
        // Only the root may be reached through a symlink: the user listed it.
        const int watch = ::inotify_add_watch(fd_.Get(), full.c_str(), kFolderEvents | (isRoot ? 0 : IN_DONT_FOLLOW));
        if (watch < 0) {
            // At the watch limit further folders would fail as well, so the walk ends. Other
            // errors end it only for the root; below it the folder is skipped.
            if (errno == ENOSPC)
                return FolderTreeWatchResult::watchLimit;
            if (isRoot)
                return FolderTreeWatchResult::failed;
            continue; // gone again, unreadable, or a symlink
        }
        // Adding a folder that is already watched returns the same descriptor, so a second visit
        // overwrites the entry rather than doubling it. That happens when a subfolder is found by
        // the listing and its create event arrives afterwards.
        paths_[watch] = folder;
        if (isRoot)
            rootWatch_ = watch;

        // The watch has to be in place before the folder is listed. A subfolder made in between is
        // then seen by the listing, by an event or by both; in the reverse order it could be
        // missed.
        UniqueFd folderFd(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW)));
        if (!folderFd)
            continue; // watched, but its content cannot be listed
        struct stat info {};
        // Folders on the root's own device need no check, since Start has already tested that file
        // system.
        if (::fstat(folderFd.Get(), &info) == 0 && info.st_dev != rootDevice_) {
            // Another file system is mounted here.
            struct statfs fileSystem {};
            if (::fstatfs(folderFd.Get(), &fileSystem) == 0 && !IsWatchableFileSystemType(fileSystem.f_type)) {
                unwatchableFolder_ = folder;
                unwatchableType_ = UnwatchableFileSystemName(fileSystem.f_type);
                return FolderTreeWatchResult::unwatchableFileSystem;
            }
        }
        UniqueDir listing;
        if (!OpenFolderForListingAt(folderFd.Get(), ".", listing))
            continue;
        while (const dirent* entry = ::readdir(listing.Get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            bool isFolder = entry->d_type == DT_DIR;
            // Some file systems do not fill in the entry type, so the child itself is asked.
            // Symlinks are not followed, so a link to a folder does not count as one.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat child {};
                isFolder = ::fstatat(folderFd.Get(), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(child.st_mode);
            }
            if (isFolder)
                work.push_back(Join(folder, entry->d_name));
        }
    }
    return FolderTreeWatchResult::ok;
}

// Only the stored paths change, because inotify watches stay with the folder itself through a
// rename. Moving "a" to "b/c" turns "a" into "b/c" and "a/x" into "b/c/x".
void FolderTreeWatch::RenameTree(const std::string& from, const std::string& to)
{
    for (auto& [watch, path] : paths_) {
        if (IsAtOrBelow(path, from))
            path = to + path.substr(from.size());
    }
}

// Watches would survive a move out of the tree and go on reporting under the old paths. The
// IN_IGNORED events that the removals cause find no entry in paths_ any more, and Handle passes
// over them.
void FolderTreeWatch::UnwatchTree(const std::string& relative)
{
    for (auto it = paths_.begin(); it != paths_.end();) {
        if (IsAtOrBelow(it->second, relative)) {
            (void)::inotify_rm_watch(fd_.Get(), it->first);
            it = paths_.erase(it);
        } else {
            ++it;
        }
    }
}

FolderTreeWatchResult FolderTreeWatch::Handle(const void* raw, std::vector<FolderTreeChange>& changes)
{
    using Kind = FolderTreeChange::Kind;
    const auto* event = static_cast<const inotify_event*>(raw);
    const uint32_t mask = event->mask;
    // An overflow event carries no valid watch descriptor, so it has to be handled before the
    // lookup, which would otherwise discard it.
    if (mask & IN_Q_OVERFLOW) {
        changes.push_back({Kind::rescan, {}, {}});
        // This only marks the need; ReadChanges makes the new watches once the queue is drained.
        restart_ = true;
        return FolderTreeWatchResult::ok;
    }
    const auto found = paths_.find(event->wd);
    if (found == paths_.end())
        return FolderTreeWatchResult::ok; // a watch already dropped
    const std::string folder = found->second;
    // The kernel has already dropped this watch, so only the map entry is left to remove.
    if (mask & IN_IGNORED) {
        if (event->wd == rootWatch_)
            rootGone_ = true;
        paths_.erase(found);
        return FolderTreeWatchResult::ok;
    }
    if (mask & IN_UNMOUNT) {
        changes.push_back({Kind::rescan, {}, {}});
        restart_ = true;
        return FolderTreeWatchResult::ok;
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A folder below the root is reported by its parent's watch too.
        if (event->wd == rootWatch_) {
            rootGone_ = true;
            changes.push_back({Kind::rescan, {}, {}});
        }
        return FolderTreeWatchResult::ok;
    }
    if (event->len == 0 || event->name[0] == '\0')
        return FolderTreeWatchResult::ok; // the watched folder's own attributes
    const std::string path = Join(folder, event->name);
    const bool isFolder = (mask & IN_ISDIR) != 0;
    if (mask & IN_CREATE) {
        changes.push_back({Kind::added, path, {}});
        // WatchTree adds watches but no changes, so the caller gets one added entry for the folder
        // itself.
        if (isFolder)
            return WatchTree(path);
    } else if (mask & IN_DELETE) {
        changes.push_back({Kind::removed, path, {}});
    } else if (mask & IN_MOVED_FROM) {
        // Nothing is reported yet: the second half carries the same cookie and may still follow.
        // The read number lets ReadChanges tell when the wait is over.
        moves_[event->cookie] = {path, isFolder, reads_};
    } else if (mask & IN_MOVED_TO) {
        const auto from = moves_.find(event->cookie);
        if (from != moves_.end()) {
            changes.push_back({Kind::renamed, from->second.path, path});
            // The paths are updated at once, so that later events from these folders, even in the
            // same buffer, are reported under the new name.
            if (from->second.isFolder)
                RenameTree(from->second.path, path);
            moves_.erase(from);
        } else {
            // Moved in from outside the tree.
            changes.push_back({Kind::added, path, {}});
            if (isFolder)
                return WatchTree(path);
        }
    } else if (mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
        changes.push_back({Kind::modified, path, {}});
    }
    return FolderTreeWatchResult::ok;
}

// Works in three steps: drain the queue, settle moves that stayed unpaired, then rebuild the
// watches if events were lost. Changes are appended, so what the caller's list already holds
// stays.
FolderTreeWatchResult FolderTreeWatch::ReadChanges(std::vector<FolderTreeChange>& changes)
{
    if (!fd_) {
        errno = EBADF;
        return FolderTreeWatchResult::failed;
    }
    ++reads_;
    buffer_.resize(kReadBufferBytes);
    for (;;) {
        const ssize_t length = ::read(fd_.Get(), buffer_.data(), buffer_.size());
        if (length < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                break;
            return FolderTreeWatchResult::failed;
        }
        if (length == 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer_.data() + at);
            const FolderTreeWatchResult result = Handle(event, changes);
            if (result != FolderTreeWatchResult::ok)
                return result;
            // The name after the header is padded and len counts the padding, so a 16-byte header
            // with a len of 16 moves on by 32 bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    // A move whose second half did not come by now went out of the tree.
    for (auto it = moves_.begin(); it != moves_.end();) {
        // A half found in read 5 is kept at the end of read 5, as 5 < 5 is false, and becomes a
        // removal at the end of read 6 if its partner has not come.
        if (it->second.read < reads_) {
            changes.push_back({FolderTreeChange::Kind::removed, it->second.path, {}});
            if (it->second.isFolder)
                UnwatchTree(it->second.path);
            it = moves_.erase(it);
        } else {
            ++it;
        }
    }
    if (restart_) {
        // Events were lost: the folders may have changed in any way, so the
        // watches are made again from what is there now.
        FolderTreeWatch fresh;
        const FolderTreeWatchResult result = Open(root_, fresh);
        // Copied before the result is looked at, so that the caller can ask for the folder and
        // type after a failure.
        unwatchableFolder_ = fresh.unwatchableFolder_;
        unwatchableType_ = fresh.unwatchableType_;
        if (result != FolderTreeWatchResult::ok) {
            const int error = errno;
            // With the descriptor closed, a later call ends at the EBADF check above.
            fd_.Reset();
            paths_.clear();
            errno = error;
            return result;
        }
        *this = std::move(fresh);
    }
    restart_ = false;
    return FolderTreeWatchResult::ok;
}

// The flag covers what events have told; the stat also notices a root that was deleted or replaced
// before its events were read. A stat that fails for whatever reason counts as gone.
bool FolderTreeWatch::RootIsGone() const
{
    if (rootGone_)
        return true;
    struct stat info {};
    return ::stat(root_.c_str(), &info) != 0 || info.st_dev != rootDevice_ || info.st_ino != rootInode_;
}

} // namespace platform
