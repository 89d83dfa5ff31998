/*
 * Reads just enough of an image header to report format, size, bit depth and transparency, without
 * decoding pixels. SniffImage wraps the bytes in a memory stream, SniffImageStream picks a reader
 * by the first bytes, and the reader's ImageSniffRecord becomes an ImageInfo in MakeImageInfo.
 * Readers carry on after the bytes the dispatcher consumed, unless KT::streamPrefixed puts those
 * back in front. Headers that are refused or cut short throw KT::invalid_input, which SniffImage
 * turns into an empty result. DeclaresTooManyPixels checks the stated size against the kit's
 * limit.
 */
#include "foundation/image/ImageSniff.h"

#include "foundation/core/KTException.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/image/XImage.h"
#include "foundation/threads/KTStream.h"
#include "foundation/threads/KTThread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

using Stream = KT::streamIn;

namespace {

// Exact reads of the numbers the headers hold; a short read throws
// KT::invalid_input.
uint8_t ReadByte(Stream& s)
{
    uint8_t b;
    s.readExact(&b, 1);
    return b;
}

uint16_t ReadU16BE(Stream& s)
{
    uint8_t b[2];
    s.readExact(b, 2);
    return ReadUInt16BE(b);
}

uint32_t ReadU32BE(Stream& s)
{
    uint8_t b[4];
    s.readExact(b, 4);
    return ReadUInt32BE(b);
}

uint64_t ReadU64BE(Stream& s)
{
    uint64_t high = ReadU32BE(s);
    // The high half is read in a statement of its own, since the order of two reads within one
    // expression is not fixed.
    return high << 32 | ReadU32BE(s);
}

uint16_t ReadU16LE(Stream& s)
{
    uint8_t b[2];
    s.readExact(b, 2);
    return ReadUInt16LE(b);
}

uint32_t ReadU32LE(Stream& s)
{
    uint8_t b[4];
    s.readExact(b, 4);
    return ReadUInt32LE(b);
}

// The type has no terminating null, so exactly four bytes are compared and name must have at least
// four characters.
bool TypeIs(const char (&type)[4], const char* name)
{
    return std::memcmp(type, name, 4) == 0;
}

// An ISO-BMFF box header: 32-bit size and four-letter type, with the 64-bit
// size form. toEnd marks a box that runs to the end of the data.
struct BoxHeader {
    char type[4];
    // 8, or 16 when the 64-bit size form is used.
    uint64_t headerSize;
    // Bytes after the header; stays 0 when toEnd is set, so test toEnd before relying on it.
    uint64_t contentSize;
    bool toEnd;
};

// Reads a box header; sizes 2 to 7, and a 64-bit size below 16, are invalid.
BoxHeader ReadBoxHeader(Stream& s)
{
    BoxHeader box{};
    uint32_t size = ReadU32BE(s);
    s.readExact(box.type, 4);
    box.headerSize = 8;
    if (size == 0) {
        box.toEnd = true;
    } else if (size == 1) {
        // The real size follows the type as 64 bits. It counts the 16 header bytes, so 24 leaves 8
        // bytes of content.
        uint64_t large = ReadU64BE(s);
        if (large < 16)
            throw KT::invalid_input();
        box.headerSize = 16;
        box.contentSize = large - 16;
    } else if (size < 8) {
        throw KT::invalid_input();
    } else {
        // The stored size counts the header too: 20 means 12 bytes of content.
        box.contentSize = size - 8;
    }
    return box;
}

// Reads a box header when one starts here; false at the clean end of the data.
bool ReadBoxHeaderUnlessEnd(Stream& s, BoxHeader& box)
{
    uint8_t header[8];
    // Trying a single byte tells a clean end from a cut header: no byte is the end, while one to
    // seven bytes make readExact throw.
    if (s.read(header, 1) == 0)
        return false;
    s.readExact(header + 1, 7);
    // ReadBoxHeader uses up all eight replayed bytes and takes a 64-bit size, if there is one,
    // straight from s, so nothing is left behind in the replay.
    KT::streamPrefixed replay(header, sizeof header, s);
    box = ReadBoxHeader(replay);
    return true;
}

// The codestream bytes of a boxed JPEG XL file: the content of "jxlc", or of
// the "jxlp" parts in order (each without its part index); every other box is
// skipped.
class jxl_unbox_codestream : public KT::streamIn {
public:
    explicit jxl_unbox_codestream(KT::streamIn& inner) : inner_(inner) {}

    // Fills the buffer across box borders and returns fewer bytes than asked only when the
    // codestream has ended. Each turn copies bytes, opens the next box or sets ended_.
    std::size_t read(void* buffer, std::size_t count) override
    {
        auto* out = static_cast<uint8_t*>(buffer);
        std::size_t done = 0;
        while (done < count && !ended_) {
            KT::checkAbort();
            if (toEnd_) {
                std::size_t got = inner_.read(out + done, count - done);
                done += got;
                ended_ = got == 0;
                continue;
            }
            // The current box is used up, or none is open yet. An empty part simply leads back
            // here for the next one.
            if (boxLeft_ == 0) {
                ended_ = !NextCodestreamBox();
                continue;
            }
            // The minimum is taken in 64 bits before narrowing, since a box may claim more than
            // size_t holds.
            std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(count - done, boxLeft_));
            std::size_t got = inner_.read(out + done, step);
            done += got;
            boxLeft_ -= got;
            // A short read means the data stopped inside the box. That ends the codestream without
            // a throw here; a caller using readExact notices the missing bytes.
            ended_ = got < step;
        }
        return done;
    }

private:
    // Leaves inner_ at the first codestream byte of the next matching box; false when the data
    // ends between boxes.
    bool NextCodestreamBox()
    {
        BoxHeader box;
        while (ReadBoxHeaderUnlessEnd(inner_, box)) {
            if (TypeIs(box.type, "jxlc")) {
                boxLeft_ = box.contentSize;
                toEnd_ = box.toEnd;
                return true;
            }
            if (TypeIs(box.type, "jxlp")) {
                // Without room for the index, the subtraction of 4 below would wrap to a huge
                // length.
                if (!box.toEnd && box.contentSize < 4)
                    throw KT::invalid_input();
                inner_.skipExact(4); // part index
                boxLeft_ = box.toEnd ? 0 : box.contentSize - 4;
                toEnd_ = box.toEnd;
                return true;
            }
            // A box of another type that runs to the end leaves no place for a codestream after
            // it.
            if (box.toEnd)
                throw KT::invalid_input();
            inner_.skipExact(box.contentSize);
        }
        return false;
    }

    // Held by reference, so the inner stream must outlive this object.
    KT::streamIn& inner_;
    // Unread content bytes of the open box; not consulted while toEnd_ is set.
    uint64_t boxLeft_ = 0;
    bool toEnd_ = false;
    // Never cleared again, so reads after the end keep returning 0.
    bool ended_ = false;
};

// Points to string literals. Records copy these pointers, which therefore stay valid for the whole
// run.
struct FormatTexts {
    const char* name;
    const char* extension;
    const char* mime;
};

// The name doubles as the key that MakeImageInfo looks up in IndexedNames, so the two spellings
// must stay the same.
constexpr FormatTexts JpegTexts{"JPEG", "jpg", "image/jpeg"};
constexpr FormatTexts PngTexts{"PNG", "png", "image/png"};
constexpr FormatTexts GifTexts{"GIF", "gif", "image/gif"};
constexpr FormatTexts BmpTexts{"BMP", "bmp", "image/bmp"};
constexpr FormatTexts WebPTexts{"WebP", "webp", "image/webp"};
constexpr FormatTexts TiffTexts{"TIFF", "tiff", "image/tiff"};
constexpr FormatTexts IcoTexts{"ICO", "ico", "image/x-icon"};
constexpr FormatTexts AvifTexts{"AVIF", "avif", "image/avif"};
constexpr FormatTexts HeicTexts{"HEIC", "heic", "image/heic"};
constexpr FormatTexts JxlTexts{"JPEG XL", "jxl", "image/jxl"};

// The names that carry a format index, in index order from 1.
constexpr const char* IndexedNames[] = {"JPEG", "PNG", "GIF", "BMP", "WebP", "TIFF", "ICO"};

void SetTexts(ImageSniffRecord& r, const FormatTexts& t)
{
    r.name = t.name;
    r.extension = t.extension;
    r.mime = t.mime;
}

// Sizes are held in signed 32-bit fields; a stored size beyond that range
// would turn negative, so it is refused like any other broken header.
int32_t SizeValue(uint64_t value)
{
    // 2147483647 is the largest size accepted.
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw KT::invalid_input();
    return static_cast<int32_t>(value);
}

ImageSniffRecord SniffPng(Stream& s)
{
    // The dispatcher has consumed 0x89 and 'P'; these are the other six signature bytes.
    static const uint8_t rest[6] = {'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t sig[6];
    s.readExact(sig, sizeof sig);
    if (std::memcmp(sig, rest, sizeof rest) != 0)
        throw KT::invalid_input();
    uint32_t length = ReadU32BE(s);
    char type[4];
    s.readExact(type, 4);
    // Ten is what is read from the chunk below: four bytes each for width and height, one for
    // depth and one for colour type.
    if (!TypeIs(type, "IHDR") || length < 10)
        throw KT::invalid_input();

    ImageSniffRecord r;
    r.width = SizeValue(ReadU32BE(s));
    r.height = SizeValue(ReadU32BE(s));
    uint8_t depth = ReadByte(s);
    uint8_t colourType = ReadByte(s);
    SetTexts(r, PngTexts);
    // Samples per pixel: RGB has 3, grey with alpha 2, RGBA 4, and grey or palette 1. RGBA at
    // depth 8 thus gives 32 bits.
    int samples = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    r.bits = depth * samples;
    // These colour types have an alpha channel, so the search for a transparency chunk is not
    // needed.
    if (colourType == 4 || colourType == 6) {
        r.transparency = 1;
        return r;
    }

    // Look for a transparency chunk before the image data. A file that ends
    // during this walk still has the size found above.
    try {
        // Skips the unread rest of IHDR and its four-byte checksum: for the usual length 13 that
        // is 3 + 4 = 7 bytes, or 13 - 6.
        s.skipExact(uint64_t{length} - 6);
        for (;;) {
            uint32_t chunkLength = ReadU32BE(s);
            s.readExact(type, 4);
            if (TypeIs(type, "tRNS")) {
                r.transparency = 1;
                break;
            }
            // PNG requires tRNS to come before the image data, so the search can stop here.
            if (TypeIs(type, "IDAT"))
                break;
            // The 4 is the chunk's checksum. The sum is made in 64 bits, so a length near the
            // 32-bit limit does not wrap.
            s.skipExact(uint64_t{chunkLength} + 4);
        }
    } catch (const KT::invalid_input&) {
    }
    return r;
}

ImageSniffRecord SniffWebP(Stream& s)
{
    // The two consumed bytes are put back by hand, which makes every index below an offset from
    // the start of the file. Thirty bytes reach the size fields of all three chunk forms.
    uint8_t b[30] = {'R', 'I'};
    s.readExact(b + 2, 28);
    if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WEBP", 4) != 0)
        throw KT::invalid_input();

    ImageSniffRecord r;
    SetTexts(r, WebPTexts);
    if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
        // The lossy start code, which follows the three-byte frame tag at offset 20.
        if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A)
            throw KT::invalid_input();
        // The size is in the low 14 bits; the top two bits hold a scaling hint and are masked off.
        r.width = ReadUInt16LE(b + 26) & 0x3FFF;
        r.height = ReadUInt16LE(b + 28) & 0x3FFF;
        if (r.width == 0 || r.height == 0)
            throw KT::invalid_input();
        r.bits = 24;
    } else if (std::memcmp(b + 12, "VP8X", 4) == 0) {
        // Both sizes are stored less one in 24 bits, so a stored 799 means 800.
        r.width = static_cast<int32_t>(ReadUInt24LE(b + 24) + 1);
        r.height = static_cast<int32_t>(ReadUInt24LE(b + 27) + 1);
        r.transparency = (b[20] >> 4) & 1;
        r.bits = r.transparency ? 32 : 24;
    } else if (std::memcmp(b + 12, "VP8L", 4) == 0) {
        // Packed fields: width less one in bits 0-13, height less one in bits 14-27, and the alpha
        // flag in bit 28. For 640 by 480 the two fields hold 639 and 479.
        uint32_t v = ReadUInt32LE(b + 21);
        r.width = static_cast<int32_t>((v & 0x3FFF) + 1);
        r.height = static_cast<int32_t>(((v >> 14) & 0x3FFF) + 1);
        r.transparency = (v >> 28) & 1;
        r.bits = r.transparency ? 32 : 24;
    } else {
        throw KT::invalid_input();
    }
    return r;
}

ImageSniffRecord SniffBmp(Stream& s)
{
    // Together with the two bytes already consumed this passes the 14-byte file header.
    s.skipExact(12);
    uint32_t headerSize = ReadU32LE(s);
    if (headerSize < 12)
        throw KT::invalid_input();
    ImageSniffRecord r;
    // The short headers store the sizes as unsigned 16-bit numbers.
    if (headerSize < 40) {
        r.width = ReadU16LE(s);
        r.height = ReadU16LE(s);
    } else {
        // Stored as signed values: a top-down bitmap keeps its negative height.
        r.width = static_cast<int32_t>(ReadU32LE(s));
        r.height = static_cast<int32_t>(ReadU32LE(s));
    }
    // Passes the plane count, which lies between the height and the bit depth.
    s.skipExact(2);
    r.bits = ReadU16LE(s);
    SetTexts(r, BmpTexts);
    return r;
}

// Reads the bits of the JPEG XL headers, least significant bit first.
class JxlBitReader {
public:
    explicit JxlBitReader(Stream& source) : source_(source) {}

    // Fetches a byte only when a bit of it is needed. From the byte 0xB1, Bits(3) gives 1 and a
    // following Bits(2) gives 2. The count must not exceed 64, the width of the result.
    uint64_t Bits(int count)
    {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (bitsLeft_ == 0) {
                current_ = ReadByte(source_);
                bitsLeft_ = 8;
            }
            value |= uint64_t{static_cast<uint8_t>(current_ & 1)} << i;
            current_ >>= 1;
            --bitsLeft_;
        }
        return value;
    }

    bool Flag() { return Bits(1) != 0; }

    // A U32 field: a 2-bit selector picks one of four distributions, each a
    // constant (bits 0) or a number of bits plus an offset.
    struct Dist {
        int bits;
        uint64_t offset;
    };
    uint64_t U32(Dist d0, Dist d1, Dist d2, Dist d3)
    {
        const Dist d[4] = {d0, d1, d2, d3};
        // The selector is read before the value bits and is at most 3, so it always fits the
        // table. With D{9, 1} chosen, nine bits holding 255 give 256.
        const Dist& chosen = d[Bits(2)];
        return Bits(chosen.bits) + chosen.offset;
    }

    void SkipBits(uint64_t count)
    {
        while (count > 0) {
            // Bits can shift through 64 bits at most, so long skips are split into steps of 32.
            int step = count > 32 ? 32 : static_cast<int>(count);
            Bits(step);
            count -= static_cast<uint64_t>(step);
        }
    }

private:
    Stream& source_;
    // The unread bits of the last byte fetched, moved down so that the next one is bit 0.
    uint8_t current_ = 0;
    int bitsLeft_ = 0;
};

using D = JxlBitReader::Dist;

// Reads a size header; returns height and width.
void ReadJxlSize(JxlBitReader& br, uint64_t& width, uint64_t& height)
{
    bool small = br.Flag();
    auto readDimension = [&]() -> uint64_t {
        // The small form covers multiples of 8 up to 256: a stored 31 gives (31 + 1) * 8.
        if (small)
            return (br.Bits(5) + 1) * 8;
        return br.U32(D{9, 1}, D{13, 1}, D{18, 1}, D{30, 1});
    };
    // The height must be read first: it comes first in the stream, and the width may be derived
    // from it.
    height = readDimension();
    static const uint64_t num[8] = {0, 1, 12, 4, 3, 16, 5, 2};
    static const uint64_t den[8] = {1, 1, 10, 3, 2, 9, 4, 1};
    // Ratio 0 means that the width is stored as well; otherwise it follows from the height. Ratio
    // 5 is 16:9, so a height of 1080 gives 1080 * 16 / 9 = 1920. The height is at most 2^30, so
    // the product fits.
    uint64_t ratio = br.Bits(3);
    width = ratio == 0 ? readDimension() : height * num[ratio] / den[ratio];
}

uint64_t ReadJxlBitDepth(JxlBitReader& br)
{
    // A clear flag means integer samples, a set one floating-point samples, which also store their
    // exponent size.
    if (!br.Flag())
        return br.U32(D{0, 8}, D{0, 10}, D{0, 12}, D{6, 1});
    uint64_t depth = br.U32(D{0, 32}, D{0, 16}, D{0, 24}, D{6, 1});
    br.SkipBits(4); // exponent bits
    return depth;
}

// The values are thrown away; they are read only because their length in bits depends on their
// selectors, and the fields after them must be found at the right bit.
void SkipJxlPreview(JxlBitReader& br)
{
    bool div8 = br.Flag();
    auto skipDimension = [&]() {
        if (div8)
            br.U32(D{0, 0}, D{0, 0}, D{5, 0}, D{9, 0});
        else
            br.U32(D{6, 0}, D{8, 0}, D{10, 0}, D{12, 0});
    };
    skipDimension();
    // As in the main size header, a ratio other than 0 means that no width is stored.
    if (br.Bits(3) == 0)
        skipDimension();
}

} // namespace

// Expects the stream to start at the codestream signature, both for a bare file, where the
// dispatcher puts the bytes back, and for a boxed one.
ImageSniffRecord SniffJpegXl(Stream& s)
{
    uint8_t sig[2];
    s.readExact(sig, 2);
    if (sig[0] != 0xFF || sig[1] != 0x0A)
        throw KT::invalid_input();

    JxlBitReader br(s);
    uint64_t width = 0;
    uint64_t height = 0;
    ReadJxlSize(br, width, height);

    ImageSniffRecord r;
    r.width = SizeValue(width);
    r.height = SizeValue(height);
    SetTexts(r, JxlTexts);
    r.bits = 24;
    // Nothing more is stored in this case, and the 24 bits without alpha set above stand.
    if (br.Flag()) // all default
        return r;

    if (br.Flag()) { // extra fields
        // Stored values 4 to 7 are orientations 5 to 8, which turn the picture on its side, so the
        // shown width is the coded height.
        if (br.Bits(3) > 3) // orientation minus 1: the transposing ones
            std::swap(r.width, r.height);
        if (br.Flag()) { // intrinsic size, not used
            uint64_t w = 0;
            uint64_t h = 0;
            ReadJxlSize(br, w, h);
        }
        if (br.Flag())
            SkipJxlPreview(br);
        // The timing and loop fields are read only to reach the bit depth behind them.
        if (br.Flag()) { // animation
            br.U32(D{0, 0}, D{0, 0}, D{10, 0}, D{30, 0});
            br.U32(D{0, 0}, D{0, 0}, D{8, 0}, D{10, 0});
            br.U32(D{0, 0}, D{3, 0}, D{16, 0}, D{32, 0});
            br.Bits(1);
        }
    }

    // The colour part is counted as three channels, so a depth of 8 gives 24.
    uint64_t bits = ReadJxlBitDepth(br) * 3;
    br.Bits(1);

    uint64_t channels = br.U32(D{0, 0}, D{0, 1}, D{4, 2}, D{12, 1});
    for (uint64_t i = 0; i < channels; ++i) {
        // A channel with default settings stores no further fields.
        if (br.Flag()) { // default: 8-bit alpha
            bits += 8;
            r.transparency = 1;
        } else {
            uint64_t type = br.U32(D{0, 0}, D{0, 1}, D{4, 2}, D{6, 18});
            bits += ReadJxlBitDepth(br);
            br.U32(D{0, 0}, D{0, 0}, D{0, 0}, D{3, 0}); // dimension shift
            // A length in bytes, hence the skip of eight times as many bits.
            uint64_t nameLength = br.U32(D{0, 0}, D{4, 0}, D{5, 16}, D{10, 48});
            br.SkipBits(nameLength * 8);
            // Some channel types have trailing fields of their own, which must be consumed before
            // the next channel starts: one flag for alpha (0), four 16-bit numbers for a spot
            // colour (2) and one number for type 5.
            if (type == 0) {
                br.Bits(1);
                r.transparency = 1;
            } else if (type == 2) {
                br.SkipBits(64);
            } else if (type == 5) {
                br.U32(D{0, 0}, D{2, 0}, D{4, 0}, D{8, 0});
            }
        }
        // Up to 4096 channels of up to 64 bits each: no overflow in 64 bits.
        if (bits > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            throw KT::invalid_input();
    }
    r.bits = static_cast<int32_t>(bits);
    return r;
}

ImageSniffRecord SniffGif(Stream& s)
{
    // Passes the rest of the signature, such as "F89a".
    s.skipExact(4);
    ImageSniffRecord r;
    r.width = ReadU16LE(s);
    r.height = ReadU16LE(s);
    if (r.width == 0 || r.height == 0)
        throw KT::invalid_input();
    r.bits = 8;
    SetTexts(r, GifTexts);

    uint8_t flags = ReadByte(s);
    // Passes the background index and the aspect ratio.
    s.skipExact(2);
    // The global colour table has 2^(n+1) entries of three bytes, n being the low three flag bits:
    // for n = 7 that is 3 << 8 = 768 bytes.
    if (flags & 0x80)
        s.skipExact(3ull << ((flags & 7) + 1));

    // 0x21 introduces an extension. The first other byte, normally the start of an image, ends the
    // walk, so only extensions ahead of it can report transparency.
    while (ReadByte(s) == 0x21) {
        uint8_t label = ReadByte(s);
        bool firstBlock = true;
        for (;;) {
            // Each sub-block starts with its length, and a length of 0 closes the extension. One
            // byte cannot exceed 255, so the block buffer is large enough.
            uint8_t size = ReadByte(s);
            if (size == 0)
                break;
            uint8_t block[255];
            s.readExact(block, size);
            // Bit 0 of a graphic control extension's first byte says that a transparent colour is
            // used.
            if (label == 0xF9 && firstBlock && size == 4 && (block[0] & 1))
                r.transparency = 1;
            firstBlock = false;
        }
    }
    return r;
}

// Starts behind the FF D8 marker and steps from segment to segment until a frame header gives the
// size.
ImageSniffRecord SniffJpeg(Stream& s)
{
    for (;;) {
        KT::checkAbort();
        uint8_t m[2];
        s.readExact(m, 2);
        if (m[0] != 0xFF)
            throw KT::invalid_input();
        uint8_t marker = m[1];
        // C4, C8 and CC lie within the frame range but mark Huffman tables, a reserved code and
        // arithmetic coding settings.
        bool startOfFrame = (marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            if (ReadU16BE(s) < 6)
                throw KT::invalid_input();
            uint8_t precision = ReadByte(s);
            ImageSniffRecord r;
            // JPEG stores the height before the width.
            r.height = ReadU16BE(s);
            r.width = ReadU16BE(s);
            if (r.width == 0 || r.height == 0)
                throw KT::invalid_input();
            // Sample precision times component count: 8 * 3 = 24 for ordinary colour pictures.
            r.bits = precision * ReadByte(s);
            SetTexts(r, JpegTexts);
            return r;
        }
        if (marker == 0xC4 || marker == 0xDA || marker == 0xDB || (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
            uint16_t length = ReadU16BE(s);
            if (length < 2)
                throw KT::invalid_input();
            // The length counts its own two bytes, hence the lower bound of 2 above.
            s.skipExact(length - 2u);
        } else if (marker == 0xDD) {
            // The restart interval segment has a fixed form: two length bytes and two value bytes.
            s.skipExact(4);
        } else {
            throw KT::invalid_input();
        }
    }
}

// Takes a fileIn rather than a plain stream, because the directory and the bit depth list are
// reached by seeking. The second byte of the order mark has been consumed too.
ImageSniffRecord SniffTiff(KT::fileIn& s, uint8_t firstByte)
{
    bool bigEndian = firstByte == 'M';
    auto u16 = [&]() -> uint32_t { return bigEndian ? ReadU16BE(s) : ReadU16LE(s); };
    auto u32 = [&]() -> uint32_t { return bigEndian ? ReadU32BE(s) : ReadU32LE(s); };

    if (u16() != 42)
        throw KT::invalid_input();
    uint32_t directory = u32();
    // A smaller offset would point back into the eight-byte file header.
    if (directory < 8)
        throw KT::invalid_input();
    s.seek(directory);

    ImageSniffRecord r;
    SetTexts(r, TiffTexts);
    uint32_t entries = u16();
    uint32_t orientation = 1;
    uint32_t bitsOffset = 0;
    uint32_t bitsCount = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t tag = u16();
        uint32_t type = u16();
        uint32_t count = u32();
        uint32_t first;
        uint32_t second = 0;
        // An entry's value field has four bytes: one or two 16-bit values lie in it directly,
        // while longer lists put their offset there. Both branches consume four bytes, so the next
        // entry is always found 12 bytes on.
        if (type == 3 && count < 3) {
            first = u16();
            second = u16();
        } else {
            first = u32();
        }
        switch (tag) {
        case 256:
        case 257:
            // Tags 256 and 257 are width and height, accepted as a single 16-bit or 32-bit number.
            if ((type == 3 || type == 4) && count == 1)
                (tag == 256 ? r.width : r.height) = SizeValue(first);
            break;
        case 258:
            // One depth is stored per sample, and more than three samples are taken to include
            // alpha.
            if (count > 3)
                r.transparency = 1;
            if (type == 3) {
                // The list lies elsewhere in the file. It is only noted here, since seeking now
                // would lose the place in the directory.
                if (count > 2) {
                    bitsOffset = first;
                    bitsCount = count;
                } else {
                    r.bits = static_cast<int32_t>(first + second);
                }
            }
            break;
        case 262:
            // Photometric value 4 marks a transparency mask.
            if (type == 3 && count == 1 && first == 4)
                r.transparency = 1;
            break;
        case 274:
            if (type == 3 && count == 1)
                orientation = first;
            break;
        default:
            break;
        }
    }

    if (bitsCount > 0) {
        s.seek(bitsOffset);
        uint64_t sum = 0;
        // Adds the depth of every sample, so four samples of 8 give 32. An overlong count ends
        // with a short read or at the sum limit.
        for (uint32_t i = 0; i < bitsCount; ++i) {
            sum += u16();
            if (sum > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                throw KT::invalid_input();
        }
        r.bits = static_cast<int32_t>(sum);
    }
    // Orientations 5 to 8 swap the axes. This waits until the whole directory is read, when both
    // sizes and the orientation are known.
    if (orientation >= 5 && orientation <= 8)
        std::swap(r.width, r.height);
    return r;
}

// Works on the replayed stream, so it starts at the first byte of the file and passes the two
// reserved bytes itself.
ImageSniffRecord SniffIco(Stream& s)
{
    s.skipExact(2);
    // Type 1 is an icon.
    if (ReadU16LE(s) != 1)
        throw KT::invalid_input();
    uint16_t count = ReadU16LE(s);
    if (count < 1 || count > 100)
        throw KT::invalid_input();

    ImageSniffRecord r;
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t e[16];
        s.readExact(e, sizeof e);
        if (e[3] != 0)
            throw KT::invalid_input();
        // One byte cannot hold 256, so the format writes that size as 0.
        int32_t width = e[0] == 0 ? 256 : e[0];
        int32_t height = e[1] == 0 ? 256 : e[1];
        int32_t bits = ReadUInt16LE(e + 6);
        // An entry replaces the chosen one only when it is no smaller in all three values: 32 by
        // 32 at 8 bits does not displace 16 by 16 at 32 bits. Among equals the last one wins.
        if (width >= r.width && height >= r.height && bits >= r.bits) {
            r.width = width;
            r.height = height;
            r.bits = bits;
        }
    }
    r.transparency = 1;
    SetTexts(r, IcoTexts);
    return r;
}

namespace {

constexpr uint64_t Unlimited = std::numeric_limits<uint64_t>::max();

// Walks the child boxes of a box inside "meta" whose content holds the given
// number of bytes (Unlimited: it runs to the end of the data), descending into
// "iprp" and "ipco". Returns true when the walk reached the end of the data.
bool WalkMetaChildren(Stream& s, uint64_t content, ImageSniffRecord& r)
{
    // Bytes of the parent not yet claimed by a child. It stays at Unlimited when the parent has no
    // known end.
    uint64_t left = content;
    while (left > 0) {
        BoxHeader child;
        if (left == Unlimited) {
            // A parent that runs to the end of the data ends with it.
            if (!ReadBoxHeaderUnlessEnd(s, child))
                return true;
        } else {
            if (left < 8)
                throw KT::invalid_input();
            child = ReadBoxHeader(s);
            // A header with a 64-bit size takes 16 bytes, so the check for 8 above is not enough;
            // without this one the subtractions below would wrap.
            if (child.headerSize > left)
                throw KT::invalid_input();
        }

        uint64_t rest;
        if (child.toEnd) {
            // Runs to the end of its parent.
            rest = left == Unlimited ? Unlimited : left - child.headerSize;
        } else {
            rest = child.contentSize;
            if (left != Unlimited && rest > left - child.headerSize)
                throw KT::invalid_input();
        }
        // The child's whole extent is claimed before its content is read. A child running to the
        // end of a bounded parent brings this to 0 and ends the loop.
        if (left != Unlimited)
            left -= child.headerSize + rest;

        if (TypeIs(child.type, "iprp") || TypeIs(child.type, "ipco")) {
            // The nested walk consumes the container's content, which is why nothing is left to
            // skip afterwards.
            if (WalkMetaChildren(s, rest, r))
                return true;
            rest = 0;
        } else if (TypeIs(child.type, "ispe")) {
            // Twelve bytes are the version and flags, the width and the height. A later "ispe"
            // overwrites an earlier one, so the last size read is reported.
            if (rest < 12)
                throw KT::invalid_input();
            s.skipExact(4); // version and flags
            r.width = SizeValue(ReadU32BE(s));
            r.height = SizeValue(ReadU32BE(s));
            r.bits = 24;
            if (rest != Unlimited)
                rest -= 12;
        } else if (TypeIs(child.type, "av1C")) {
            // The codec configuration box decides between AVIF and HEIC; the brand in "ftyp" is
            // not looked at.
            SetTexts(r, AvifTexts);
        } else if (TypeIs(child.type, "hvcC")) {
            SetTexts(r, HeicTexts);
        }
        // Nothing can follow a child that runs to the end of the data.
        if (rest == Unlimited)
            return true;
        s.skipExact(rest);
    }
    return false;
}

} // namespace

// Skips top-level boxes, "ftyp" among them, until "meta" is found, and builds the record from that
// box alone.
ImageSniffRecord SniffIsoBmffImage(Stream& s)
{
    for (;;) {
        BoxHeader box = ReadBoxHeader(s);
        if (TypeIs(box.type, "meta")) {
            uint64_t content = box.toEnd ? Unlimited : box.contentSize;
            if (content < 4)
                throw KT::invalid_input();
            s.skipExact(4); // version and flags
            ImageSniffRecord r;
            (void)WalkMetaChildren(s, content == Unlimited ? Unlimited : content - 4, r);
            // The name is set only by a codec configuration box, so a "meta" without one is
            // refused, as is one without a size.
            if (r.name == nullptr || r.width == 0 || r.height == 0)
                throw KT::invalid_input();
            r.transparency = 0;
            return r;
        }
        // The "meta" box has to come before the media data; a file with the order reversed is
        // refused.
        if (TypeIs(box.type, "mdat") || box.toEnd)
            throw KT::invalid_input();
        s.skipExact(box.contentSize);
    }
}

ImageSniffRecord SniffImageStream(KT::fileIn& s)
{
    s.seek(0);
    uint8_t b[8];
    s.readExact(b, 2);
    // Two bytes choose the reader. Readers called with s itself go on from the third byte.
    if (b[0] == 'G' && b[1] == 'I')
        return SniffGif(s);
    if (b[0] == 0x89 && b[1] == 'P')
        return SniffPng(s);
    if (b[0] == 'R' && b[1] == 'I')
        return SniffWebP(s);
    if (b[0] == 'B' && b[1] == 'M')
        return SniffBmp(s);
    if ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))
        return SniffTiff(s, b[0]);
    if (b[0] == 0xFF && b[1] == 0xD8)
        return SniffJpeg(s);
    if (b[0] == 0xFF && b[1] == 0x0A) {
        // The two bytes are the codestream signature, which SniffJpegXl checks itself, so they are
        // put back.
        KT::streamPrefixed prefixed(b, 2, s);
        return SniffJpegXl(prefixed);
    }
    if (b[0] == 0x00 && b[1] == 0x00) {
        // Two zero bytes may start an icon or the 32-bit size of a first box. The type at offset 4
        // decides, and all eight bytes are replayed because these readers parse from the start.
        s.readExact(b + 2, 6);
        KT::streamPrefixed prefixed(b, 8, s);
        if (std::memcmp(b + 4, "JXL ", 4) == 0) {
            // The signature box needs no special step, since the unboxer skips boxes that hold no
            // codestream.
            jxl_unbox_codestream codestream(prefixed);
            return SniffJpegXl(codestream);
        }
        if (std::memcmp(b + 4, "ftyp", 4) == 0)
            return SniffIsoBmffImage(prefixed);
        return SniffIco(prefixed);
    }
    throw KT::invalid_input();
}

ImageInfo MakeImageInfo(const ImageSniffRecord& record)
{
    ImageInfo info;
    info.name = record.name;
    info.mime = record.mime;
    info.width = record.width;
    info.height = record.height;
    info.bits = record.bits;
    info.transparency = record.transparency;
    // AVIF, HEIC and JPEG XL are missing from IndexedNames, so for them formatIndex keeps its
    // initial value.
    if (record.name != nullptr) {
        for (size_t i = 0; i < std::size(IndexedNames); ++i) {
            if (std::strcmp(record.name, IndexedNames[i]) == 0)
                info.formatIndex = static_cast<int32_t>(i + 1);
        }
    }
    return info;
}

ImageInfo SniffImage(const uint8_t* bytes, size_t length)
{
    try {
        // Null bytes become an empty stream, whose first read throws and so ends in the empty
        // result below.
        KT::fileInMemRef stream(bytes, bytes == nullptr ? 0 : length);
        return MakeImageInfo(SniffImageStream(stream));
    } catch (...) {
        return ImageInfo{};
    }
}

// A false answer also covers a size of zero, so it does not prove that the bytes can be decoded.
// The absolute values are taken in 64 bits, where even a height of -2147483648 has a positive
// counterpart.
bool DeclaresTooManyPixels(const uint8_t* bytes, size_t length)
{
    const ImageInfo info = SniffImage(bytes, length);
    if (info.width == 0 || info.height == 0)
        return false;
    // A bitmap stored top down states a negative height.
    return !XImage::SizeAllowed(static_cast<uint64_t>(std::llabs(info.width)),
        static_cast<uint64_t>(std::llabs(info.height)));
}
