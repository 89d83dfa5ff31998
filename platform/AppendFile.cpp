/*
 * Size and Truncate work on the open descriptor, not the path, so they follow a file that another
 * process has renamed, and they report EBADF when nothing is open.
 */
#include "platform/AppendFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool AppendFile::Open(const std::string& path)
{
    // O_NOCTTY keeps a terminal path from becoming the controlling terminal.
    fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600));
    return fd_.IsValid();
}

bool AppendFile::Size(int64_t& bytes) const
{
    struct stat info {};
    if (!fd_.IsValid()) {
        errno = EBADF;
        return false;
    }
    if (fstat(fd_.Get(), &info) != 0)
        return false;
    bytes = static_cast<int64_t>(info.st_size);
    return true;
}

bool AppendFile::Truncate()
{
    if (!fd_.IsValid()) {
        errno = EBADF;
        return false;
    }
    return ftruncate(fd_.Get(), 0) == 0;
}

} // namespace platform
