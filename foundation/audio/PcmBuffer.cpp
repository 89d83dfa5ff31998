/*
 * Manages a block of PCM samples that is either owned in storage_ or borrowed from elsewhere.
 * data_, capacity_, length_ and borrowed_ describe the current block and must change together;
 * other methods read samples through data_, not storage_. Attach and Copy can point the buffer at
 * foreign memory, while Resize brings it back to its own.
 */
#include "foundation/audio/PcmBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {

uint8_t SilenceByte(const WaveFormat& format) { return format->wBitsPerSample == 8 ? 128 : 0; }

// Storage sizes can exceed what the 32-bit fields hold: 5000000000 becomes 4294967295 instead of
// wrapping to a small number.
uint32_t ClampTo32(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)); }

} // namespace

PcmBuffer::PcmBuffer(const void* data, uint32_t bytes, const WaveFormat& format)
{
    // The const_cast is sound because Borrow::No only reads from data. Null data still gives a
    // buffer of length bytes, with undefined content.
    if (!Attach(const_cast<void*>(data), bytes, format, Borrow::No))
        DropStorage();
}

// data_ is taken over as it is, which relies on the moved storage keeping its block at the same
// address. The source is zeroed so that it no longer points at memory it gave away.
PcmBuffer::PcmBuffer(PcmBuffer&& other) noexcept
    : format(std::move(other.format)), storage_(std::move(other.storage_)), data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)), length_(std::exchange(other.length_, 0)),
      borrowed_(std::exchange(other.borrowed_, false))
{
}

PcmBuffer& PcmBuffer::operator=(PcmBuffer&& other) noexcept
{
    // Without this test a self-move would null the buffer's own pointer and sizes.
    if (this != &other) {
        format = std::move(other.format);
        storage_ = std::move(other.storage_);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        length_ = std::exchange(other.length_, 0);
        borrowed_ = std::exchange(other.borrowed_, false);
    }
    return *this;
}

PcmBuffer PcmBuffer::MakeSilence(const WaveFormat& format)
{
    PcmBuffer silence;
    silence.format = format;
    // Multiplied in 64 bits so that an overflow is seen before narrowing. A 4-byte frame gives 4 *
    // 16384 = 65536 bytes.
    const uint64_t bytes = static_cast<uint64_t>(format.FrameBytes()) * kSilenceFrames;
    if (bytes > UINT32_MAX || !silence.Resize(static_cast<uint32_t>(bytes), Fill::Silence, Keep::No))
        silence.DropStorage();
    return silence;
}

// Leaves format alone, so a buffer after a failed allocation still carries the format last given
// to it; Clear empties that as well.
void PcmBuffer::DropStorage()
{
    storage_ = XBuffer();
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    borrowed_ = false;
}

bool PcmBuffer::Attach(void* data, uint32_t bytes, const WaveFormat& newFormat, Borrow borrow)
{
    format = newFormat;
    capacity_ = 0;
    length_ = 0;
    borrowed_ = false;
    // Borrowing leaves storage_ untouched and unused; a later Resize can take it up again. Without
    // data the borrow argument has no effect.
    if (data && borrow == Borrow::Yes) {
        data_ = static_cast<uint8_t*>(data);
        capacity_ = bytes;
        borrowed_ = true;
    } else if (data) {
        // Assign copies before it frees an old block, so data may lie in our
        // own storage.
        if (!storage_.Assign(data, bytes)) {
            DropStorage();
            return false;
        }
        data_ = storage_.GetData();
        capacity_ = ClampTo32(storage_.GetSize());
    } else {
        if (!storage_.Resize(bytes, XBuffer::Keep::No, XBuffer::Zero::No)) {
            DropStorage();
            return false;
        }
        data_ = storage_.GetData();
        capacity_ = ClampTo32(storage_.GetSize());
    }
    length_ = bytes;
    return true;
}

bool PcmBuffer::Resize(uint32_t bytes, Fill fill, Keep keep)
{
    // storage_ does not hold borrowed samples, so they are copied in before the resize; otherwise
    // Keep::Yes would preserve whatever the storage held earlier.
    if (borrowed_ && keep == Keep::Yes && length_ != 0) {
        if (!storage_.Assign(data_, length_)) {
            DropStorage();
            return false;
        }
    }
    if (!storage_.Resize(bytes, keep == Keep::Yes ? XBuffer::Keep::Yes : XBuffer::Keep::No, XBuffer::Zero::No)) {
        DropStorage();
        return false;
    }
    data_ = storage_.GetData();
    capacity_ = ClampTo32(storage_.GetSize());
    borrowed_ = false;
    // Shrinking from 1000 bytes of content to a capacity of 600 gives length 600; growing from 600
    // to 1000 leaves it at 600.
    length_ = keep == Keep::Yes ? std::min(length_, capacity_) : 0;
    // The fill byte depends on the sample width, so format must be set before this call, as
    // MakeSilence does.
    if (fill == Fill::Silence)
        std::memset(data_, SilenceByte(format), capacity_);
    return true;
}

bool PcmBuffer::AllocateFrames(uint32_t frames, const WaveFormat& newFormat)
{
    format = newFormat;
    const uint64_t bytes = static_cast<uint64_t>(format.FrameBytes()) * frames;
    // With 4-byte frames, 1073741823 frames make 4294967292 bytes and fit; one frame more makes
    // 4294967296 and is refused.
    if (bytes > UINT32_MAX) {
        DropStorage();
        return false;
    }
    return Resize(static_cast<uint32_t>(bytes), Fill::No, Keep::No);
}

void PcmBuffer::Clear()
{
    DropStorage();
    format = WaveFormat();
}

void PcmBuffer::Copy(const PcmBuffer& other)
{
    // A self-copy would mark the buffer's own storage as borrowed.
    if (&other == this)
        return;
    format = other.format;
    data_ = other.data_;
    capacity_ = other.capacity_;
    length_ = other.length_;
    borrowed_ = data_ != nullptr;
}

void PcmBuffer::SetLength(uint32_t bytes) { length_ = std::min(bytes, capacity_); }

uint32_t PcmBuffer::GetFrames() const
{
    // Guards the division for an empty format. A partial frame at the end is not counted: 4098
    // bytes of 4-byte frames give 1024.
    const uint32_t frameBytes = format.FrameBytes();
    return frameBytes == 0 ? 0 : length_ / frameBytes;
}

// Takes a snapshot: a later Resize, Attach or SetLength on the buffer does not reach the view, so
// it has to be built again afterwards.
PcmSampleView::PcmSampleView(PcmBuffer& buffer)
    : data(buffer.GetData()), channels(buffer.format->nChannels), frames(buffer.GetFrames()),
      layout(LayoutOf(buffer.format))
{
}
