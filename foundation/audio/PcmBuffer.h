#pragma once

#include "foundation/audio/SampleLayout.h"
#include "foundation/audio/WaveFormat.h"
#include "foundation/core/XBuffer.h"

#include <cstdint>

// A block of interleaved PCM samples with its format, in memory the buffer
// owns (its storage) or in memory of another owner that it borrows. Borrowed
// memory is never freed or resized by the buffer and must outlive every use
// of it; the conversion stages may rewrite it in place, so only writable
// memory is lent. Capacity and length count bytes at GetData().
//
// Allocation failures show only in the boolean results; the buffer is then
// left without storage, capacity and length 0, its earlier content gone.
class PcmBuffer {
public:
    enum class Borrow : uint8_t { No, Yes };
    enum class Fill : uint8_t { No, Silence };
    enum class Keep : uint8_t { No, Yes };

    // The frames of silence that MakeSilence holds, and that the rate
    // converter appends at the end of a stream to flush its filters.
    static constexpr uint32_t kSilenceFrames = 16384;

    PcmBuffer() = default;
    // A copy of bytes bytes at data; an empty buffer when memory is short.
    PcmBuffer(const void* data, uint32_t bytes, const WaveFormat& format);
    PcmBuffer(const PcmBuffer&) = delete;
    PcmBuffer& operator=(const PcmBuffer&) = delete;
    PcmBuffer(PcmBuffer&& other) noexcept;
    PcmBuffer& operator=(PcmBuffer&& other) noexcept;
    ~PcmBuffer() = default;

    // Own storage for kSilenceFrames frames of format, all silent (byte 128
    // for 8-bit samples, 0 otherwise), length 0: the caller sets the length.
    static PcmBuffer MakeSilence(const WaveFormat& format);

    // Takes format and new content. With data and Borrow::Yes the memory is
    // borrowed as it is; with data and Borrow::No bytes bytes are copied into
    // storage; without data storage of bytes bytes is made ready (content
    // undefined). The length becomes bytes. False when memory is short.
    [[nodiscard]] bool Attach(void* data, uint32_t bytes, const WaveFormat& format, Borrow borrow);
    // Makes the buffer own bytes bytes of storage. With Keep::Yes the content
    // stays (borrowed content is copied in first) and so does the length, up
    // to the new capacity; otherwise the length becomes 0. Fill::Silence
    // fills the whole capacity with silence.
    [[nodiscard]] bool Resize(uint32_t bytes, Fill fill, Keep keep);
    // Takes format and owns storage for frames frames of it, length 0. False
    // also when that many frames do not fit a 32-bit byte count.
    [[nodiscard]] bool AllocateFrames(uint32_t frames, const WaveFormat& format);
    // Frees storage and empties the format.
    void Clear();
    // Becomes a view of other: its format, and the same sample memory, data,
    // capacity and length, borrowed (the view owns none of it). Used to carry
    // a result out of a stage; valid as long as other's memory is.
    void Copy(const PcmBuffer& other);

    uint8_t* GetData() { return data_; }
    const uint8_t* GetData() const { return data_; }
    uint32_t GetLength() const { return length_; }
    // The length is kept within the capacity.
    void SetLength(uint32_t bytes);
    uint32_t GetCapacity() const { return capacity_; }
    bool IsBorrowed() const { return borrowed_; }
    // Whole frames in the length (0 for a format without channels).
    uint32_t GetFrames() const;

    WaveFormat format;

private:
    friend class PcmFifo;
    void DropStorage();

    XBuffer storage_;
    uint8_t* data_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    bool borrowed_ = false;
};

// What a conversion loop needs of a buffer: where its samples are, how many
// channels a frame has, the layout of each sample and how many whole frames
// the length holds. It owns nothing.
struct PcmSampleView {
    explicit PcmSampleView(PcmBuffer& buffer);

    uint8_t* data;
    uint32_t channels;
    uint32_t frames;
    SampleLayout layout;
};
