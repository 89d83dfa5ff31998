#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

class XStr;

// The MD5 message digest of RFC 1321, the system's one digest.
struct MD5Context {
    uint32_t state[4];    // A, B, C, D
    uint32_t count[2];    // bits hashed so far, low word first
    uint8_t buffer[64];   // the part of a block not yet transformed
};

using MD5Digest = std::array<uint8_t, 16>;

// Zeroes the context and loads the initial state words.
void MD5Init(MD5Context& context);
// Adds bytes to the digest; every completed 64-byte block is transformed.
void MD5Update(MD5Context& context, const void* bytes, size_t byteCount);
// The compression function over a run of 64-byte blocks.
void MD5Transform(MD5Context& context, const uint8_t* blocks, size_t blockCount);
// Pads, appends the bit count and returns the digest (A, B, C, D, each as 4
// little-endian bytes).
MD5Digest MD5Final(MD5Context& context);

// The 64-bit id of a text, above all of a file's path (a track's id is the
// PathHash of its path): MD5 over the text's UTF-16LE units without a
// terminator, digest bytes 0-7 and 8-15 each read as a little-endian 64-bit
// integer and XORed, taken as signed. The case is kept, because Linux paths are
// case-sensitive: two files that differ only in case are two tracks.
int64_t PathHash(std::u16string_view text);
int64_t PathHash(const XStr& text);
