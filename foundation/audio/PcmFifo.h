#pragma once

#include "foundation/audio/PcmBuffer.h"
#include "foundation/audio/WaveFormat.h"
#include "foundation/core/XBuffer.h"

#include <cstdint>

// A byte queue of PCM frames of one format. Appending to an empty queue may
// borrow the appended block's memory instead of copying it; the queue then
// refers to that memory until the next Append or Compact, so a caller that
// lets it borrow compacts it before that memory goes away.
//
// When storage cannot grow, Append stops without appending; the queued bytes
// may be lost then, but the count always has memory behind it.
class PcmFifo {
public:
    PcmFifo() = default;
    PcmFifo(const PcmFifo&) = delete;
    PcmFifo& operator=(const PcmFifo&) = delete;

    // Queues buffer's length bytes; the buffer's format (when it has a bit
    // count) becomes the queue's. allowBorrow lets an empty queue borrow the
    // buffer's memory.
    void Append(PcmBuffer& buffer, PcmBuffer::Borrow allowBorrow);
    // Hands out up to bytes bytes from the front (a negative count: all), as
    // a view that borrows the queue memory and stays valid until the next
    // Append or Compact. An empty queue gives a view of length 0.
    PcmBuffer& Take(int64_t bytes);
    // Moves the queued bytes to the start of the queue's own storage, with
    // room for reserve more; afterwards nothing refers to borrowed memory.
    void Compact(uint32_t reserve);

    uint32_t GetAvailable() const { return available_; }
    const WaveFormat& GetFormat() const { return format_; }

private:
    // Grows storage to bytes bytes (plus a tenth as slack), keeping the
    // first keep bytes; on failure the queue is emptied.
    bool GrowStorage(uint64_t bytes, XBuffer::Keep keep);
    void Lose();

    WaveFormat format_;
    XBuffer storage_;
    uint8_t* data_ = nullptr;
    PcmBuffer view_;
    uint32_t available_ = 0;
    uint32_t offset_ = 0;
    bool borrowed_ = false;
};
