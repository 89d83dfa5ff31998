#pragma once

#include "foundation/audio/WaveFormat.h"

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

// The rest of the plug-in interface. Texts are NUL-terminated UTF-16
// (char16_t); instances are opaque 64-bit handles, 0 for none. Pointers a
// plug-in hands back (texts, tag blocks, decoded or encoded bytes) stay the
// plug-in's and are valid until the next call on the same instance.

#pragma pack(push, 1)

// Where a plug-in may write debug lines: the pieces go to writeTrace (the
// debug log's indenting trace writer) with owner. An all-zero context writes
// nothing.
struct DebugLogContext {
    void (*writeTrace)(void* owner, const char16_t* text, int32_t endOfLine);
    void* owner;
};

// The question and answer record of Get and Set (56 bytes), zeroed by the
// caller before every call.
struct CodecProperty {
    int32_t index;          // entry number of a list property, from 0
    uint32_t dataLength;    // byte count of data
    uint8_t reserved1[16];
    const char16_t* text1;
    const char16_t* text2;
    uint8_t reserved2[8];
    const uint8_t* data;
};

// What Open is asked to open (128 bytes, zeroed by the caller). The plug-in
// fills audio and the two tag blocks (XTagList blocks in UTF-16LE).
struct DecoderOpenRequest {
    const char16_t* path; // file path, stream address or capture pseudo-path
    int32_t flags;        // kDecoderOpen* below
    AudioInfo audio;
    const uint8_t* tags;
    uint32_t tagsLength;
    const uint8_t* properties; // holds "Sample Count", the exact frame count
    uint32_t propertiesLength;
    uint8_t reserved[24];
};

// One block of audio (116 bytes, zeroed by the caller before every call): PCM
// out of a decoder, PCM into the encoder and the encoded bytes back.
struct DecodedBlock {
    const uint8_t* data;
    uint32_t length;             // byte count of data
    WAVEFORMATEXTENSIBLE format; // the plain part alone (cbSize 0) when not extensible
    uint8_t reserved1[36];
    int32_t last;                // non-zero: the final block
    uint8_t reserved2[24];
};

// The set-up of one encoding (60 bytes), kept by the caller for the whole
// conversion.
struct EncoderConversion {
    const char16_t* source;        // "-"
    const char16_t* destination;   // "[memory]"
    const char16_t* settings;      // command-line style options
    const WAVEFORMATEX* format;    // the 40-byte PCM input format
    uint8_t reserved[28];
};

#pragma pack(pop)

static_assert(sizeof(DebugLogContext) == 16);
static_assert(sizeof(CodecProperty) == 56);
static_assert(offsetof(CodecProperty, index) == 0);
static_assert(offsetof(CodecProperty, dataLength) == 4);
static_assert(offsetof(CodecProperty, reserved1) == 8);
static_assert(offsetof(CodecProperty, text1) == 24);
static_assert(offsetof(CodecProperty, text2) == 32);
static_assert(offsetof(CodecProperty, reserved2) == 40);
static_assert(offsetof(CodecProperty, data) == 48);
static_assert(sizeof(DecoderOpenRequest) == 128);
static_assert(offsetof(DecoderOpenRequest, path) == 0);
static_assert(offsetof(DecoderOpenRequest, flags) == 8);
static_assert(offsetof(DecoderOpenRequest, audio) == 12);
static_assert(offsetof(DecoderOpenRequest, tags) == 80);
static_assert(offsetof(DecoderOpenRequest, tagsLength) == 88);
static_assert(offsetof(DecoderOpenRequest, properties) == 92);
static_assert(offsetof(DecoderOpenRequest, propertiesLength) == 100);
static_assert(sizeof(DecodedBlock) == 116);
static_assert(offsetof(DecodedBlock, data) == 0);
static_assert(offsetof(DecodedBlock, length) == 8);
static_assert(offsetof(DecodedBlock, format) == 12);
static_assert(offsetof(DecodedBlock, last) == 88);
static_assert(sizeof(EncoderConversion) == 60);
static_assert(offsetof(EncoderConversion, source) == 0);
static_assert(offsetof(EncoderConversion, destination) == 8);
static_assert(offsetof(EncoderConversion, settings) == 16);
static_assert(offsetof(EncoderConversion, format) == 24);
static_assert(offsetof(EncoderConversion, reserved) == 32);

// Open flags: which parts of a source the caller wants. Decoding wants
// everything; the browse tree tags and audio information; the library's art
// reader only the tags.
inline constexpr int32_t kDecoderOpenAudio = 0x01;      // prepare to decode
inline constexpr int32_t kDecoderOpenInfo = 0x04;       // fill AudioInfo
inline constexpr int32_t kDecoderOpenTags = 0x08;       // fill the tag block
inline constexpr int32_t kDecoderOpenProperties = 0x10; // fill the properties block
// A stream address the user entered (a station of their own list): it is
// dialled as written. Without it an address is one that outside text picked,
// which may not lead to this machine or the local network's special addresses.
inline constexpr int32_t kDecoderOpenUserAddress = 0x20;
inline constexpr int32_t kDecoderOpenForDecoding = 0x1D;
inline constexpr int32_t kDecoderOpenForItem = 12;
inline constexpr int32_t kDecoderOpenForTags = 8;

// The entry points of a decoder plug-in.
using DecoderCreateFn = uint64_t (*)(const DebugLogContext* log);
using DecoderDestroyFn = void (*)(uint64_t instance);
using DecoderGetFn = int32_t (*)(uint64_t instance, const char16_t* name, CodecProperty* property);
using DecoderSetFn = int32_t (*)(uint64_t instance, const char16_t* name, CodecProperty* property);
using DecoderOpenFn = int32_t (*)(uint64_t instance, DecoderOpenRequest* request);
using DecoderCloseFn = int32_t (*)(uint64_t instance);
using DecoderDecodeBlockFn = int32_t (*)(uint64_t instance, DecodedBlock* block);
using DecoderSetPositionFn = int32_t (*)(uint64_t instance, int64_t sample);
using DecoderDeleteATagFn = int32_t (*)(uint64_t instance, const char16_t* path, const char16_t* name);

// The entry points of an encoder plug-in.
using EncoderCreateFn = uint64_t (*)(const DebugLogContext* log);
using EncoderDestroyFn = void (*)(uint64_t instance);
using EncoderGetFn = int32_t (*)(uint64_t instance, const char16_t* name, CodecProperty* property);
using EncoderSetFn = int32_t (*)(uint64_t instance, const char16_t* name, CodecProperty* property);
using EncoderShowConfigBitFn = int32_t (*)(uint64_t instance, const char16_t* name);
using EncoderRemoveConfigBitFn = int32_t (*)(uint64_t instance, const char16_t* name);
using EncoderBeginConversionFn = int32_t (*)(uint64_t instance, EncoderConversion* conversion);
using EncoderEndConversionFn = int32_t (*)(uint64_t instance);
using EncoderEncodeBlockFn = int32_t (*)(uint64_t instance, DecodedBlock* block);

// The properties the system asks of and gives to decoders.
inline constexpr const char16_t* kPropertyDecodes = u"Decodes";
inline constexpr const char16_t* kPropertyStreamingDecodes = u"StreamingDecodes";
inline constexpr const char16_t* kPropertyUnlisted = u"Unlisted";
inline constexpr const char16_t* kPropertyCaptureInputs = u"WASAPI-INPUTS";
inline constexpr const char16_t* kPropertyUseCard = u"WASAPI-UseCard";
inline constexpr const char16_t* kPropertyForceDop = u"ForceDOP";
inline constexpr const char16_t* kPropertyForceNoneDop = u"ForceNoneDOP";
inline constexpr const char16_t* kPropertyIdTags = u"IDTags";
// The properties block item that holds the exact frame count.
inline constexpr const char16_t* kSampleCountItem = u"Sample Count";
