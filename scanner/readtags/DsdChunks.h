#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The chunk layouts of the two DSD file formats, read with every offset and
// length checked against the file: DSF (little-endian "DSD ", "fmt " and
// "data" chunks, an ID3v2 tag at the metadata pointer) and DSDIFF, the ".dff"
// files (a big-endian "FRM8" form of "DSD " holding "FVER", "PROP" with "FS  ",
// "CHNL" and "CMPR", the sound data as "DSD " or DST-compressed "DST ", and an
// unofficial "ID3 " chunk that taggers write).

// What the chunks say about the audio.
struct DsdStreamInfo {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;  // one-bit samples per second and channel
    uint64_t sampleCount = 0; // per channel
    bool compressed = false;  // DST-compressed DSDIFF
    uint64_t soundBytes = 0;  // the bytes of the sound data as stored
    uint64_t id3Offset = 0;   // where an ID3v2 tag starts; 0 when there is none
    uint64_t id3Length = 0;   // the bytes from id3Offset that may hold it

    // The length in milliseconds, rounded down.
    uint64_t LengthMs() const;
};

// Reads length bytes at offset into out; false when the file has fewer.
using ByteReader = std::function<bool(uint64_t offset, uint8_t* out, size_t length)>;

// Fill info from the chunks of a file of fileSize bytes. False with the
// reason in error when the layout is broken or holds no usable format.
bool ReadDsfChunks(const ByteReader& read, uint64_t fileSize, DsdStreamInfo& info, std::string& error);
bool ReadDffChunks(const ByteReader& read, uint64_t fileSize, DsdStreamInfo& info, std::string& error);
