/*
 * Chooses, creates and checks a folder private to the effective user, and keeps it open for the
 * whole process. OpenRuntimeFolder fills one shared optional under a mutex and computes the path
 * only while that is empty, so later changes to the environment have no effect on it. The name
 * check is separate and touches no shared state.
 */
#include "platform/RuntimeFolder.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

struct OpenFolder {
    std::filesystem::path path;
    UniqueFd fd;
};

std::mutex openFolderMutex;
std::optional<OpenFolder> openFolder;

bool Refuse(int err)
{
    errno = err;
    return false;
}

} // namespace

std::filesystem::path RuntimeFolderPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / "Tundo";
    return "/tmp/Tundo-" + std::to_string(::geteuid());
}

bool OpenPrivateFolder(const std::filesystem::path& path, UniqueFd& out, WiderAccess wider)
{
    // A folder that already exists is no failure here; it must pass the same checks below as a new
    // one.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // O_NOFOLLOW refuses a symbolic link in the last component, which is
    // where another user could plant one in /tmp.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return Refuse(errno == ELOOP ? ENOTDIR : errno);
    // The checks look at the open descriptor rather than the path, so replacing the folder
    // meanwhile cannot make them judge a different one.
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return Refuse(ENOTDIR);
    if (st.st_uid != ::geteuid())
        return Refuse(EPERM);
    // Mode 0750 leaves 050 under this mask and is refused or narrowed; 0700 leaves 0 and passes.
    if ((st.st_mode & 077) != 0 && (wider == WiderAccess::Refuse || ::fchmod(fd.Get(), 0700) != 0))
        return Refuse(EPERM);
    out = std::move(fd);
    return true;
}

bool OpenRuntimeFolder(int& fd, std::filesystem::path& path)
{
    std::lock_guard lock(openFolderMutex);
    if (!openFolder) {
        std::filesystem::path where = RuntimeFolderPath();
        UniqueFd opened;
        if (!OpenPrivateFolder(where, opened))
            return false;
        openFolder.emplace(OpenFolder{where, std::move(opened)});
    }
    fd = openFolder->fd.Get();
    path = openFolder->path;
    return true;
}

bool IsValidObjectName(const std::string& name)
{
    // Refusing a leading dot excludes "." and "..", and the loop admits no slash, so a name stays
    // a single path component.
    if (name.empty() || name.size() > 100 || name[0] == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '{' || c == '}';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace platform
