/*
 * Queues PCM bytes as one contiguous run: available_ bytes starting at data_ + offset_, where
 * data_ points into storage_ or into a borrowed block. Take advances the offset without moving
 * bytes, and Append calls Compact to bring what is left to the front before adding more.
 */
#include "foundation/audio/PcmFifo.h"

#include <algorithm>
#include <cstring>

bool PcmFifo::GrowStorage(uint64_t bytes, XBuffer::Keep keep)
{
    if (bytes > UINT32_MAX || !storage_.Resize(bytes, keep, XBuffer::Zero::No, bytes / 10)) {
        Lose();
        return false;
    }
    return true;
}

void PcmFifo::Lose()
{
    // Read again from storage_, so that data_ no longer points at a borrowed block.
    data_ = storage_.GetData();
    available_ = 0;
    offset_ = 0;
    borrowed_ = false;
}

void PcmFifo::Append(PcmBuffer& buffer, PcmBuffer::Borrow allowBorrow)
{
    if (buffer.format->wBitsPerSample != 0)
        format_ = buffer.format;
    // A buffer without memory counts as empty, whatever its length says.
    const uint32_t incoming = buffer.GetData() ? buffer.GetLength() : 0;
    if (available_ == 0) {
        offset_ = 0;
        if (allowBorrow == PcmBuffer::Borrow::Yes) {
            data_ = buffer.GetData();
            available_ = incoming;
            borrowed_ = true;
            return;
        }
        if (!GrowStorage(incoming, XBuffer::Keep::No))
            return;
        if (incoming)
            std::memcpy(storage_.GetData(), buffer.GetData(), incoming);
        data_ = storage_.GetData();
        available_ = incoming;
        borrowed_ = false;
        return;
    }
    // Leaves the queue at offset 0 of its own storage, so new bytes go at available_. With 100
    // bytes queued and 60 taken, 40 move to the front and 50 more make 90. If Compact cannot grow
    // storage it empties the queue, which the next test catches.
    Compact(incoming);
    if (incoming == 0 || available_ == 0)
        return;
    const uint64_t total = static_cast<uint64_t>(available_) + incoming;
    if (total > UINT32_MAX)
        return;
    if (storage_.GetSize() < total && !GrowStorage(total, XBuffer::Keep::Yes))
        return;
    std::memcpy(storage_.GetData() + available_, buffer.GetData(), incoming);
    // Growing may have moved the storage.
    data_ = storage_.GetData();
    available_ = static_cast<uint32_t>(total);
}

PcmBuffer& PcmFifo::Take(int64_t bytes)
{
    const uint32_t count =
        bytes < 0 ? available_ : static_cast<uint32_t>(std::min<int64_t>(bytes, available_));
    view_.format = format_;
    // Uses the offset before it advances below.
    view_.data_ = data_ ? data_ + offset_ : nullptr;
    view_.capacity_ = count;
    view_.length_ = count;
    view_.borrowed_ = view_.data_ != nullptr;
    offset_ += count;
    available_ -= count;
    return view_;
}

void PcmFifo::Compact(uint32_t reserve)
{
    if (available_ == 0) {
        // Nothing queued: forget any borrowed memory all the same.
        Lose();
        return;
    }
    if (borrowed_) {
        const uint8_t* queued = data_ + offset_;
        const uint64_t needed = static_cast<uint64_t>(reserve) + available_;
        // The queued bytes lie in the borrowed block, so the old storage contents need not be
        // kept.
        if (storage_.GetSize() < needed && !GrowStorage(needed, XBuffer::Keep::No))
            return;
        std::memcpy(storage_.GetData(), queued, available_);
        borrowed_ = false;
    } else if (offset_ != 0) {
        // The ranges overlap when offset_ is smaller than available_, hence memmove.
        std::memmove(storage_.GetData(), data_ + offset_, available_);
    }
    data_ = storage_.GetData();
    offset_ = 0;
}
