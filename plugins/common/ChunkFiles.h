#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The chunk layouts of the three formats whose tags TagLib does not handle:
// Sony Wave64 (".w64"), DSF and DSDIFF (".dff"). Each carries an ID3v2 tag:
// DSF at its metadata pointer, DSDIFF in an "ID3 " chunk, Wave64 in a chunk
// of our own whose GUID is "id3 " on the Wave64 GUID base. Every offset and
// length is checked against the file before it is used.

enum class ChunkFileKind { None, Wave64, Dsf, Dff };

// Reads length bytes at offset into out; false when the source has fewer.
using ByteReader = std::function<bool(uint64_t offset, uint8_t* out, size_t length)>;

// The kind of a file by its first 16 bytes.
ChunkFileKind SniffChunkFile(const uint8_t* head, size_t length);

// The DSD audio of a DSF or DSDIFF file.
struct DsdLayout {
    ChunkFileKind kind = ChunkFileKind::None;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;    // one-bit samples per second and channel
    uint64_t sampleCount = 0;   // per channel
    uint64_t dataOffset = 0;    // first byte of the sound data
    uint64_t dataLength = 0;    // bytes of sound data present in the file
    uint32_t blockPerChannel = 0; // DSF: bytes of one channel per block; DSDIFF: 1 (byte-interleaved)
    bool lsbFirst = false;      // DSF stores the oldest sample in the lowest bit
    bool compressed = false;    // DST-compressed DSDIFF
};

// Reads the layout of a DSF or DSDIFF file of fileSize bytes. False with the
// reason in error when the layout is broken or unsupported.
bool ReadDsdLayout(const ByteReader& read, uint64_t fileSize, DsdLayout& layout, std::string& error);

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
