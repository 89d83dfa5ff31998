#include "platform/AppendFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool AppendFile::Open(const std::string& path)
{
    fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600));
    return fd_.IsValid();
}

int64_t AppendFile::Size() const
{
    struct stat info {};
    if (!fd_.IsValid() || fstat(fd_.Get(), &info) != 0)
        return -1;
    return static_cast<int64_t>(info.st_size);
}

bool AppendFile::Truncate()
{
    return fd_.IsValid() && ftruncate(fd_.Get(), 0) == 0;
}

bool WriteAll(int fd, const void* bytes, size_t length)
{
    if (fd < 0)
        return false;
    const auto* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace platform
