/*
 * Turns GIF bytes in memory into the pixels, palette and optional alpha plane of an XImage. giflib
 * pulls its input through a read callback that advances a cursor over the caller's buffer. The
 * decoder walks the records in file order, so a transparent colour announced by an extension is
 * known before the picture record arrives. That first picture is painted over a prefilled screen,
 * and decoding ends there, so later frames of an animation are not read.
 */
#include "foundation/image/internal/ImageCodecs.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

// The first picture of a GIF file on its logical screen, as an 8-bit palette
// image. Records are read one at a time, so a frame that claims a huge size
// is refused before giflib allocates anything for it.

namespace {

// The bytes are borrowed and must outlive the giflib handle. position never passes length, which
// keeps the subtraction in ReadFromMemory from wrapping.
struct GifSource {
    const uint8_t* data;
    size_t length;
    size_t position;
};

// Returns fewer bytes than asked at the end of the data, which giflib takes as a read error. With
// length 100 and position 95, a request for 10 copies 5, and the next one returns 0.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int count)
{
    auto* source = static_cast<GifSource*>(gif->UserData);
    size_t n = std::min(static_cast<size_t>(count < 0 ? 0 : count), source->length - source->position);
    std::memcpy(out, source->data + source->position, n);
    source->position += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const
    {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

} // namespace

bool XImageCodecs::DecodeGif(XImage& image, const uint8_t* data, size_t length)
{
    GifSource source{data, length, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, ReadFromMemory, &error));
    if (!gif)
        return Fail(image, "GIF header not readable");
    // giflib holds the sizes as signed ints, so negatives become 0 before the cast could turn them
    // into huge values.
    const uint32_t width = static_cast<uint32_t>(std::max(0, gif->SWidth));
    const uint32_t height = static_cast<uint32_t>(std::max(0, gif->SHeight));
    if (!SizeAllowed(width, height))
        return Fail(image, "GIF size out of range");

    // -1 lies outside the byte range, so it cannot be confused with a real palette index, 0
    // included.
    int transparent = -1;
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR)
            return Fail(image, "GIF data broken");
        if (record == TERMINATE_RECORD_TYPE)
            return Fail(image, "GIF without a picture");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR)
                return Fail(image, "GIF data broken");
            // block[0] is the length of the sub-block and its data starts at block[1]. Bit 0 of
            // the flags says whether the index in block[4] counts; a later control block without
            // it resets the value to -1.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4)
                transparent = (block[1] & 1) ? block[4] : -1;
            // The remaining sub-blocks must be consumed, or the next record read would start in
            // the middle of this extension.
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
                    return Fail(image, "GIF data broken");
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE)
            continue;

        if (DGifGetImageDesc(gif.get()) == GIF_ERROR)
            return Fail(image, "GIF data broken");
        const GifImageDesc& frame = gif->Image;
        // A frame's own colour map takes precedence over the one shared by the whole file.
        const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
        if (map == nullptr || frame.Width <= 0 || frame.Height <= 0 || frame.Width > 65535 || frame.Height > 65535)
            return Fail(image, "GIF frame not usable");

        // The image has the size of the screen, not of the frame, which may be smaller or reach
        // beyond the edges.
        if (!image.Create(width, height, 8, XImage::TypeGif))
            return false;
        std::vector<XImage::Rgb> palette(static_cast<size_t>(map->ColorCount));
        for (int i = 0; i < map->ColorCount; ++i)
            palette[size_t(i)] = XImage::Rgb{map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red, 0};
        image.SetPalette(std::move(palette));

        // The screen outside the frame shows the background colour, or
        // nothing when the file has a transparent colour.
        uint8_t background = static_cast<uint8_t>(gif->SBackGroundColor < map->ColorCount ? gif->SBackGroundColor : 0);
        for (uint32_t y = 0; y < height; ++y)
            std::memset(image.GetBits(y), background, width);
        // Everything starts fully transparent; only pixels the frame covers with another colour
        // become opaque below.
        if (transparent >= 0) {
            image.AlphaCreate();
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x)
                    image.AlphaSet(x, y, 0);
        }

        std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
        // Interlaced rows arrive in four passes.
        static const int passStart[4] = {0, 4, 2, 1};
        // For a frame 10 rows high the passes deliver rows 0 and 8, then 4, then 2 and 6, then 1,
        // 3, 5, 7 and 9.
        static const int passStep[4] = {8, 8, 4, 2};
        int passes = frame.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            int start = frame.Interlace ? passStart[pass] : 0;
            int step = frame.Interlace ? passStep[pass] : 1;
            for (int row = start; row < frame.Height; row += step) {
                if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR)
                    return true; // a cut-off file keeps the rows read so far
                // Rows outside the screen are dropped only after being read, because the
                // compressed data can only be decoded in sequence.
                int64_t screenRow = int64_t{frame.Top} + row;
                if (screenRow < 0 || screenRow >= height)
                    continue;
                // Image rows are stored bottom-up: on a screen 100 high, screen row 0 goes to y
                // 99.
                uint32_t y = height - 1 - static_cast<uint32_t>(screenRow);
                uint8_t* out = image.GetBits(y);
                for (int col = 0; col < frame.Width; ++col) {
                    int64_t x = int64_t{frame.Left} + col;
                    if (x < 0 || x >= width)
                        continue;
                    out[x] = line[size_t(col)];
                    if (transparent >= 0)
                        image.AlphaSet(static_cast<uint32_t>(x), y, line[size_t(col)] == transparent ? 0 : 255);
                }
            }
        }
        return true;
    }
}
