/*
 * Closes, duplicates, reads and writes raw descriptors. The transfer loops retry after EINTR and
 * stop at the first other failure, by which time part of the data may already have been moved.
 */
#include "platform/UniqueFd.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

void UniqueFd::Reset(int fd)
{
    int old = std::exchange(fd_, fd);
    // Resetting to the descriptor already held must not close it, as the object goes on owning it.
    if (old >= 0 && old != fd) {
        const int saved = errno;
        ::close(old);
        errno = saved;
    }
}

bool DuplicateFd(int fd, UniqueFd& out)
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    // The duplicate shares its file offset with fd, so reading through one moves the other.
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return false;
    out = std::move(copy);
    return true;
}

bool WriteAll(int fd, const void* bytes, size_t length)
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    const auto* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, std::string& bytes)
{
    char block[16384];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Zero bytes means end of file, the only successful way out.
        if (n == 0)
            return true;
        bytes.append(block, static_cast<size_t>(n));
    }
}

} // namespace platform
