#pragma once

#include <cstdint>
#include <vector>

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
    // grows from 1024 units by doubling. Throws std::bad_alloc, also when the
    // block would pass 2^32 units (8 GiB), beyond what an offset records.
    void Add(const char16_t* text);
    // Shrinks the block and the offsets to what is in use; with nothing in
    // use, Clear.
    void Compact();
    // Frees the block and forgets every text.
    void Clear();

    int64_t GetCount() const { return static_cast<int64_t>(offsets_.size()); }
    // Text i, 0-based.
    const char16_t* Get(int64_t index) const;
    int64_t GetCapacity() const { return capacity_; }
    int64_t GetUsed() const { return used_; }

private:
    void Reallocate(int64_t units);

    // Where each text begins in the block, in units: 4 bytes a text (a
    // library's titles and tag values are hundreds of thousands of them).
    std::vector<uint32_t> offsets_;
    char16_t* block_ = nullptr;
    int64_t capacity_ = 0;
    int64_t used_ = 0;
};
