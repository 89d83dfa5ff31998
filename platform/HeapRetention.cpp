#include "platform/HeapRetention.h"

#include <algorithm>

#include <malloc.h>

namespace platform {
namespace {

// A threshold for mallopt: glibc refuses a mapping threshold above 32 MiB on
// 64-bit systems.
int ThresholdBytes(size_t bytes)
{
    return static_cast<int>(std::min<size_t>(bytes, 32 * 1024 * 1024));
}

} // namespace

void RetainHeapMemory(size_t bytes)
{
    (void)mallopt(M_MMAP_THRESHOLD, ThresholdBytes(bytes));
    (void)mallopt(M_TRIM_THRESHOLD, ThresholdBytes(bytes));
}

void BoundHeapRetention(size_t mappedBytes, size_t keptTopBytes)
{
    RetainHeapMemory(mappedBytes);
    (void)mallopt(M_TOP_PAD, ThresholdBytes(keptTopBytes));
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
