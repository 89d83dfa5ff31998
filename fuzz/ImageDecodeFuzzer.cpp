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
    if (image.GetWidth() * uint64_t{image.GetHeight()} <= 4096 * 4096 && image.Resample(16, 16)) {
        std::vector<uint8_t> out;
        if (!image.Encode(out, XImage::TypePng))
            std::abort();
    }
    return 0;
}
