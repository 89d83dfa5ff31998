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

int SyncFile(int fd)
{
    while (fsync(fd) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

int SyncParentFolder(const std::string& path)
{
    UniqueFd folder(open(ParentFolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return errno;
    return SyncFile(folder.Get());
}

int WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int ReplaceFileContents(const std::string& target, std::string_view bytes, mode_t mode)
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
            return errno;
        }
        int err = WriteAll(fd.Get(), bytes);
        if (err == 0)
            err = fchmod(fd.Get(), mode) == 0 ? 0 : errno; // not narrowed by the umask
        if (err == 0)
            err = SyncFile(fd.Get());
        if (err == 0)
            err = SyncParentFolder(target);
        if (err == 0 && rename(temp.c_str(), target.c_str()) != 0)
            err = errno;
        if (err != 0) {
            unlink(temp.c_str());
            return err;
        }
        SyncParentFolder(target);
        return 0;
    }
    return EEXIST;
}

} // namespace platform
