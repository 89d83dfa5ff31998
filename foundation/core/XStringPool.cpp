/*
 * Packs texts end to end in one realloc'd block and finds them again by offset, because the block
 * may move whenever it grows or shrinks.
 */
#include "foundation/core/XStringPool.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string_view>

XStringPool::~XStringPool() { Clear(); }

void XStringPool::Reallocate(int64_t units)
{
    // On failure realloc leaves the old block alone, so the members change only after the test.
    // Units must be above 0, which is why Compact sends an empty pool to Clear.
    void* grown = std::realloc(block_, static_cast<size_t>(units) * sizeof(char16_t));
    if (!grown)
        throw std::bad_alloc();
    block_ = static_cast<char16_t*>(grown);
    capacity_ = units;
}

void XStringPool::Add(const char16_t* text)
{
    const std::u16string_view view = text ? std::u16string_view(text) : std::u16string_view();
    const int64_t needed = used_ + static_cast<int64_t>(view.size()) + 1;
    if (used_ > static_cast<int64_t>(UINT32_MAX))
        throw std::bad_alloc();
    if (needed > capacity_) {
        int64_t grown = std::max(capacity_, kFirstCapacity);
        // With 1000 units used, a text of 30 needs 1031, so 1024 doubles to 2048.
        while (grown < needed)
            grown *= 2;
        Reallocate(grown);
    }
    // The offset is recorded before the text is placed, so a failed growth of
    // the offset list leaves the pool as it was.
    offsets_.push_back(static_cast<uint32_t>(used_));
    std::copy(view.begin(), view.end(), block_ + used_);
    block_[needed - 1] = 0;
    used_ = needed;
}

void XStringPool::Compact()
{
    if (used_ == 0) {
        Clear();
        return;
    }
    if (used_ != capacity_)
        Reallocate(used_);
    offsets_.shrink_to_fit();
}

void XStringPool::Clear()
{
    std::free(block_);
    block_ = nullptr;
    capacity_ = 0;
    used_ = 0;
    // The swap frees the vector's memory, which clear() would keep.
    std::vector<uint32_t>().swap(offsets_);
}

const char16_t* XStringPool::Get(int64_t index) const
{
    // The index is not checked and must lie within 0..GetCount() - 1.
    return block_ + offsets_[static_cast<size_t>(index)];
}
