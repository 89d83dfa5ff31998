// Hostile pictures: a decode costs what the file holds and what its picture
// needs, never what the file merely claims.
#include "foundation/image/XImage.h"
#include "tests/foundation/image/ImageBombs.h"
#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr uint64_t kGigabyte = uint64_t{1} << 30;
constexpr int64_t kMiB = 1 << 20;

TEST(ImageBombs, PngBombsDecodeTheirPixelWithinTheirOwnSize)
{
    struct Case {
        const char* name;
        ImageBombs::Bytes bytes;
    };
    const Case cases[] = {
        {"1 GB of zeros after the row in IDAT", ImageBombs::PngWithIdatBomb(kGigabyte)},
        {"iCCP profile inflating to 1 GB", ImageBombs::PngWithIccpBomb(kGigabyte)},
        {"iCCP profile inflating to 50 MB", ImageBombs::PngWithIccpBomb(50 * kMiB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool decoded = false;
        uint8_t pixel = 0;
        std::string error;
        const int64_t peak = PeakHeapBytesDuring([&] {
            XImage image;
            decoded = image.Decode(c.bytes.data(), c.bytes.size(), XImage::TypePng);
            error = image.GetLastError();
            if (decoded && image.GetWidth() == 1 && image.GetHeight() == 1)
                pixel = image.GetPixelColor(0, 0).red;
        });
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(pixel, 0x5A);
        // The decoder's own state (libpng, one zlib window, a row) is far
        // below a megabyte; the bombs' inflated data never needs holding.
        EXPECT_LT(peak, int64_t(c.bytes.size()) + kMiB) << "file of " << c.bytes.size() << " bytes";
    }
}

TEST(ImageBombs, PngDecodeStopsInflatingOnceTheRowsAreRead)
{
    // The file breaks off inside the compressed data that follows the one
    // row; the picture is complete before that point, so reading must not go
    // on to where the data ends.
    const ImageBombs::Bytes bytes = ImageBombs::PngWithIdatBomb(64 * kMiB, true);
    XImage image;
    ASSERT_TRUE(image.Decode(bytes.data(), bytes.size(), XImage::TypePng)) << image.GetLastError();
    EXPECT_EQ(image.GetPixelColor(0, 0).red, 0x5A);
}

TEST(ImageBombs, TiffWhoseStripsCannotFillItsFrameFailsBeforeAllocatingIt)
{
    // 46,340 x 768 grey pixels (a 142 MB RGBA frame) claimed over a 180-byte strip.
    const ImageBombs::Bytes bomb = ImageBombs::TiffWithShortStrip(46340, 768, 180);
    bool decoded = true;
    std::string error;
    const int64_t peak = PeakHeapBytesDuring([&] {
        XImage image;
        decoded = image.Decode(bomb.data(), bomb.size(), XImage::TypeTiff);
        error = image.GetLastError();
    });
    EXPECT_FALSE(decoded);
    EXPECT_EQ(error, "TIFF data too short for its size");
    EXPECT_LT(peak, kMiB);

    // The same layout with a strip that holds every pixel still decodes.
    const ImageBombs::Bytes whole = ImageBombs::TiffWithShortStrip(30, 6, 180);
    XImage image;
    ASSERT_TRUE(image.Decode(whole.data(), whole.size(), XImage::TypeTiff)) << image.GetLastError();
    EXPECT_EQ(image.GetWidth(), 30u);
    EXPECT_EQ(image.GetHeight(), 6u);
    const uint8_t last = static_cast<uint8_t>(179 * 7);
    EXPECT_EQ(image.GetPixelColor(29, 0).red, last); // bottom-up rows: y 0 is the last row
}

} // namespace
