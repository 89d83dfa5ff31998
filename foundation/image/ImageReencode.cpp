#include "foundation/image/ImageReencode.h"

#include "foundation/core/XBuffer.h"
#include "foundation/image/XImage.h"

#include <algorithm>
#include <vector>

namespace {

// Encodes the image and replaces the buffer's content when that gave bytes.
// The new content is built aside first, so the buffer keeps its old bytes
// whenever anything fails.
bool EncodeInto(XImage& image, XBuffer& buffer, int32_t type)
{
    std::vector<uint8_t> encoded;
    if (!image.Encode(encoded, type) || encoded.empty())
        return false;
    XBuffer replaced;
    if (!replaced.Assign(encoded.data(), encoded.size()))
        return false;
    buffer = std::move(replaced);
    return true;
}

// Palette images other than grey ramps are raised to 24 bits before their
// pixels are changed; grey images keep their palette.
bool RaiseUnlessGrey(XImage& image)
{
    return image.IsGrayScale() || image.IncreaseBpp(24);
}

// A request cannot ask for more than MaxTargetLength pixels a side.
uint32_t ClampedTarget(int32_t targetLength)
{
    return static_cast<uint32_t>(std::clamp(targetLength, MinTargetLength, MaxTargetLength));
}

// Scales the image so that its longer side is target; nothing when it is
// already that long. Resample raises palette images other than grey ramps to
// 24 bits itself, a row at a time.
bool ScaleLongerSideTo(XImage& image, uint32_t target)
{
    if (std::max(image.GetSourceWidth(), image.GetSourceHeight()) == target)
        return true;
    uint32_t newWidth = 0;
    uint32_t newHeight = 0;
    XImage::ScaledSize(image.GetSourceWidth(), image.GetSourceHeight(), target, newWidth, newHeight);
    return image.Resample(newWidth, newHeight);
}

constexpr float kStoredArtQuality = 80.0f;

} // namespace

void RecolourImageBackground(XBuffer& buffer, uint32_t colour, int32_t type)
{
    XImage image;
    if (!image.Decode(buffer.GetData(), buffer.GetSize(), XImage::TypeUnknown) || !RaiseUnlessGrey(image))
        return;
    image.SetJpegQuality(80.0f);

    if (colour != NoRecolour) {
        XImage::Rgb wanted{static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
            static_cast<uint8_t>(colour), 0};
        XImage::Rgb reference = image.GetPixelColor(0, 0);
        auto sameColour = [&](const XImage::Rgb& c) {
            return c.blue == reference.blue && c.green == reference.green && c.red == reference.red;
        };
        bool palette = image.GetBpp() <= 8;
        uint8_t wantedIndex = palette ? image.GetNearestIndex(wanted) : 0;
        for (uint32_t y = 0; y < image.GetHeight(); ++y) {
            uint8_t* row = image.GetBits(y);
            for (uint32_t x = 0; x < image.GetWidth(); ++x) {
                if (!sameColour(image.GetPixelColor(x, y)))
                    continue;
                if (palette) {
                    image.SetPixelIndex(x, y, wantedIndex);
                } else {
                    row[3 * size_t{x}] = wanted.blue;
                    row[3 * size_t{x} + 1] = wanted.green;
                    row[3 * size_t{x} + 2] = wanted.red;
                }
            }
        }
    }
    (void)EncodeInto(image, buffer, type);
}

bool ResizeImageBuffer(XBuffer& buffer, int32_t targetLength, int32_t type, int32_t quality)
{
    return ResizeImage(buffer, targetLength, type, quality) == ResizeOutcome::Resized;
}

ResizeOutcome ResizeImage(XBuffer& buffer, int32_t targetLength, int32_t type, int32_t quality)
{
    uint32_t target = ClampedTarget(targetLength);
    XImage image;
    if (!image.Decode(buffer.GetData(), buffer.GetSize(), XImage::TypeUnknown, target))
        return ResizeOutcome::NotDecoded;

    uint32_t longest = std::max({image.GetSourceWidth(), image.GetSourceHeight(), 1u});
    if (target == longest && image.GetType() == type)
        return ResizeOutcome::Resized;
    if (!ScaleLongerSideTo(image, target))
        return ResizeOutcome::NotMade;
    if (type == XImage::TypeJpeg || type == XImage::TypeWebP)
        image.SetJpegQuality(static_cast<float>(std::clamp(quality, 0, 100)));
    return EncodeInto(image, buffer, type) ? ResizeOutcome::Resized : ResizeOutcome::NotMade;
}

namespace scanner {

bool ResizeImageBuffer(XBuffer& buffer, int32_t targetLength, int32_t type)
{
    const uint32_t target = ClampedTarget(targetLength);
    XImage image;
    if (!image.Decode(buffer.GetData(), buffer.GetSize(), XImage::TypeUnknown, target))
        return false;
    if (image.GetSourceWidth() <= target && image.GetSourceHeight() <= target && image.GetType() == type)
        return false;
    if (!ScaleLongerSideTo(image, target))
        return false;
    image.SetJpegQuality(kStoredArtQuality);
    return EncodeInto(image, buffer, type);
}

bool ReencodeImageBuffer(XBuffer& buffer, int32_t type)
{
    XImage image;
    if (!image.Decode(buffer.GetData(), buffer.GetSize(), XImage::TypeUnknown) || !RaiseUnlessGrey(image))
        return false;
    image.SetJpegQuality(kStoredArtQuality);
    return EncodeInto(image, buffer, type);
}

} // namespace scanner
