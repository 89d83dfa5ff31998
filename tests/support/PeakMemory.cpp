#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer allocator's interface (GCC installs no header for it).
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
    void (*freeHook)(const volatile void*));
}
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)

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
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    EXPECT_TRUE(installed) << "the allocator hooks could not be installed";
    current = 0;
    peak = 0;
    counting = true;
    work();
    counting = false;
    return peak.load();
#else
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "no pipe";
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // Writing 5 to clear_refs starts the peak afresh from the resident set.
        if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", refs);
            std::fclose(refs);
        }
        const int64_t before = StatusBytes("VmRSS:");
        work();
        const int64_t rise = StatusBytes("VmHWM:") - before;
        (void)!::write(pipeFds[1], &rise, sizeof rise);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    int64_t rise = -1;
    if (::read(pipeFds[0], &rise, sizeof rise) != static_cast<ssize_t>(sizeof rise))
        rise = -1;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_GE(rise, 0) << "the measuring child gave no figure";
    return rise;
#endif
}
