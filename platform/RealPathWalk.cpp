#include "platform/RealPathWalk.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Symbolic links followed at most, as the kernel does (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// Puts the parts of path in front of parts, in their order; a path that ends
// with '/' names a folder, which a "." part after it asks for.
void PutInFront(std::deque<std::string>& parts, std::string_view path)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (slash > start)
            pieces.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (!path.empty() && path.back() == '/')
        pieces.emplace_back(".");
    parts.insert(parts.begin(), pieces.begin(), pieces.end());
}

std::string Join(const std::string& folder, const std::string& part)
{
    return folder == "/" ? "/" + part : folder + "/" + part;
}

// The folder that holds a real path ("/" for "/").
std::string Parent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

} // namespace

RealPathWalk::RealPathWalk(std::string_view path)
{
    if (path.empty() || path.front() != '/') {
        error_ = ENOENT;
        return;
    }
    PutInFront(parts_, path);
}

RealPathWalk::RealPathWalk(std::string_view realFolder, std::string_view path)
{
    if (!path.empty() && path.front() == '/') {
        PutInFront(parts_, path);
        return;
    }
    if (realFolder.empty() || realFolder.front() != '/') {
        error_ = ENOENT;
        return;
    }
    while (realFolder.size() > 1 && realFolder.back() == '/')
        realFolder.remove_suffix(1);
    found_ = std::string(realFolder);
    PutInFront(parts_, path);
}

std::string RealPathWalk::Rest() const
{
    std::string rest = found_;
    for (const std::string& part : parts_) {
        if (rest.back() != '/')
            rest += '/';
        rest += part;
    }
    return rest;
}

std::string RealPathWalk::NextPath()
{
    while (!Done()) {
        // Only a folder has parts below it, "." and ".." included.
        if (!foundIsFolder_) {
            error_ = ENOTDIR;
            break;
        }
        const std::string& part = parts_.front();
        if (part == ".") {
            parts_.pop_front();
        } else if (part == "..") {
            found_ = Parent(found_);
            foundDevice_ = 0;
            foundMountRoot_ = false;
            parts_.pop_front();
        } else {
            return Join(found_, part);
        }
    }
    return std::string();
}

void RealPathWalk::Step()
{
    const std::string path = NextPath();
    if (path.empty())
        return;
    // What lstat tells, and whether the entry is the root of a mount.
    struct statx entry {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &entry) != 0) {
        error_ = errno;
        return;
    }
    if (!S_ISLNK(entry.stx_mode)) {
        const uint64_t device = makedev(entry.stx_dev_major, entry.stx_dev_minor);
        foundMountRoot_ = (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0
                              ? (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
                              : foundDevice_ != 0 && device != foundDevice_;
        found_ = path;
        foundIsFolder_ = S_ISDIR(entry.stx_mode);
        foundDevice_ = device;
        parts_.pop_front();
        return;
    }
    foundMountRoot_ = false;
    if (++links_ > kMaxLinks) {
        error_ = ELOOP;
        return;
    }
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length < 0) {
        error_ = errno;
        return;
    }
    if (length == 0 || static_cast<size_t>(length) == sizeof target) {
        error_ = length == 0 ? ENOENT : ENAMETOOLONG;
        return;
    }
    // The link's target takes its place, looked up from the folder that
    // holds the link, or from the root when it is absolute.
    parts_.pop_front();
    const std::string_view text(target, static_cast<size_t>(length));
    PutInFront(parts_, text);
    if (text.front() == '/') {
        found_ = "/";
        foundIsFolder_ = true;
        foundDevice_ = 0;
        foundMountRoot_ = false;
    }
}

} // namespace platform
