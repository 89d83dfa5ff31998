/*
 * Calls getrandom until the buffer is full, since one call may deliver fewer bytes than asked; a
 * count of 0 succeeds at once.
 */
#include "platform/SecureRandom.h"

#include <cerrno>
#include <cstdint>

#include <sys/random.h>

namespace platform {

bool FillSecureRandom(void* bytes, size_t count)
{
    auto* out = static_cast<uint8_t*>(bytes);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::getrandom(out + got, count - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

} // namespace platform
