/*
 * Creates folders and files below one opened root, and deletes a folder tree without leaving its
 * mount. Below the starting folder, each step down opens a single name relative to a descriptor
 * already held, with O_NOFOLLOW, so a link put in the way makes the step fail instead of leading
 * elsewhere. Creation needs a successful Open first, since the walk starts from a duplicate of
 * root_. Removal looks at an entry, opens it and compares the two Placement values before it
 * empties a folder.
 */
#include "platform/ConfinedFolder.h"

#include "platform/UniqueDir.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

// A slash would let one call cross several folders, where O_NOFOLLOW guards just the last, and a
// NUL would cut the name short at c_str(). "a/b" and ".." are refused, "..a" passes.
bool IsPlainName(const std::string& part)
{
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos
        && part.find('\0') == std::string::npos;
}

// Opens the sub-folder name of folderFd, never through a link.
bool OpenSubFolder(int folderFd, const char* name, UniqueFd& out)
{
    const int fd = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    out = UniqueFd(fd);
    return true;
}

// Where an entry lies: its file system (the mount, so that a bind mount of
// the same device counts as another file system too) and its inode.
struct Placement {
    bool isFolder = false;
    bool isLink = false;
    dev_t device = 0;
    uint64_t mountId = 0;
    bool hasMountId = false;
    ino_t inode = 0;

    bool SameMount(const Placement& other) const
    {
        if (device != other.device)
            return false;
        // Mount ids decide only when both looks obtained one; otherwise the device number alone
        // does.
        return !(hasMountId && other.hasMountId) || mountId == other.mountId;
    }
    bool SameEntry(const Placement& other) const { return SameMount(other) && inode == other.inode; }
};

// Looks at name in folderFd (AT_FDCWD: a path) without following a link; an
// empty name looks at folderFd itself.
bool Look(int folderFd, const char* name, Placement& out)
{
    struct statx info {};
    const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(folderFd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0)
        return false;
    out.isFolder = S_ISDIR(info.stx_mode);
    out.isLink = S_ISLNK(info.stx_mode);
    out.device = ::makedev(info.stx_dev_major, info.stx_dev_minor);
    // The kernel marks in stx_mask which fields it filled in, so stx_mnt_id means something only
    // with this bit.
    out.hasMountId = (info.stx_mask & STATX_MNT_ID) != 0;
    out.mountId = info.stx_mnt_id;
    out.inode = info.stx_ino;
    return true;
}

// Remembers the first failure of a walk that goes on after it.
struct FirstError {
    int value = 0;
    void Note(int error)
    {
        if (value == 0)
            value = error;
    }
};

// Empties the folder open as folderFd, staying on the mount of home.
void EmptyFolder(int folderFd, const Placement& home, FirstError& error)
{
    UniqueDir listing;
    if (!OpenFolderForListingAt(folderFd, ".", listing)) {
        error.Note(errno);
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only an errno zeroed before each call
    // tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing.Get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    if (errno != 0)
        error.Note(errno);
    // All names are collected before anything is deleted, so deletions cannot disturb the listing,
    // and it is not held open through the recursion.
    listing.Reset();

    for (const std::string& name : names) {
        Placement entry;
        if (!Look(folderFd, name.c_str(), entry)) {
            // ENOENT means the entry is already gone, which is the wanted result.
            if (errno != ENOENT)
                error.Note(errno);
            continue;
        }
        // Links are handled here too: unlinkat removes the link and leaves its target alone.
        if (!entry.isFolder) {
            if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT)
                error.Note(errno);
            continue;
        }
        if (!entry.SameMount(home)) {
            // Another file system is mounted here: what it shows is not ours.
            error.Note(EXDEV);
            continue;
        }
        UniqueFd sub;
        Placement opened;
        if (!OpenSubFolder(folderFd, name.c_str(), sub) || !Look(sub.Get(), "", opened)) {
            error.Note(errno);
            continue;
        }
        if (!opened.SameEntry(entry)) {
            // Swapped for something else between the look and the open.
            error.Note(EXDEV);
            continue;
        }
        EmptyFolder(sub.Get(), home, error);
        sub = UniqueFd();
        // If something inside was skipped, this fails with ENOTEMPTY, but the first error stands:
        // a mount at a/b notes EXDEV, and the failed removal of a does not replace it.
        if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            error.Note(errno);
    }
}

} // namespace

bool ConfinedFolder::Open(const std::string& path)
{
    // O_NOFOLLOW covers the last component only; links earlier in path are followed. On failure
    // the previous root_ stays in place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    root_ = UniqueFd(fd);
    return true;
}

bool ConfinedFolder::OpenFolderOf(const std::vector<std::string>& parts, size_t count, UniqueFd& out)
{
    if (!root_.IsValid()) {
        errno = EBADF;
        return false;
    }
    // Working on a duplicate lets the walk replace current without closing root_; a count of 0
    // yields the root itself.
    UniqueFd current(::fcntl(root_.Get(), F_DUPFD_CLOEXEC, 0));
    if (!current.IsValid())
        return false;
    for (size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        if (!IsPlainName(part)) {
            errno = EINVAL;
            return false;
        }
        // EEXIST may also stand for a file or a link; the open below then fails. Folders made
        // before a failure remain.
        if (::mkdirat(current.Get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        UniqueFd next;
        if (!OpenSubFolder(current.Get(), part.c_str(), next))
            return false;
        current = std::move(next);
    }
    out = std::move(current);
    return true;
}

bool ConfinedFolder::MakeFolders(const std::vector<std::string>& parts)
{
    UniqueFd folder;
    return OpenFolderOf(parts, parts.size(), folder);
}

bool ConfinedFolder::WriteNewFile(const std::vector<std::string>& parts, std::string_view data)
{
    if (parts.empty() || !IsPlainName(parts.back())) {
        errno = EINVAL;
        return false;
    }
    UniqueFd folder;
    // For {"a", "b", "c"} this opens or makes a and b, and c is created inside b.
    if (!OpenFolderOf(parts, parts.size() - 1, folder))
        return false;
    const char* name = parts.back().c_str();
    // O_EXCL refuses a name that exists, even as a link, so no earlier content is overwritten or
    // removed by the cleanup below.
    UniqueFd file(::openat(folder.Get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsValid())
        return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(file.Get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes becomes EIO, which keeps the loop from spinning. The error is
            // saved because unlinkat may change errno.
            const int saved = n < 0 ? errno : EIO;
            ::unlinkat(folder.Get(), name, 0);
            errno = saved;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RemoveTreeOnOneFileSystem(const std::string& path)
{
    Placement target;
    if (!Look(AT_FDCWD, path.c_str(), target))
        return false;
    if (target.isLink) {
        errno = ELOOP;
        return false;
    }
    if (!target.isFolder)
        return ::unlink(path.c_str()) == 0;

    // A folder that is itself a mount point shows another file system.
    Placement parent;
    if (!Look(AT_FDCWD, (path + "/..").c_str(), parent))
        return false;
    if (!parent.SameMount(target)) {
        errno = EXDEV;
        return false;
    }
    UniqueFd folder;
    Placement opened;
    if (!OpenSubFolder(AT_FDCWD, path.c_str(), folder) || !Look(folder.Get(), "", opened))
        return false;
    if (!opened.SameEntry(target)) {
        errno = EXDEV;
        return false;
    }
    FirstError error;
    EmptyFolder(folder.Get(), target, error);
    folder = UniqueFd();
    // Stopping before rmdir reports the first cause instead of ENOTEMPTY.
    if (error.value != 0) {
        errno = error.value;
        return false;
    }
    return ::rmdir(path.c_str()) == 0;
}

} // namespace platform
