#pragma once

#include <cstddef>
#include <new>

namespace platform {

// Blocks of at least kOwnPagesBytes get anonymous pages of their own, which go
// back to the system the moment they are freed. glibc's heap keeps large
// freed blocks in the arena of the thread that freed them once its mmap
// threshold has risen (it rises with every freed mapping), so threads that
// each decode a large picture now and then would keep tens of MB apiece.
// Smaller blocks, and every block under AddressSanitizer (which checks only
// its own heap), come from operator new.
inline constexpr size_t kOwnPagesBytes = size_t{1} << 20;

// A block of bytes, on pages of its own when it is large enough; throws
// std::bad_alloc when it cannot be had.
void* AllocateBlock(size_t bytes);
// Frees a block of AllocateBlock with the same byte count.
void FreeBlock(void* block, size_t bytes) noexcept;

// An allocator for containers of large buffers (the pixels of an image).
template <typename T>
struct PageAllocator {
    using value_type = T;

    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t count)
    {
        if (count > static_cast<size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(AllocateBlock(count * sizeof(T)));
    }
    void deallocate(T* block, size_t count) noexcept { FreeBlock(block, count * sizeof(T)); }

    template <typename U>
    bool operator==(const PageAllocator<U>&) const noexcept
    {
        return true;
    }
};

} // namespace platform
