/*
 * Owns one malloc block and grows it only when a request exceeds its capacity. Resize and Assign
 * share that rule: a block that is large enough stays and just its size changes, otherwise a new
 * one takes its place. Both then clamp the two public positions, and Free returns the object to
 * its empty state, from which it can be used again.
 */
#include "foundation/core/XBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

// Emptying the source leaves the block with a single owner, so the other destructor frees null.
XBuffer::XBuffer(XBuffer&& other) noexcept
    : dataLength(std::exchange(other.dataLength, 0)), position(std::exchange(other.position, 0)),
      data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0))
{
}

XBuffer& XBuffer::operator=(XBuffer&& other) noexcept
{
    // Without this test a self-move would free the very block it is about to take.
    if (this != &other) {
        Free();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        dataLength = std::exchange(other.dataLength, 0);
        position = std::exchange(other.position, 0);
    }
    return *this;
}

XBuffer::~XBuffer() { Free(); }

void XBuffer::Free() noexcept
{
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    dataLength = 0;
    position = 0;
}

void XBuffer::ClampPositions() noexcept
{
    dataLength = std::min(dataLength, size_);
    position = std::min(position, size_);
}

bool XBuffer::Resize(uint64_t newSize, Keep keep, Zero zero, uint64_t extra)
{
    // Here extra is ignored: with capacity 100, Resize(40, ..., 8) gives size 40, while
    // Resize(120, ..., 8) allocates and gives 128.
    if (capacity_ != 0 && capacity_ >= newSize) {
        size_ = newSize;
    } else {
        const uint64_t total = newSize + extra;
        // malloc(0) may return null, which would look like a failed allocation.
        const uint64_t allocated = total == 0 ? 1 : total;
        auto* block = static_cast<uint8_t*>(std::malloc(allocated));
        if (block && keep == Keep::Yes && data_)
            std::memcpy(block, data_, std::min(size_, allocated));
        // Freed even when malloc failed, so the old content is lost then.
        std::free(data_);
        data_ = block;
        if (block) {
            size_ = total;
            capacity_ = allocated;
        } else {
            size_ = 0;
            capacity_ = 0;
        }
    }
    if (zero == Zero::Yes && data_)
        std::memset(data_, 0, size_);
    ClampPositions();
    return data_ != nullptr;
}

bool XBuffer::Assign(const void* source, uint64_t length, uint64_t extra)
{
    const uint64_t total = length + extra;
    uint8_t* old = nullptr;
    if (capacity_ != 0 && capacity_ >= total) {
        size_ = total;
    } else {
        // The old block is freed only after the copy, so a source inside it
        // stays readable.
        const uint64_t allocated = total == 0 ? 1 : total;
        old = data_;
        data_ = static_cast<uint8_t*>(std::malloc(allocated));
        size_ = data_ ? total : 0;
        capacity_ = data_ ? allocated : 0;
    }
    // Runs before the failure exit, so a failed allocation also sets both positions to 0.
    ClampPositions();
    if (!data_) {
        std::free(old);
        return false;
    }
    // The source may overlap the reused block, which memcpy does not allow.
    if (source && length)
        std::memmove(data_, source, length);
    std::free(old);
    dataLength = length;
    return true;
}
