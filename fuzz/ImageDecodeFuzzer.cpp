#include "foundation/image/XImage.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

// Album art is decoded from whatever a tagger embedded. Decoding must fail
// cleanly on broken bytes and never exceed the pixel cap; what decodes must
// re-encode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XImage image;
    if (!image.Decode(data, size, XImage::TypeUnknown, 64))
        return 0;
    if (uint64_t{image.GetWidth()} * image.GetHeight() > XImage::MaxPixels)
        std::abort();
    // Scaled as the callers scale album art: the longer side to the target,
    // the aspect kept.
    uint32_t width = 0;
    uint32_t height = 0;
    XImage::ScaledSize(image.GetWidth(), image.GetHeight(), 16, width, height);
    if (image.GetWidth() * uint64_t{image.GetHeight()} <= 4096 * 4096 && image.Resample(width, height)) {
        std::vector<uint8_t> out;
        if (!image.Encode(out, XImage::TypePng))
            std::abort();
    }
    return 0;
}
