/*
 * Serves blocks from the heap or from mmap by size alone; freeing repeats that test, so no block
 * carries a record of its origin.
 */
#include "platform/PageAllocator.h"

#include <sys/mman.h>

#include <cstdlib>

namespace platform {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapOnly = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapOnly = true;
#else
constexpr bool kHeapOnly = false;
#endif
#else
constexpr bool kHeapOnly = false;
#endif

bool OnOwnPages(size_t bytes)
{
    // Without AddressSanitizer, 1048575 bytes stay on the heap and 1048576 get a mapping.
    return !kHeapOnly && bytes >= kOwnPagesBytes;
}

} // namespace

void* AllocateBlock(size_t bytes)
{
    if (!OnOwnPages(bytes))
        return ::operator new(bytes);
    // Anonymous pages are only backed once touched.
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    return block;
}

void FreeBlock(void* block, size_t bytes) noexcept
{
    if (!block)
        return;
    // A count other than the allocated one could send a heap block to munmap.
    if (!OnOwnPages(bytes)) {
        ::operator delete(block);
        return;
    }
    (void)munmap(block, bytes);
}

} // namespace platform
