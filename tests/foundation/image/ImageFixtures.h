#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Test images made on the spot: the raster formats through their reference
// libraries (not through the code under test), the container formats from
// hand-written header bytes.
namespace fixtures {

using Bytes = std::vector<uint8_t>;

struct Rgba {
    uint8_t r, g, b, a;
};
// Colour of picture pixel (x, y), y = 0 at the top.
using Painter = std::function<Rgba(uint32_t x, uint32_t y)>;

Rgba Gradient(uint32_t x, uint32_t y);

Bytes MakeJpeg(uint32_t width, uint32_t height, const Painter& paint, int quality = 90, bool grey = false);

// A four-component JPEG written as Adobe CMYK (inverted ink values), with
// the samples (red, green, blue, 255): readers that follow the Adobe
// convention see the painted colours.
Bytes MakeCmykJpeg(uint32_t width, uint32_t height, const Painter& paint);

struct PngOptions {
    int colourType = 2; // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    bool trns = false;     // a tRNS chunk (colour types 0, 2 and 3)
    bool interlace = false;
    // Palette for colour type 3: up to 256 colours, pixel index = red % size.
    std::vector<Rgba> palette;
};
Bytes MakePng(uint32_t width, uint32_t height, const Painter& paint, const PngOptions& options = {});
inline PngOptions Png(int colourType, int bitDepth = 8, bool trns = false, bool interlace = false,
    std::vector<Rgba> palette = {})
{
    PngOptions o;
    o.colourType = colourType;
    o.bitDepth = bitDepth;
    o.trns = trns;
    o.interlace = interlace;
    o.palette = std::move(palette);
    return o;
}

// GIF with a 2^bits-entry global colour table; pixel index = red channel.
Bytes MakeGif(uint32_t width, uint32_t height, const Painter& paint, int bits, int transparentIndex,
    bool interlace = false);

struct TiffOptions {
    bool bigEndian = false;
    int orientation = 1;
    bool alpha = false;
};
Bytes MakeTiff(uint32_t width, uint32_t height, const Painter& paint, const TiffOptions& options = {});
inline TiffOptions Tiff(bool bigEndian, int orientation, bool alpha)
{
    return TiffOptions{bigEndian, orientation, alpha};
}

enum class WebPKind { Lossy, LossyAlpha, Lossless, LosslessAlpha };
Bytes MakeWebP(uint32_t width, uint32_t height, const Painter& paint, WebPKind kind);

// BMP with a 40-byte header: bpp 1, 4 or 8 use palette (index = red % size),
// 24 and 32 hold the colours. topDown stores a negative height.
Bytes MakeBmp(uint32_t width, uint32_t height, const Painter& paint, int bpp, const std::vector<Rgba>& palette = {},
    bool topDown = false);

// ICO: entries of the given sizes (width byte, height byte, bit count), each
// a 32-bit bitmap painted with paint.
struct IcoEntry {
    uint32_t width;
    uint32_t height;
    uint16_t bits;
};
Bytes MakeIco(const std::vector<IcoEntry>& entries, const Painter& paint, uint16_t type = 1);

// A grey ramp palette of n entries (entry i has the value i).
std::vector<Rgba> GreyRamp(size_t n);

// Writes LSB-first bit fields, as JPEG XL headers are laid out.
class BitWriter {
public:
    void Put(uint64_t value, int bits);
    Bytes Finish();

private:
    Bytes bytes_;
    int used_ = 0;
};

// ISO-BMFF box: 32-bit size, type and content.
Bytes Box(const char* type, const Bytes& content);
Bytes FullBoxContent(const Bytes& content); // version and flags first
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Be32(uint32_t v);

} // namespace fixtures
