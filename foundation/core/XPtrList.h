#pragma once

#include <cstdint>

// A growable array of untyped pointers with room for 16 entries inside the
// object, so that small lists cost no allocation. The list never owns what
// its entries point to. Not safe for concurrent use.
class XPtrList {
public:
    // Answers whether a sorts before b.
    using LessFunction = bool (*)(void* a, void* b, void* userData);

    static constexpr int64_t kInlineEntries = 16;
    static constexpr int64_t kFirstGrowStep = 32;
    static constexpr int64_t kMaxGrowStep = 500000;

    XPtrList() noexcept;
    XPtrList(const XPtrList&) = delete;
    XPtrList& operator=(const XPtrList&) = delete;
    ~XPtrList();

    // Frees a heap array and returns to the inline entries; entries are not deleted.
    void Reset() noexcept;

    int64_t GetCount() const { return count_; }
    int64_t GetCapacity() const { return capacity_; }
    int64_t GetGrowStep() const { return growStep_; }
    // The entry at a 0-based index; the index must lie within 0..count-1.
    void* At(int64_t index) const;
    void Set(int64_t index, void* pointer);

    void Add(void* pointer);
    // Grows the capacity by the grow step (the entries move to a heap array),
    // then doubles the step up to its ceiling. Throws std::bad_alloc.
    void Grow();
    // A negative index or one at or beyond the count appends.
    void InsertAt(int64_t index, void* pointer);
    // An index outside 0..count-1 does nothing.
    void RemoveAt(int64_t index);
    // Drops null entries, keeping the order of the others; returns how many went.
    int64_t RemoveNulls();
    bool Contains(const void* pointer) const;
    // In-place quicksort of the entries first..last (-1: the first or the last
    // entry) with a caller's comparison. Not stable.
    void Sort(LessFunction less, void* userData, int64_t first = -1, int64_t last = -1);

private:
    void SortRange(LessFunction less, void* userData, int64_t first, int64_t last);

    void** items_;
    int64_t count_ = 0;
    int64_t capacity_ = kInlineEntries;
    int64_t growStep_ = kFirstGrowStep;
    void* inline_[kInlineEntries] = {};
};
