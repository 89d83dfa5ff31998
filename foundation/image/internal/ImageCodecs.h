#pragma once

#include "foundation/image/XImage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The format codecs of XImage. Each decoder checks the size its own header
// states against XImage::MaxPixels before it allocates pixels, and reports
// failure through the image's error text.
class XImageCodecs {
public:
    static bool SizeAllowed(uint64_t width, uint64_t height);

    static bool DecodeJpeg(XImage& image, const uint8_t* data, size_t length, uint32_t shrinkTo);
    static bool EncodeJpeg(const XImage& image, std::vector<uint8_t>& out);
    static bool DecodePng(XImage& image, const uint8_t* data, size_t length);
    static bool EncodePng(const XImage& image, std::vector<uint8_t>& out);
    static bool DecodeGif(XImage& image, const uint8_t* data, size_t length);
    static bool DecodeTiff(XImage& image, const uint8_t* data, size_t length);
    static bool DecodeBmp(XImage& image, const uint8_t* data, size_t length);
    static bool EncodeBmp(const XImage& image, std::vector<uint8_t>& out);
    static bool DecodeIco(XImage& image, const uint8_t* data, size_t length);

    // Access for the codecs to the image's protected parts.
    static bool Allocate(XImage& image, uint32_t width, uint32_t height, uint32_t bpp)
    {
        return image.Allocate(width, height, bpp);
    }
    static void SetType(XImage& image, int32_t type) { image.SetType(type); }
    static void SetSourceSize(XImage& image, uint32_t width, uint32_t height)
    {
        image.SetSourceSize(width, height);
    }
    static bool Fail(XImage& image, std::string text)
    {
        image.SetError(std::move(text));
        return false;
    }

    // Decodes a bitmap without its file header (the form ICO entries use),
    // with the height given in the header counting the AND mask when
    // andMask is set. pixelOffset 0 means: right after header and palette.
    static bool DecodeDib(XImage& image, const uint8_t* data, size_t length, size_t pixelOffset, bool andMask);

    // Writes a picture row given top-down (row 0 is the top) into the image.
    static uint8_t* TopDownRow(XImage& image, uint32_t row) { return image.GetBits(image.GetHeight() - 1 - row); }
    static const uint8_t* TopDownRow(const XImage& image, uint32_t row)
    {
        return image.GetBits(image.GetHeight() - 1 - row);
    }
    // One top-down row as blue, green, red bytes (palette images expanded).
    static void RowToBgr(const XImage& image, uint32_t row, uint8_t* out);
};
