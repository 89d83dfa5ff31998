#pragma once

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStr.h"

#include <bit>
#include <cstddef>
#include <cstdint>

// The audio format records of WAV files and of the codec plug-in interface,
// laid out byte for byte as the Windows structures of the same names: packed,
// every multi-byte field little-endian (the host's order, checked below).
static_assert(std::endian::native == std::endian::little, "the format records are read in host order");

#pragma pack(push, 1)
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize; // bytes that follow these 18
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        uint16_t wValidBitsPerSample;
        uint16_t wSamplesPerBlock;
        uint16_t wReserved;
    } Samples;
    uint32_t dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)

static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data1) == 0 && offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 &&
              offsetof(GUID, Data4) == 8);
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, wFormatTag) == 0 && offsetof(WAVEFORMATEX, nChannels) == 2 &&
              offsetof(WAVEFORMATEX, nSamplesPerSec) == 4 && offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8 &&
              offsetof(WAVEFORMATEX, nBlockAlign) == 12 && offsetof(WAVEFORMATEX, wBitsPerSample) == 14 &&
              offsetof(WAVEFORMATEX, cbSize) == 16);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Format) == 0 && offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18 &&
              offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20 && offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

inline constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Sub-formats of an extensible format: the plain format tag in the first
// field of the common audio GUID base {0000xxxx-0000-0010-8000-00AA00389B71}.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ADPCM = {0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ALAW = {0x00000006, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MULAW = {0x00000007, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MPEG = {0x00000050, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// One audio format, held as one contiguous record of 18 + cbSize bytes: a
// plain WAVEFORMATEX inline, or a copy on the heap when the format carries
// extra bytes (the extensible part, codec data).
//
// After Set, a PCM or float format (by its effective tag, FormatTag) has
// nBlockAlign = wBitsPerSample x nChannels / 8 and nAvgBytesPerSec =
// nBlockAlign x nSamplesPerSec, and a zero nBlockAlign or nAvgBytesPerSec of
// any format is stored as 1, so an empty holder reads as all zero except
// those two, which read 1.
class WaveFormat {
public:
    WaveFormat();
    explicit WaveFormat(const WAVEFORMATEX* source, size_t available = SIZE_MAX);
    WaveFormat(const WaveFormat& other);
    WaveFormat& operator=(const WaveFormat& other);
    WaveFormat(WaveFormat&& other) noexcept;
    WaveFormat& operator=(WaveFormat&& other) noexcept;
    ~WaveFormat() = default;

    // Takes a copy of the record at source: its 18 bytes and, when cbSize is
    // not 0, the cbSize bytes that follow, but never more than available
    // bytes in all (a larger cbSize is lowered to what is there). A null
    // source empties the holder; the held record itself is left as it is.
    // Then the invariant above is established.
    void Set(const WAVEFORMATEX* source, size_t available = SIZE_MAX);
    void Set(const WaveFormat& other);

    const WAVEFORMATEX* Get() const;
    WAVEFORMATEX* Get();
    const WAVEFORMATEX* operator->() const { return Get(); }
    WAVEFORMATEX* operator->() { return Get(); }
    // The whole record, 18 + cbSize bytes.
    size_t GetSize() const;

    // WAVE_FORMAT_EXTENSIBLE with cbSize of at least 22.
    bool IsExtensible() const;
    // The extensible record, or null for a plain format.
    const WAVEFORMATEXTENSIBLE* GetExtensible() const;
    WAVEFORMATEXTENSIBLE* GetExtensible();

    // The effective tag: wFormatTag, or for an extensible format the tag of
    // its sub-format (PCM, IEEE float, A-law, mu-law, ADPCM, MPEG, compared in
    // that order), WAVE_FORMAT_EXTENSIBLE when the sub-format is none of them.
    uint16_t FormatTag() const;
    // Replaces an extensible format whose sub-format is known by the plain
    // format of that tag, keeping the extra bytes that follow the extensible
    // part. False, and nothing changes, for a plain format or an unknown
    // sub-format.
    bool ToPlain();
    // A new channel count; an extensible format that changes count loses its
    // channel mask. Block align and byte rate follow (without the zero guard).
    void SetChannels(uint16_t channels);
    // A new bit count; a PCM or float extensible format that changes count
    // takes it as its valid bits too. Block align and byte rate follow.
    void SetBits(uint16_t bits);
    // Makes the effective tag tag: the sub-format of an extensible format
    // (for the six known tags), wFormatTag of a plain one.
    void SetFormatTag(uint16_t tag);

    // Milliseconds to whole frames of bytes: (ms x nAvgBytesPerSec / 1000 /
    // nBlockAlign) x nBlockAlign, each division truncating toward zero. A zero
    // block align is first stored as 1.
    int64_t MsToBytes(int64_t ms);

    // "Format Tag: 1  Channels: 2  Bits per Sample: 16  ..." as the stream's
    // debug log writes it.
    XStr Describe() const;

    // wBitsPerSample / 8, but 1 below 8 bits.
    uint32_t BytesPerSample() const;
    // BytesPerSample x nChannels.
    uint32_t FrameBytes() const;

private:
    void Establish();

    WAVEFORMATEX inline_{};
    XBuffer heap_;
    bool onHeap_ = false;
};

bool operator==(const GUID& a, const GUID& b);
