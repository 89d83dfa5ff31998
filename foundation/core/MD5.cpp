/*
 * Computes MD5 digests and folds them into a 64-bit id for UTF-16 text. A context goes through
 * MD5Init, zero or more MD5Update calls and one MD5Final; it carries the four state words, the bit
 * count and up to 63 bytes waiting for a full block. The count also gives the fill level of the
 * buffer, so no separate index is kept. PathHash runs the whole sequence on a local context.
 */
#include "foundation/core/MD5.h"

#include "foundation/core/XByteOrder.h"
#include "foundation/core/XStr.h"

#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie in 1 to 31, as the amounts in kShift do: with 0 the right shift would be by 32, which
// is undefined.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

} // namespace

void MD5Init(MD5Context& context)
{
    std::memset(&context, 0, sizeof context);
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
}

void MD5Transform(MD5Context& context, const uint8_t* blocks, size_t blockCount)
{
    for (size_t block = 0; block < blockCount; ++block, blocks += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = ReadUInt32LE(blocks + 4 * i);
        uint32_t a = context.state[0];
        uint32_t b = context.state[1];
        uint32_t c = context.state[2];
        uint32_t d = context.state[3];
        for (int step = 0; step < 64; ++step) {
            const int round = step / 16;
            uint32_t f;
            int index;
            switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                index = step;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round visits the sixteen words in another order; step 17 reads word (5 * 17
                // + 1) % 16 = 6.
                index = (5 * step + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                index = (3 * step + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                index = (7 * step) % 16;
                break;
            }
            const uint32_t rotated = RotateLeft(a + f + kSine[step] + x[index], kShift[round][step % 4]);
            // The order of these assignments matters: c must take the old b before b grows.
            a = d;
            d = c;
            c = b;
            b += rotated;
        }
        context.state[0] += a;
        context.state[1] += b;
        context.state[2] += c;
        context.state[3] += d;
    }
}

void MD5Update(MD5Context& context, const void* bytes, size_t byteCount)
{
    const auto* input = static_cast<const uint8_t*>(bytes);
    // Bytes already buffered, taken from the old bit count, so this must come before count is
    // updated. After 100 bytes the count is 800 bits, and 100 & 63 = 36.
    size_t index = (context.count[0] >> 3) & 0x3F;

    const uint64_t bits = ((uint64_t{context.count[1]} << 32) | context.count[0]) + uint64_t{byteCount} * 8;
    context.count[0] = static_cast<uint32_t>(bits);
    context.count[1] = static_cast<uint32_t>(bits >> 32);

    if (index != 0) {
        const size_t room = 64 - index;
        if (byteCount < room) {
            std::memcpy(context.buffer + index, input, byteCount);
            return;
        }
        std::memcpy(context.buffer + index, input, room);
        MD5Transform(context, context.buffer, 1);
        input += room;
        byteCount -= room;
        index = 0;
    }
    const size_t whole = byteCount / 64;
    // whole may be 0, and the state then stays as it is. Full blocks are read straight from the
    // input without passing through the buffer.
    MD5Transform(context, input, whole);
    input += whole * 64;
    byteCount -= whole * 64;
    if (byteCount)
        std::memcpy(context.buffer, input, byteCount);
}

MD5Digest MD5Final(MD5Context& context)
{
    uint8_t length[8];
    // The length is saved before padding, because the MD5Update calls below add their own bytes to
    // count.
    WriteUInt32LE(length, context.count[0]);
    WriteUInt32LE(length + 4, context.count[1]);

    static const uint8_t kPadding[64] = {0x80};
    const size_t index = (context.count[0] >> 3) & 0x3F;
    // Pads to 56 bytes within a block, so that the 8 length bytes finish it. With 3 bytes pending,
    // 53 are added; with 60 pending the length no longer fits, so 60 are added and one more block
    // is used.
    MD5Update(context, kPadding, index < 56 ? 56 - index : 120 - index);
    MD5Update(context, length, 8);

    MD5Digest digest;
    for (int i = 0; i < 4; ++i)
        WriteUInt32LE(digest.data() + 4 * i, context.state[i]);
    return digest;
}

int64_t PathHash(std::u16string_view text)
{
    MD5Context context;
    MD5Init(context);
    // The units go in little-endian byte order in chunks, so the id does not
    // depend on the machine's byte order.
    uint8_t chunk[512];
    size_t filled = 0;
    for (char16_t unit : text) {
        WriteUInt16LE(chunk + filled, unit);
        filled += 2;
        if (filled == sizeof chunk) {
            MD5Update(context, chunk, filled);
            filled = 0;
        }
    }
    MD5Update(context, chunk, filled);
    const MD5Digest digest = MD5Final(context);
    // XORing the two halves lets all 16 digest bytes affect the id, which may be negative after
    // the cast.
    return static_cast<int64_t>(ReadUInt64LE(digest.data()) ^ ReadUInt64LE(digest.data() + 8));
}

int64_t PathHash(const XStr& text) { return PathHash(text.View()); }
