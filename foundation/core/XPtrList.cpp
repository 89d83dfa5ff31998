/*
 * Stores untyped pointers in order, first in an array inside the object and, once that is full, in
 * a growing heap array. The list never deletes what its entries point to; that is left to its
 * users. Insertion and removal shift the entries behind the index, and sorting is an in-place
 * quicksort with a caller-supplied comparison.
 */
#include "foundation/core/XPtrList.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

XPtrList::XPtrList() noexcept : items_(inline_) {}

XPtrList::~XPtrList() { Reset(); }

void XPtrList::Reset() noexcept
{
    // The inline array is part of the object and must not reach delete[].
    if (items_ != inline_)
        delete[] items_;
    items_ = inline_;
    count_ = 0;
    capacity_ = kInlineEntries;
    growStep_ = kFirstGrowStep;
}

void* XPtrList::At(int64_t index) const
{
    assert(index >= 0 && index < count_ && "XPtrList index out of range");
    return items_[index];
}

void XPtrList::Set(int64_t index, void* pointer)
{
    assert(index >= 0 && index < count_ && "XPtrList index out of range");
    items_[index] = pointer;
}

void XPtrList::Add(void* pointer)
{
    if (count_ == capacity_)
        Grow();
    items_[count_++] = pointer;
}

void XPtrList::Grow()
{
    const int64_t newCapacity = capacity_ + growStep_;
    // Allocated before any member changes, so a throwing new leaves the list as it was.
    void** grown = new void*[static_cast<size_t>(newCapacity)];
    std::copy(items_, items_ + count_, grown);
    if (items_ != inline_)
        delete[] items_;
    items_ = grown;
    capacity_ = newCapacity;
    // The step doubles up to a limit, after which growth is linear.
    growStep_ = std::min(growStep_ * 2, kMaxGrowStep);
}

void XPtrList::InsertAt(int64_t index, void* pointer)
{
    // An index outside the list, negative ones included, appends instead.
    if (index < 0 || index >= count_) {
        Add(pointer);
        return;
    }
    // Must come before the shift, which writes one entry past the current end.
    if (count_ == capacity_)
        Grow();
    std::memmove(items_ + index + 1, items_ + index, static_cast<size_t>(count_ - index) * sizeof(void*));
    items_[index] = pointer;
    ++count_;
}

void XPtrList::RemoveAt(int64_t index)
{
    if (index < 0 || index >= count_)
        return;
    std::memmove(items_ + index, items_ + index + 1, static_cast<size_t>(count_ - index - 1) * sizeof(void*));
    --count_;
}

int64_t XPtrList::RemoveNulls()
{
    int64_t kept = 0;
    for (int64_t i = 0; i < count_; ++i) {
        // Compacts in place and keeps the order; kept never passes i, so no unread entry is
        // overwritten.
        if (items_[i])
            items_[kept++] = items_[i];
    }
    const int64_t removed = count_ - kept;
    count_ = kept;
    return removed;
}

bool XPtrList::Contains(const void* pointer) const
{
    return std::find(items_, items_ + count_, pointer) != items_ + count_;
}

void XPtrList::Sort(LessFunction less, void* userData, int64_t first, int64_t last)
{
    // -1 stands for the respective end of the list; other bounds outside it leave the order
    // unchanged.
    if (first == -1)
        first = 0;
    if (last == -1)
        last = count_ - 1;
    if (count_ == 0 || first < 0 || first >= last || last >= count_)
        return;
    SortRange(less, userData, first, last);
}

// Hoare partitioning around the middle entry; the lower part recurses and the
// upper part loops. Both scans are bounded by the range, so even a comparison
// that is not a strict order cannot run outside it.
void XPtrList::SortRange(LessFunction less, void* userData, int64_t first, int64_t last)
{
    while (first < last) {
        // Held by value, since the swaps may move the pivot's entry. With 3, 1, 2 the pivot is 1:
        // 3 and 1 swap, then the loop goes on with 3, 2.
        void* pivot = items_[(first + last) / 2];
        int64_t i = first;
        int64_t j = last;
        do {
            while (less(items_[i], pivot, userData) && i < last)
                ++i;
            while (less(pivot, items_[j], userData) && j > first)
                --j;
            if (j < i)
                break;
            std::swap(items_[i], items_[j]);
            // Stepping past the swapped pair guarantees progress even when both entries equal the
            // pivot.
            ++i;
            --j;
        } while (j >= i);
        if (first < j)
            SortRange(less, userData, first, j);
        first = i;
    }
}
