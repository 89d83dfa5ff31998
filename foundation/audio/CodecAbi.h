#pragma once

#include <cstddef>
#include <cstdint>

// Records that cross the boundary of the codec plug-ins and the tag-reader
// program's result file. Each is packed and laid out byte for byte as the
// other side reads it (little-endian, as on every platform we build for);
// the offsets are checked below so that a changed field cannot go unnoticed.

#pragma pack(push, 1)

// The audio format and properties of one file or stream (68 bytes). Bytes 0
// to 39 are a WAVEFORMATEXTENSIBLE: the plain WAVEFORMATEX part, then, when
// cbSize is 22, the extensible part.
struct AudioInfo {
    uint16_t formatTag;          // 1 PCM, 3 IEEE float, 0xFFFE extensible; 0 unknown
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;      // 0 for a lossy source, 1 for DSD
    uint16_t cbSize;
    uint16_t validBitsPerSample;
    uint32_t channelMask;
    uint8_t subFormat[16];
    uint32_t bitrate;            // bits per second
    int64_t lengthMs;            // the length in milliseconds
    uint64_t fileSize;           // the file's size in bytes
    uint8_t reserved[8];
};

#pragma pack(pop)

static_assert(sizeof(AudioInfo) == 68);
static_assert(offsetof(AudioInfo, formatTag) == 0);
static_assert(offsetof(AudioInfo, channels) == 2);
static_assert(offsetof(AudioInfo, samplesPerSec) == 4);
static_assert(offsetof(AudioInfo, avgBytesPerSec) == 8);
static_assert(offsetof(AudioInfo, blockAlign) == 12);
static_assert(offsetof(AudioInfo, bitsPerSample) == 14);
static_assert(offsetof(AudioInfo, cbSize) == 16);
static_assert(offsetof(AudioInfo, validBitsPerSample) == 18);
static_assert(offsetof(AudioInfo, channelMask) == 20);
static_assert(offsetof(AudioInfo, subFormat) == 24);
static_assert(offsetof(AudioInfo, bitrate) == 40);
static_assert(offsetof(AudioInfo, lengthMs) == 44);
static_assert(offsetof(AudioInfo, fileSize) == 52);
static_assert(offsetof(AudioInfo, reserved) == 60);
