/*
 * Lowers the soft RLIMIT_DATA of the process, except in sanitizer builds, where it refuses with
 * ENOTSUP before any system call.
 */
#include "platform/MemoryLimit.h"

#include <algorithm>
#include <cerrno>

#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TUNDO_SANITIZER_SHADOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TUNDO_SANITIZER_SHADOW 1
#endif
#endif

namespace platform {

bool LimitDataMemory(uint64_t bytes)
{
#if defined(TUNDO_SANITIZER_SHADOW)
    (void)bytes;
    errno = ENOTSUP;
    return false;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_DATA, &limit) != 0)
        return false;
    const rlim_t wanted = static_cast<rlim_t>(bytes);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= wanted)
        return true;
    // A soft limit may not exceed the hard one: with a hard limit of 1 GiB, a wish for 2 GiB
    // becomes 1 GiB.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    return ::setrlimit(RLIMIT_DATA, &limit) == 0;
#endif
}

} // namespace platform
