/*
 * Converts between bitmap bytes and an XImage. DecodeBmp and DecodeIco check their own container
 * headers and hand the bitmap inside to DecodeDib, except that an icon entry starting with the PNG
 * signature goes to DecodePng. DecodeDib works strictly in order: header, size check, masks,
 * allocation, palette, pixels, then alpha, because each step yields the offset or layout the next
 * one needs. The image type is set only after the inner decode succeeded. EncodeBmp writes the
 * rows straight from the image, since XImage stores them in the order and padding a BMP uses.
 */
#include "foundation/core/XByteOrder.h"
#include "foundation/image/internal/ImageCodecs.h"

#include <algorithm>
#include <cstring>

// BMP files and the bitmaps inside ICO files. Every offset and length taken
// from the file is checked against the data before it is used.

namespace {

// Writes the low 16 bits of v, low byte first; higher bits are dropped by the casts, which PutLe32
// and the depth field rely on being harmless.
void PutLe16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, so 0x12345678 is appended as 78 56 34 12.
void PutLe32(std::vector<uint8_t>& out, uint32_t v)
{
    PutLe16(out, v & 0xFFFF);
    PutLe16(out, v >> 16);
}

// Extracts a field through a bit mask and scales it to 8 bits.
struct MaskField {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;

    // For the mask 0x7C00 the shift becomes 10 and max 31. A zero mask has to return early: the
    // loop below would find no set bit to stop at. It leaves max at 0, which Get takes as "no such
    // field".
    explicit MaskField(uint32_t m) : mask(m)
    {
        if (mask == 0)
            return;
        while (((mask >> shift) & 1) == 0)
            ++shift;
        max = mask >> shift;
        while (max & (max + 1)) // not contiguous: keep the low run
            max >>= 1;
    }
    // Maps 0..max onto 0..255, rounding down: with max 31 a field of 31 gives 255 and one of 16
    // gives 16 * 255 / 31 = 131. The product is formed in 64 bits because a wide mask would
    // overflow 32.
    uint8_t Get(uint32_t pixel) const
    {
        if (max == 0)
            return 0;
        uint32_t v = (pixel >> shift) & max;
        return static_cast<uint8_t>(uint64_t{v} * 255 / max);
    }
};

// Values of the header's compression field that DecodeDib accepts, the run-length and bitfields
// forms only together with matching depths.
constexpr uint32_t BiRgb = 0;
constexpr uint32_t BiRle8 = 1;
constexpr uint32_t BiRle4 = 2;
constexpr uint32_t BiBitfields = 3;

// Run-length encoded rows (8 or 4 bits per pixel), bottom row first. Pixels
// the data never reaches keep index 0; runs beyond the picture are dropped.
void DecodeRle(XImage& image, const uint8_t* data, size_t length, bool fourBit)
{
    const uint32_t width = image.GetWidth();
    const uint32_t height = image.GetHeight();
    // 64 bits: repeated moves cannot wrap around onto the picture.
    uint64_t x = 0;
    uint64_t y = 0;
    // x advances with each pixel put, while y changes only through the end-of-line and move codes,
    // so a run never wraps into the next row.
    auto put = [&](uint8_t index) {
        if (x < width && y < height)
            image.SetPixelIndex(static_cast<uint32_t>(x), static_cast<uint32_t>(y), index);
        ++x;
    };
    size_t at = 0;
    // Every step starts with a pair of bytes. Data that ends early just stops the decoding: what
    // was drawn stays and DecodeDib still reports success.
    while (at + 2 <= length && y < height) {
        uint8_t count = data[at];
        uint8_t value = data[at + 1];
        at += 2;
        // A repeated value. With 4 bits the two halves alternate, high half first: count 5 with
        // value 0x3A gives 3, A, 3, A, 3.
        if (count > 0) {
            for (uint32_t i = 0; i < count && x < width; ++i)
                put(fourBit ? static_cast<uint8_t>(i % 2 ? value & 0x0F : value >> 4) : value);
            continue;
        }
        if (value == 0) { // end of line
            x = 0;
            ++y;
        } else if (value == 1) { // end of bitmap
            return;
        } else if (value == 2) { // move right and up
            if (at + 2 > length)
                return;
            x += data[at];
            y += data[at + 1];
            at += 2;
        } else { // absolute run of value pixels, padded to 16 bits
            // Four-bit pixels are packed two to a byte, so 5 pixels take 3 bytes, and the padding
            // below makes that 4.
            size_t bytes = fourBit ? (value + 1u) / 2 : value;
            if (at + bytes > length)
                return;
            for (uint32_t i = 0; i < value && x < width; ++i) {
                uint8_t b = data[at + (fourBit ? i / 2 : i)];
                put(fourBit ? static_cast<uint8_t>(i % 2 ? b & 0x0F : b >> 4) : b);
            }
            // Skips the whole run even if the row ended sooner, so that the next pair is read from
            // the right place.
            at += bytes + (bytes & 1);
        }
    }
}

} // namespace

// Takes data starting at the bitmap header. pixelOffset counts from there, and 0 means that the
// pixels follow the header, masks and palette directly. andMask is set for icons, whose colour
// rows are followed by a one-bit transparency mask.
bool XImageCodecs::DecodeDib(XImage& image, const uint8_t* data, size_t length, size_t pixelOffset, bool andMask)
{
    if (length < 12)
        return Fail(image, "bitmap header cut short");
    uint32_t headerSize = ReadUInt32LE(data);
    if (headerSize < 12 || headerSize > length)
        return Fail(image, "bitmap header size out of range");
    // Signed 64-bit values, so that the smallest 32-bit height can be negated and width times
    // height cannot overflow.
    int64_t width;
    int64_t height;
    uint32_t bpp;
    uint32_t compression = BiRgb;
    uint32_t coloursUsed = 0;
    size_t paletteEntrySize = 4;
    // The short header has unsigned 16-bit sides, no compression field and palette entries of 3
    // bytes instead of 4.
    if (headerSize < 40) {
        width = ReadUInt16LE(data + 4);
        height = ReadUInt16LE(data + 6);
        bpp = ReadUInt16LE(data + 10);
        paletteEntrySize = 3;
    } else {
        width = static_cast<int32_t>(ReadUInt32LE(data + 4));
        height = static_cast<int32_t>(ReadUInt32LE(data + 8));
        bpp = ReadUInt16LE(data + 14);
        compression = ReadUInt32LE(data + 16);
        coloursUsed = ReadUInt32LE(data + 32);
    }
    // A negative height marks rows stored from the top down; it is made positive before the size
    // check.
    bool topDown = height < 0;
    if (topDown)
        height = -height;
    // An icon's header counts the colour rows and the mask rows together: 64 means a picture 32
    // pixels high. A height of 1 becomes 0 and is refused by the size check.
    if (andMask)
        height /= 2;
    if (width <= 0 || !SizeAllowed(static_cast<uint64_t>(width), static_cast<uint64_t>(height)))
        return Fail(image, "bitmap size out of range");
    bool rle = (compression == BiRle8 && bpp == 8) || (compression == BiRle4 && bpp == 4);
    if (compression != BiRgb && !rle && !(compression == BiBitfields && (bpp == 16 || bpp == 32)))
        return Fail(image, "bitmap compression not supported");
    if (rle && topDown)
        return Fail(image, "run-length bitmaps are stored bottom-up");

    // Colour masks: in the header from version 2 on, after a 40-byte header
    // when the bitfields form is used, else the defaults.
    uint32_t masks[4] = {0, 0, 0, 0};
    // Runs along behind the header, the masks and the palette, and becomes the pixel position when
    // the caller gave none.
    size_t afterHeader = headerSize;
    if (compression == BiBitfields) {
        size_t maskAt = headerSize >= 52 ? 40 : headerSize;
        if (maskAt + 12 > length)
            return Fail(image, "bitmap masks cut short");
        for (int i = 0; i < 3; ++i)
            masks[i] = ReadUInt32LE(data + maskAt + 4 * i);
        if (headerSize >= 56)
            masks[3] = ReadUInt32LE(data + 52);
        if (headerSize < 52)
            afterHeader += 12;
    } else if (bpp == 16) {
        // Five bits each of red, green and blue, with the top bit unused.
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bpp == 32) {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
        if (headerSize >= 56)
            masks[3] = ReadUInt32LE(data + 52);
    }

    // 16 and 32-bit pixels are expanded to 24 bits, as XImage has no deeper form; palette depths
    // are kept.
    uint32_t outBpp;
    switch (bpp) {
    case 1:
    case 4:
    case 8:
        outBpp = bpp;
        break;
    case 16:
    case 24:
    case 32:
        outBpp = 24;
        break;
    default:
        return Fail(image, "bitmap depth not supported");
    }
    if (!image.Create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), outBpp))
        return false;

    if (bpp <= 8) {
        // A count of 0 means a full palette, and a count too large for the depth is treated the
        // same way: at 4 bits both 0 and 300 give 16 entries.
        uint64_t entries = coloursUsed == 0 || coloursUsed > (1u << bpp) ? (1u << bpp) : coloursUsed;
        if (afterHeader + entries * paletteEntrySize > length)
            return Fail(image, "bitmap palette cut short");
        std::vector<XImage::Rgb> palette(entries);
        for (size_t i = 0; i < entries; ++i) {
            const uint8_t* p = data + afterHeader + i * paletteEntrySize;
            palette[i] = XImage::Rgb{p[0], p[1], p[2], 0};
        }
        // Replaces the grey ramp that Create made, so it must come after Create.
        image.SetPalette(std::move(palette));
        afterHeader += entries * paletteEntrySize;
    }

    size_t offset = pixelOffset != 0 ? pixelOffset : afterHeader;
    if (rle) {
        if (offset > length)
            return Fail(image, "bitmap pixels cut short");
        DecodeRle(image, data + offset, length - offset, bpp == 4);
        return true;
    }
    // File rows are padded to 4 bytes: 3 pixels of 16 bits need 6 bytes and occupy (48 + 31) / 32
    // * 4 = 8.
    uint64_t stride = ((static_cast<uint64_t>(width) * bpp + 31) / 32) * 4;
    uint64_t pixelBytes = stride * static_cast<uint64_t>(height);
    // Comparing with length - offset after testing offset keeps the subtraction from wrapping.
    // This one check covers all the row reads in the loop below.
    if (offset > length || pixelBytes > length - offset)
        return Fail(image, "bitmap pixels cut short");
    const uint8_t* pixels = data + offset;

    MaskField red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
    bool anyAlpha = false;
    std::vector<uint8_t> alphaValues;
    // 32-bit pixels may carry alpha: through an alpha mask, or in the fourth
    // byte of the plain form (icons, and the bitmaps this kit writes). A
    // fourth byte that is 0 everywhere is padding, and the picture is opaque.
    if (bpp == 32 && (masks[3] != 0 || compression == BiRgb))
        alphaValues.assign(static_cast<size_t>(width * height), 0);

    for (uint32_t row = 0; row < static_cast<uint32_t>(height); ++row) {
        // Stored row y of the file, bottom first unless the file is top-down.
        uint32_t y = topDown ? static_cast<uint32_t>(height) - 1 - row : row;
        const uint8_t* in = pixels + stride * row;
        uint8_t* out = image.GetBits(y);
        // These depths have the same layout in the file and in the image, so whole rows are
        // copied, padding included.
        if (bpp <= 8 || bpp == 24) {
            std::memcpy(out, in, static_cast<size_t>(std::min<uint64_t>(stride, image.GetEffWidth())));
            continue;
        }
        for (uint32_t x = 0; x < static_cast<uint32_t>(width); ++x) {
            uint32_t v = bpp == 16 ? ReadUInt16LE(in + 2 * size_t{x}) : ReadUInt32LE(in + 4 * size_t{x});
            if (bpp == 32 && compression == BiRgb && masks[3] == 0) {
                // Plain 32-bit: blue, green, red and the fourth byte.
                out[3 * size_t{x}] = in[4 * size_t{x}];
                out[3 * size_t{x} + 1] = in[4 * size_t{x} + 1];
                out[3 * size_t{x} + 2] = in[4 * size_t{x} + 2];
                if (!alphaValues.empty()) {
                    uint8_t a = in[4 * size_t{x} + 3];
                    // Indexed by the stored row y and not by the file row, so the values line up
                    // with the alpha plane for both row orders.
                    alphaValues[size_t{y} * size_t(width) + x] = a;
                    anyAlpha |= a != 0;
                }
                continue;
            }
            out[3 * size_t{x}] = blue.Get(v);
            out[3 * size_t{x} + 1] = green.Get(v);
            out[3 * size_t{x} + 2] = red.Get(v);
            if (!alphaValues.empty() && masks[3] != 0) {
                uint8_t a = alpha.Get(v);
                alphaValues[size_t{y} * size_t(width) + x] = a;
                anyAlpha |= a != 0;
            }
        }
    }

    // Whether the alpha values count is known only after the last row, which is why they are
    // collected first. Once one is nonzero they take precedence over an icon's AND mask.
    if (anyAlpha) {
        image.AlphaCreate();
        for (uint32_t y = 0; y < static_cast<uint32_t>(height); ++y) {
            for (uint32_t x = 0; x < static_cast<uint32_t>(width); ++x)
                image.AlphaSet(x, y, alphaValues[size_t{y} * size_t(width) + x]);
        }
    } else if (andMask) {
        // The AND mask follows the colour rows: a set bit is a transparent
        // pixel. Icons without a complete mask are taken as opaque.
        uint64_t maskStride = ((static_cast<uint64_t>(width) + 31) / 32) * 4;
        uint64_t maskAt = offset + pixelBytes;
        if (maskAt <= length && maskStride * static_cast<uint64_t>(height) <= length - maskAt) {
            // AlphaCreate starts the plane opaque, so only the transparent pixels need to be
            // written.
            image.AlphaCreate();
            for (uint32_t row = 0; row < static_cast<uint32_t>(height); ++row) {
                uint32_t y = topDown ? static_cast<uint32_t>(height) - 1 - row : row;
                const uint8_t* in = data + maskAt + maskStride * row;
                for (uint32_t x = 0; x < static_cast<uint32_t>(width); ++x) {
                    // The leftmost pixel is the top bit of its byte: pixel 10 is bit 5 of byte 1.
                    if ((in[x >> 3] >> (7 - (x & 7))) & 1)
                        image.AlphaSet(x, y, 0);
                }
            }
        }
    }
    return true;
}

bool XImageCodecs::DecodeBmp(XImage& image, const uint8_t* data, size_t length)
{
    if (length < 14 + 12 || data[0] != 'B' || data[1] != 'M')
        return Fail(image, "not a BMP file");
    uint32_t pixelOffset = ReadUInt32LE(data + 10);
    // The offset counts from the start of the file and is reduced by the 14-byte file header
    // below. The lower limit leaves at least 12 after that, so DecodeDib never mistakes it for the
    // 0 that means "not given".
    if (pixelOffset < 14 + 12 || pixelOffset > length)
        return Fail(image, "BMP pixel offset out of range");
    if (!DecodeDib(image, data + 14, length - 14, pixelOffset - 14, false))
        return false;
    SetType(image, XImage::TypeBmp);
    return true;
}

bool XImageCodecs::DecodeIco(XImage& image, const uint8_t* data, size_t length)
{
    if (length < 6 || ReadUInt16LE(data + 2) != 1)
        return Fail(image, "not an icon file");
    uint16_t count = ReadUInt16LE(data + 4);
    if (count < 1 || count > 100 || 6 + 16 * size_t{count} > length)
        return Fail(image, "icon directory out of range");

    // The largest entry, the same one the header sniffing reports.
    const uint8_t* chosen = nullptr;
    uint32_t bestWidth = 0, bestHeight = 0, bestBits = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* e = data + 6 + 16 * size_t{i};
        // A side is stored in one byte, where 0 stands for 256.
        uint32_t w = e[0] == 0 ? 256 : e[0];
        uint32_t h = e[1] == 0 ? 256 : e[1];
        uint32_t bits = ReadUInt16LE(e + 6);
        // An entry replaces the choice only if it is no smaller in width, height and bit count, so
        // among equals the last one wins. The first entry always passes against the zeros, so
        // chosen is set once the loop ends.
        if (w >= bestWidth && h >= bestHeight && bits >= bestBits) {
            bestWidth = w, bestHeight = h, bestBits = bits;
            chosen = e;
        }
    }
    uint32_t size = ReadUInt32LE(chosen + 8);
    uint32_t offset = ReadUInt32LE(chosen + 12);
    // The minimum of 12 bytes is the shortest bitmap header. Testing offset first keeps length -
    // offset from wrapping.
    if (offset > length || size > length - offset || size < 12)
        return Fail(image, "icon entry out of range");
    const uint8_t* entry = data + offset;
    static const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bool ok = size >= 8 && std::memcmp(entry, pngSignature, 8) == 0 ? DecodePng(image, entry, size)
                                                                     : DecodeDib(image, entry, size, 0, true);
    if (!ok)
        return false;
    // Set last, so the result is reported as an icon whichever decoder read the entry.
    SetType(image, XImage::TypeIco);
    return true;
}

// Appends to out and leaves what it already holds.
bool XImageCodecs::EncodeBmp(const XImage& image, std::vector<uint8_t>& out)
{
    const uint32_t width = image.GetWidth();
    const uint32_t height = image.GetHeight();
    bool alpha = image.AlphaIsValid();
    // With alpha: 32 bits per pixel (blue, green, red, alpha); palette images
    // keep their depth and palette.
    uint32_t bpp = alpha ? 32 : image.GetBpp();
    size_t paletteCount = bpp <= 8 ? std::min(image.GetPalette().size(), size_t{1} << bpp) : 0;
    uint64_t stride = ((uint64_t{width} * bpp + 31) / 32) * 4;
    uint64_t pixelBytes = stride * height;
    uint64_t offset = 14 + 40 + 4 * paletteCount;
    // The format keeps sizes and offsets in 32 bits. The test comes before the first byte is
    // written, so a refusal leaves out unchanged.
    if (offset + pixelBytes > 0xFFFFFFFFu)
        return false;

    out.reserve(out.size() + offset + pixelBytes);
    out.push_back('B');
    out.push_back('M');
    PutLe32(out, static_cast<uint32_t>(offset + pixelBytes));
    PutLe32(out, 0);
    PutLe32(out, static_cast<uint32_t>(offset));
    PutLe32(out, 40);
    PutLe32(out, width);
    // A positive height declares bottom-up rows, which is how the image stores them.
    PutLe32(out, height);
    PutLe16(out, 1);
    PutLe16(out, bpp);
    PutLe32(out, BiRgb);
    PutLe32(out, static_cast<uint32_t>(pixelBytes));
    PutLe32(out, 2835); // 72 dpi
    PutLe32(out, 2835);
    PutLe32(out, static_cast<uint32_t>(paletteCount));
    PutLe32(out, 0);
    for (size_t i = 0; i < paletteCount; ++i) {
        const XImage::Rgb& c = image.GetPalette()[i];
        out.insert(out.end(), {c.blue, c.green, c.red, 0});
    }
    for (uint32_t y = 0; y < height; ++y) {
        if (!alpha) {
            const uint8_t* row = image.GetBits(y);
            // Without alpha the file has the image's own depth, so stride equals the stored row
            // length and the padding bytes are copied along.
            out.insert(out.end(), row, row + stride);
            continue;
        }
        for (uint32_t x = 0; x < width; ++x) {
            // GetPixelColor delivers the alpha in reserved, which becomes the fourth byte that
            // DecodeDib looks for in plain 32-bit pixels.
            XImage::Rgb c = image.GetPixelColor(x, y);
            out.insert(out.end(), {c.blue, c.green, c.red, c.reserved});
        }
    }
    return true;
}
