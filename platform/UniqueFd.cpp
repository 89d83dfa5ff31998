#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

void UniqueFd::Reset(int fd)
{
    int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd)
        ::close(old);
}

UniqueFd DuplicateFd(int fd)
{
    if (fd < 0)
        return UniqueFd();
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

} // namespace platform
