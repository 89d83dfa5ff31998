#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The chunk layouts of the three audio file formats that TagLib does not
// handle, read with every offset and length checked against the file: DSF
// (little-endian "DSD ", "fmt " and "data" chunks, an ID3v2 tag at the
// metadata pointer), DSDIFF, the ".dff" files (a big-endian "FRM8" form of
// "DSD " holding "FVER", "PROP" with "FS  ", "CHNL" and "CMPR", the sound
// data as "DSD " or DST-compressed "DST ", and an unofficial "ID3 " chunk
// that taggers write), and Sony Wave64 (GUID-named chunks; its ID3v2 tag in
// a chunk of our own whose GUID is "id3 " on the Wave64 GUID base). Both the
// tag reader and the decoder and tag writer of the codec plug-ins use them.

enum class ChunkFileKind { None, Wave64, Dsf, Dff };

// The kind of a file by its first 16 bytes.
ChunkFileKind SniffChunkFile(const uint8_t* head, size_t length);

// What the chunks say about the audio.
struct DsdStreamInfo {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;      // one-bit samples per second and channel
    uint64_t sampleCount = 0;     // per channel
    bool compressed = false;      // DST-compressed DSDIFF
    uint64_t soundOffset = 0;     // where the sound data start
    uint64_t soundBytes = 0;      // the bytes of the sound data as stored (cut to the file)
    uint32_t blockPerChannel = 1; // DSF: bytes of one channel per block; DSDIFF: 1 (byte-interleaved)
    bool lsbFirst = false;        // DSF with 1 bit per sample: the oldest sample in the lowest bit
    uint64_t id3Offset = 0;       // where an ID3v2 tag starts; 0 when there is none
    uint64_t id3Length = 0;       // the bytes from id3Offset that may hold it

    // The length in milliseconds, rounded down.
    uint64_t LengthMs() const;
};

// Reads length bytes at offset into out; false when the file has fewer.
using ByteReader = std::function<bool(uint64_t offset, uint8_t* out, size_t length)>;

// Fill info from the chunks of a file of fileSize bytes. False with the
// reason in error when the layout is broken or holds no usable format.
bool ReadDsfChunks(const ByteReader& read, uint64_t fileSize, DsdStreamInfo& info, std::string& error);
bool ReadDffChunks(const ByteReader& read, uint64_t fileSize, DsdStreamInfo& info, std::string& error);

// The format of a Wave64 file: its "fmt " chunk (a WAVEFORMATEX, cut to 40
// bytes) and the length of its "data" chunk.
struct Wave64Info {
    std::vector<uint8_t> format;
    uint64_t dataBytes = 0;
};
bool ReadWave64Chunks(const ByteReader& read, uint64_t fileSize, Wave64Info& info, std::string& error);

// Where the ID3v2 tag of a chunk file lies (length 0: none).
struct TagPlace {
    uint64_t offset = 0;
    uint64_t length = 0;
};
bool FindChunkFileTag(const ByteReader& read, uint64_t fileSize, ChunkFileKind kind, TagPlace& place);

// Rewrites the file at path with tag (an ID3v2 tag, or nothing to remove it)
// in place of the old one; the audio bytes and every other chunk are copied
// unchanged. The new file replaces the old one in one step.
bool ReplaceChunkFileTag(const std::string& path, const std::vector<uint8_t>& tag);
