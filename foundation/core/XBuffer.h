#pragma once

#include <cstdint>

// A heap byte block (plain malloc/free, no object construction) with the size
// in use, the capacity allocated, and two positions its users keep inside the
// block: the length of valid content and a read position. Every operation that
// changes the size lowers either position to the size when it is above it.
// Used for whole-file contents and tag blocks.
class XBuffer {
public:
    XBuffer() = default;
    XBuffer(const XBuffer&) = delete;
    XBuffer& operator=(const XBuffer&) = delete;
    XBuffer(XBuffer&& other) noexcept;
    XBuffer& operator=(XBuffer&& other) noexcept;
    ~XBuffer();

    enum class Keep : uint8_t { No, Yes };
    enum class Zero : uint8_t { No, Yes };

    // Makes size newSize. A block that is large enough is kept; otherwise a new
    // block of newSize + extra bytes (at least 1) replaces it, with the old
    // content copied when keep says so, and the size becomes newSize + extra.
    // With zero the first size bytes are cleared. Returns whether a block exists
    // afterwards; on allocation failure the buffer is left empty.
    [[nodiscard]] bool Resize(uint64_t newSize, Keep keep, Zero zero, uint64_t extra = 0);
    // Holds length + extra bytes and copies length bytes of source (when given)
    // to the front; dataLength becomes length. An existing block that is large
    // enough is reused, otherwise replaced without copying. Returns false when
    // the block could not be allocated (the buffer is empty then).
    [[nodiscard]] bool Assign(const void* source, uint64_t length, uint64_t extra = 0);

    uint8_t* GetData() { return data_; }
    const uint8_t* GetData() const { return data_; }
    uint64_t GetSize() const { return size_; }
    uint64_t GetCapacity() const { return capacity_; }

    // Length of the valid content and a read position; users keep both within
    // the size.
    uint64_t dataLength = 0;
    uint64_t position = 0;

private:
    void Free() noexcept;
    void ClampPositions() noexcept;

    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
};
