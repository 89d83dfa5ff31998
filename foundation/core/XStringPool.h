#pragma once

#include "foundation/core/XPtrList.h"

#include <cstdint>

// Many short texts packed into one block of UTF-16 units, each followed by its
// terminator, so that large sort tables do not allocate per text. A text
// pointer stays valid only until the next Add or Compact, which may move the
// block. Not safe for concurrent use.
class XStringPool {
public:
    static constexpr int64_t kFirstCapacity = 1024;

    XStringPool() = default;
    XStringPool(const XStringPool&) = delete;
    XStringPool& operator=(const XStringPool&) = delete;
    ~XStringPool();

    // Appends the text (null counts as empty) and records its offset; the block
    // grows from 1024 units by doubling. Throws std::bad_alloc.
    void Add(const char16_t* text);
    // Shrinks the block to the units in use; with nothing in use, Clear.
    void Compact();
    // Frees the block and forgets every text.
    void Clear();

    int64_t GetCount() const { return offsets_.GetCount(); }
    // Text i, 0-based.
    const char16_t* Get(int64_t index) const;
    int64_t GetCapacity() const { return capacity_; }
    int64_t GetUsed() const { return used_; }

private:
    void Reallocate(int64_t units);

    XPtrList offsets_;
    char16_t* block_ = nullptr;
    int64_t capacity_ = 0;
    int64_t used_ = 0;
};
