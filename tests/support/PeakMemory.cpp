#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TUNDO_SANITIZER_ALLOCATOR 1
#endif

#if defined(TUNDO_SANITIZER_ALLOCATOR)
// The sanitizer allocator's interface (GCC installs no header for it).
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
    void (*freeHook)(const volatile void*));
}
#endif

namespace {

#if defined(TUNDO_SANITIZER_ALLOCATOR)

std::atomic<bool> counting{false};
std::atomic<int64_t> current{0};
std::atomic<int64_t> peak{0};

void OnMalloc(const volatile void*, size_t size)
{
    if (!counting.load(std::memory_order_relaxed))
        return;
    const int64_t now = current.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

void OnFree(const volatile void* pointer)
{
    // The hook runs before the block is released, so its size is still known.
    if (!counting.load(std::memory_order_relaxed) || pointer == nullptr)
        return;
    if (__sanitizer_get_ownership(pointer))
        current.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(pointer)), std::memory_order_relaxed);
}

#else

// A "Vm...:" figure of /proc/self/status in bytes.
int64_t StatusBytes(const char* field)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    int64_t kilobytes = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, n) == 0)
            kilobytes = std::strtoll(line + n, nullptr, 10);
    }
    std::fclose(status);
    return kilobytes < 0 ? -1 : kilobytes * 1024;
}

#endif

} // namespace

int64_t PeakHeapBytesDuring(const std::function<void()>& work)
{
#if defined(TUNDO_SANITIZER_ALLOCATOR)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    EXPECT_TRUE(installed) << "the allocator hooks could not be installed";
    current = 0;
    peak = 0;
    counting = true;
    work();
    counting = false;
    return peak.load();
#else
    // In this process, so that what work leaves behind (its results, the
    // test's expectations on them) stays. Writing 5 to clear_refs starts the
    // peak resident set afresh from the current one.
    bool restarted = false;
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        const bool written = std::fputs("5", refs) >= 0;
        restarted = std::fclose(refs) == 0 && written;
    }
    EXPECT_TRUE(restarted) << "the peak resident set could not be restarted";
    const int64_t before = StatusBytes("VmRSS:");
    work();
    const int64_t after = StatusBytes("VmHWM:");
    EXPECT_TRUE(before >= 0 && after >= 0) << "/proc/self/status gave no figure";
    return after - before;
#endif
}
