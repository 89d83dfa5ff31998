#include "platform/RuntimeFolder.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

[[noreturn]] void Fail(int err, const std::filesystem::path& path, const char* what)
{
    throw std::system_error(err, std::generic_category(), "runtime folder " + path.string() + ": " + what);
}

struct OpenFolder {
    std::filesystem::path path;
    UniqueFd fd;
};

std::mutex openFolderMutex;
std::optional<OpenFolder> openFolder;

const OpenFolder& TheRuntimeFolder()
{
    std::lock_guard lock(openFolderMutex);
    if (!openFolder) {
        std::filesystem::path path = RuntimeFolderPath();
        UniqueFd fd = OpenPrivateFolder(path);
        openFolder.emplace(OpenFolder{path, std::move(fd)});
    }
    return *openFolder;
}

} // namespace

std::filesystem::path RuntimeFolderPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / "Tundo";
    return "/tmp/Tundo-" + std::to_string(::geteuid());
}

UniqueFd OpenPrivateFolder(const std::filesystem::path& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        Fail(errno, path, "cannot be created");
    // O_NOFOLLOW refuses a symbolic link in the last component, which is
    // where another user could plant one in /tmp.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        Fail(errno, path, errno == ELOOP || errno == ENOTDIR ? "is not a folder" : "cannot be opened");
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        Fail(errno, path, "cannot be examined");
    if (!S_ISDIR(st.st_mode))
        Fail(ENOTDIR, path, "is not a folder");
    if (st.st_uid != ::geteuid())
        Fail(EPERM, path, "belongs to another user");
    if ((st.st_mode & 077) != 0)
        Fail(EPERM, path, "is open to other users (mode must be 0700)");
    return fd;
}

const std::filesystem::path& RuntimeFolder()
{
    return TheRuntimeFolder().path;
}

int RuntimeFolderFd()
{
    return TheRuntimeFolder().fd.Get();
}

bool IsValidObjectName(const std::string& name)
{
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
