/*
 * Converts between WebP file bytes and the kit's stored pixels, with libwebp doing the compression
 * both ways. Decoding checks the file's size and tags, reads the header features for dimensions
 * and alpha, and only then has the pixels produced as BGR or BGRA. Encoding picks the matching
 * libwebp call from the image's depth and alpha. libwebp counts rows from the top and the image
 * stores them from the bottom, so row numbers are turned round when rows are copied here.
 */
#include "foundation/image/CxImageWebP.h"

#include "foundation/image/internal/ImageCodecs.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Buffers that libwebp allocates have to go back through WebPFree, so a plain unique_ptr with
// delete would not match.
struct WebPFreer {
    void operator()(uint8_t* p) const { WebPFree(p); }
};
using WebPBytes = std::unique_ptr<uint8_t, WebPFreer>;

} // namespace

bool CxImageWebP::Decode(const uint8_t* data, size_t length)
{
    // Twelve bytes hold the RIFF tag, a four-byte size and the WEBP tag, so both comparisons below
    // stay inside the data.
    if (data == nullptr || length < 12 || length > MaxFileSize)
        return XImageCodecs::Fail(*this, "WebP file size out of range");
    if (std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0)
        return XImageCodecs::Fail(*this, "not a WebP file");

    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, length, &features) != VP8_STATUS_OK)
        return XImageCodecs::Fail(*this, "WebP header not readable");
    // Tested before decoding, because libwebp allocates the whole pixel buffer from these header
    // dimensions.
    if (!XImageCodecs::SizeAllowed(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height)))
        return XImageCodecs::Fail(*this, "WebP image size out of range");

    int width = 0;
    int height = 0;
    if (!features.has_alpha) {
        WebPBytes pixels(WebPDecodeBGR(data, length, &width, &height));
        if (!pixels)
            return XImageCodecs::Fail(*this, "WebP decoding failed");
        if (!Allocate(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 24))
            return false;
        // The first decoded row is the top of the picture: the last stored row.
        size_t rowBytes = std::min(size_t(width) * 3, GetEffWidth());
        // Source rows are packed without padding, so 5 pixels take 15 bytes and row 2 starts at
        // byte 30.
        for (int row = 0; row < height; ++row)
            std::memcpy(XImageCodecs::TopDownRow(*this, static_cast<uint32_t>(row)),
                pixels.get() + size_t(width) * 3 * static_cast<size_t>(row), rowBytes);
    } else {
        WebPBytes pixels(WebPDecodeBGRA(data, length, &width, &height));
        if (!pixels)
            return XImageCodecs::Fail(*this, "WebP decoding failed");
        if (!CreateFromBgra(pixels.get(), static_cast<uint32_t>(width), static_cast<uint32_t>(height), size_t(width) * 4))
            return false;
    }
    SetType(TypeWebP);
    return true;
}

bool CxImageWebP::Encode(std::vector<uint8_t>& out)
{
    if (!IsValid())
        return XImageCodecs::Fail(*this, "no image to encode");
    const uint32_t width = GetWidth();
    const uint32_t height = GetHeight();
    float quality = std::clamp(GetJpegQuality(), 0.0f, 100.0f);
    uint8_t* encoded = nullptr;
    size_t size = 0;

    // Only 24-bit rows without alpha already have the packed BGR layout that libwebp takes; other
    // images are read pixel by pixel through GetPixelColor.
    if (AlphaIsValid() || GetBpp() != 24) {
        // Top-down blue, green, red and alpha of every pixel.
        std::vector<uint8_t> bgra(size_t{width} * height * 4);
        for (uint32_t row = 0; row < height; ++row) {
            // With a height of 4, output row 0 reads stored row 3.
            uint32_t y = height - 1 - row;
            uint8_t* p = bgra.data() + size_t{width} * 4 * row;
            for (uint32_t x = 0; x < width; ++x) {
                Rgb c = GetPixelColor(x, y);
                p[4 * size_t{x}] = c.blue;
                p[4 * size_t{x} + 1] = c.green;
                p[4 * size_t{x} + 2] = c.red;
                p[4 * size_t{x} + 3] = c.reserved;
            }
        }
        size = WebPEncodeBGRA(bgra.data(), static_cast<int>(width), static_cast<int>(height),
            static_cast<int>(width * 4), quality, &encoded);
    } else {
        std::vector<uint8_t> bgr(size_t{width} * height * 3);
        for (uint32_t row = 0; row < height; ++row)
            std::memcpy(bgr.data() + size_t{width} * 3 * row, XImageCodecs::TopDownRow(*this, row), size_t{width} * 3);
        size = WebPEncodeBGR(bgr.data(), static_cast<int>(width), static_cast<int>(height),
            static_cast<int>(width * 3), quality, &encoded);
    }
    // Takes ownership before the size is tested, so the buffer is released on both ways out.
    WebPBytes owned(encoded);
    if (size == 0)
        return XImageCodecs::Fail(*this, "WebP encoding failed");
    out.insert(out.end(), encoded, encoded + size);
    return true;
}
