#include "platform/HeapRetention.h"

#include <algorithm>

#include <malloc.h>

namespace platform {

void RetainHeapMemory(size_t bytes)
{
    // glibc refuses a mapping threshold above 32 MiB on 64-bit systems.
    const int limit = static_cast<int>(std::min<size_t>(bytes, 32 * 1024 * 1024));
    (void)mallopt(M_MMAP_THRESHOLD, limit);
    (void)mallopt(M_TRIM_THRESHOLD, limit);
}

void BoundHeapRetention(size_t mappedBytes, size_t keptTopBytes)
{
    const auto limited = [](size_t bytes) { return static_cast<int>(std::min<size_t>(bytes, 32 * 1024 * 1024)); };
    (void)mallopt(M_MMAP_THRESHOLD, limited(mappedBytes));
    (void)mallopt(M_TRIM_THRESHOLD, limited(mappedBytes));
    (void)mallopt(M_TOP_PAD, limited(keptTopBytes));
}

void LimitHeapArenas(int count)
{
    (void)mallopt(M_ARENA_MAX, std::max(count, 1));
}

void ReleaseFreeHeapMemory()
{
    (void)malloc_trim(0);
}

} // namespace platform
