#include "platform/UniqueFd.h"

#include <unistd.h>

namespace platform {

void UniqueFd::Reset(int fd)
{
    int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd)
        ::close(old);
}

} // namespace platform
