/*
 * Builds small PNG, JPEG and TIFF files in memory whose claimed or inflated size can be far larger
 * than the file. Byte writers append numbers in each format's byte order, PutChunk frames PNG
 * chunks on top of them, and DeflateWithZeros supplies compressed streams that are mostly zeros.
 * The public functions assemble these pieces in file order and return the finished bytes, sharing
 * no state but the constant row of a 1 x 1 picture.
 */
#include "tests/foundation/image/ImageBombs.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace ImageBombs {
namespace {

void PutBe32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutLe16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(Bytes& out, uint32_t v)
{
    PutLe16(out, static_cast<uint16_t>(v));
    PutLe16(out, static_cast<uint16_t>(v >> 16));
}

// The type must have at least four characters, as exactly four are copied. The length counts the
// content alone, while the CRC covers type and content, which is why start is taken after the
// length is written.
void PutChunk(Bytes& out, const char* type, const Bytes& content)
{
    PutBe32(out, static_cast<uint32_t>(content.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), content.begin(), content.end());
    PutBe32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A zlib stream of head followed by zeros up to inflatedBytes in all.
Bytes DeflateWithZeros(const Bytes& head, uint64_t inflatedBytes)
{
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("deflateInit failed");
    Bytes out;
    // One block is fed again and again, so 1 GB of zeros takes 1024 rounds without ever being held
    // in memory.
    Bytes zeros(1 << 20, 0);
    uint8_t buffer[1 << 16];
    auto feed = [&](const uint8_t* data, size_t size, int flush) {
        z.next_in = const_cast<uint8_t*>(data);
        z.avail_in = static_cast<uInt>(size);
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            // A completely filled buffer may mean that more output is waiting, so the loop runs
            // until deflate leaves room.
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    };
    feed(head.data(), head.size(), Z_NO_FLUSH);
    // The head is written whole even if it is longer than inflatedBytes; then no zeros follow.
    uint64_t left = inflatedBytes > head.size() ? inflatedBytes - head.size() : 0;
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        feed(zeros.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return out;
}

Bytes PngStart(uint32_t width = 1, uint32_t height = 1)
{
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    PutBe32(header, width);
    PutBe32(header, height);
    // With the two sizes this makes the 13 bytes an IHDR chunk must have.
    header.insert(header.end(), {8, 0, 0, 0, 0}); // 8-bit grey, no interlace
    PutChunk(out, "IHDR", header);
    return out;
}

// The one row of the 1 x 1 picture: filter byte none, then the pixel.
const Bytes kRow = {0, 0x5A};

} // namespace

Bytes PngWithIdatBomb(uint64_t inflatedBytes, bool truncate)
{
    Bytes out = PngStart();
    const Bytes stream = DeflateWithZeros(kRow, inflatedBytes);
    const size_t start = out.size();
    PutChunk(out, "IDAT", stream);
    if (truncate) {
        // Keeps the chunk's 8 bytes of length and type and half of the stream: of 1000 compressed
        // bytes, 500 remain. The length field still announces all 1000, and neither CRC nor IEND
        // follows.
        out.resize(start + 8 + stream.size() / 2);
        return out;
    }
    PutChunk(out, "IEND", {});
    return out;
}

Bytes PngWithIccpBomb(uint64_t inflatedBytes)
{
    Bytes out = PngStart();
    // The profile's first four bytes give its length, as ICC headers do.
    Bytes profileHead;
    // The field has 32 bits, so larger sizes are capped instead of wrapping.
    PutBe32(profileHead, static_cast<uint32_t>(std::min<uint64_t>(inflatedBytes, UINT32_MAX)));
    Bytes iccp = {'b', 'o', 'm', 'b', 0, 0}; // name, NUL, compression method 0
    const Bytes profile = DeflateWithZeros(profileHead, inflatedBytes);
    iccp.insert(iccp.end(), profile.begin(), profile.end());
    PutChunk(out, "iCCP", iccp);
    // The iCCP chunk has to precede the image data. This stream inflates to just the two bytes of
    // the row, so the picture itself is complete.
    PutChunk(out, "IDAT", DeflateWithZeros(kRow, kRow.size()));
    PutChunk(out, "IEND", {});
    return out;
}

// The data is one row of one pixel whatever the header claims. A 1000 x 1000 picture would need
// 1000 * 1001 inflated bytes and gets 2.
Bytes PngClaimingSize(uint32_t width, uint32_t height)
{
    Bytes out = PngStart(width, height);
    PutChunk(out, "IDAT", DeflateWithZeros(kRow, kRow.size()));
    PutChunk(out, "IEND", {});
    return out;
}

// The frame header stores height before width, and the bytes end right after it, with no tables or
// scan data.
Bytes JpegClaimingSize(uint16_t width, uint16_t height)
{
    // SOI, then a baseline frame header: length 17, 8 bits, the size, three components.
    return Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08,
                 static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                 static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
}

// The strip has stripBytes bytes whatever the size claims: 30 x 6 with 180 is complete, while
// 46340 x 768 would need 35,589,120.
Bytes TiffWithShortStrip(uint32_t width, uint32_t height, uint32_t stripBytes)
{
    // Header, then the strip, then the directory.
    Bytes out = {'I', 'I', 42, 0};
    // The strip starts right after the 8-byte header, so 180 strip bytes put the directory at 188.
    const uint32_t directory = 8 + stripBytes;
    PutLe32(out, directory);
    for (uint32_t i = 0; i < stripBytes; ++i)
        out.push_back(static_cast<uint8_t>(i * 7));
    struct Entry {
        uint16_t tag;
        uint16_t type; // 3 short, 4 long
        uint32_t value;
    };
    // TIFF wants the entries in ascending tag order. Rows per strip equals the height, which makes
    // the whole picture a single strip.
    const Entry entries[] = {
        {256, 4, width},
        {257, 4, height},
        {258, 3, 8}, // bits per sample
        {259, 3, 1}, // no compression
        {262, 3, 1}, // black is zero
        {273, 4, 8}, // strip offset
        {277, 3, 1}, // samples per pixel
        {278, 4, height}, // rows per strip
        {279, 4, stripBytes},
    };
    PutLe16(out, static_cast<uint16_t>(std::size(entries)));
    for (const Entry& e : entries) {
        PutLe16(out, e.tag);
        PutLe16(out, e.type);
        PutLe32(out, 1);
        if (e.type == 3) {
            // A short sits in the first two bytes of the 4-byte value field, so padding follows to
            // keep each entry at 12 bytes.
            PutLe16(out, static_cast<uint16_t>(e.value));
            PutLe16(out, 0);
        } else {
            PutLe32(out, e.value);
        }
    }
    PutLe32(out, 0); // no next directory
    return out;
}

} // namespace ImageBombs
