#include "platform/DurableFile.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

std::string ParentFolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool SyncFile(int fd)
{
    while (fsync(fd) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool SyncParentFolder(const std::string& path)
{
    UniqueFd folder(open(ParentFolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && SyncFile(folder.Get());
}

bool ReplaceFileContents(const std::string& target, std::string_view bytes, mode_t mode)
{
    static std::atomic<unsigned> counter {0};
    // A name left by a crashed writer is skipped; a hundred names in a row
    // taken means something else is wrong.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = target + ".p" + std::to_string(getpid()) + "." + std::to_string(++counter) + ".tmp";
        UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const bool replaced = WriteAll(fd.Get(), bytes.data(), bytes.size())
            && fchmod(fd.Get(), mode) == 0 // not narrowed by the umask
            && SyncFile(fd.Get()) && SyncParentFolder(target) && rename(temp.c_str(), target.c_str()) == 0;
        const int saved = errno;
        if (!replaced)
            unlink(temp.c_str());
        else
            (void)SyncParentFolder(target);
        errno = saved;
        return replaced;
    }
    errno = EEXIST;
    return false;
}

} // namespace platform
