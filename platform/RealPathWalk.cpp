#include "platform/RealPathWalk.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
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
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0) {
        error_ = errno;
        return;
    }
    if (!S_ISLNK(entry.st_mode)) {
        found_ = path;
        foundIsFolder_ = S_ISDIR(entry.st_mode);
        parts_.pop_front();
        return;
    }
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
    }
}

} // namespace platform
