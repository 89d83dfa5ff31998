/*
 * Exercises the re-encoding functions on encoded pictures held in an XBuffer: resizing,
 * recolouring the background, and the scanner forms that resize or convert. Each test makes its
 * input with the fixtures, copies it into a buffer, lets the function replace the content in
 * place, and then sniffs, decodes or compares the bytes. Decoded pictures are addressed from the
 * bottom row up while painters count from the top, so tests that look at single rows mirror y. The
 * format indexes expected here are 1 for JPEG, 2 for PNG, 4 for BMP and 5 for WebP.
 */
#include "foundation/image/ImageReencode.h"

#include "foundation/core/XBuffer.h"
#include "foundation/image/ImageSniff.h"
#include "foundation/image/XImage.h"
#include "tests/foundation/image/ImageFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace fixtures;

namespace {

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void; after a failure
// the test goes on with the buffer as it is.
XBuffer ToBuffer(const Bytes& bytes)
{
    XBuffer buffer;
    EXPECT_TRUE(buffer.Assign(bytes.data(), bytes.size()));
    return buffer;
}

Bytes FromBuffer(const XBuffer& buffer)
{
    return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

// Passes TypeUnknown, so the decoder gets no hint about the format. A failed decode is recorded
// with the decoder's message, but the image is still returned and the checks that follow run on
// it.
XImage DecodeOrFail(const Bytes& bytes)
{
    XImage image;
    EXPECT_TRUE(image.Decode(bytes.data(), bytes.size(), XImage::TypeUnknown)) << image.GetLastError();
    return image;
}

XImage DecodeOrFail(const XBuffer& buffer)
{
    return DecodeOrFail(FromBuffer(buffer));
}

// One colour everywhere, so a lossy codec can be checked with a narrow tolerance at any pixel.
Rgba Flat(uint32_t, uint32_t)
{
    return Rgba{180, 60, 20, 255};
}

// Grey values from 0 to 15 that serve as palette indexes: the fixtures take red modulo the palette
// size, which leaves these unchanged for 16 entries. Pixel (3, 7) gives 17 % 16 = 1.
Rgba Index(uint32_t x, uint32_t y)
{
    uint8_t v = static_cast<uint8_t>((x + 2 * y) % 16);
    return Rgba{v, v, v, 255};
}

// Sixteen different colours, none of them grey: entry 0 is (255, 0, 90) and entry 15 is (120, 225,
// 90). A decoder therefore cannot take the palette for a grey ramp.
std::vector<Rgba> ColourPalette16()
{
    std::vector<Rgba> p;
    for (int i = 0; i < 16; ++i)
        p.push_back(Rgba{static_cast<uint8_t>(255 - i * 9), static_cast<uint8_t>(i * 15), 90, 255});
    return p;
}

} // namespace

// Checks that the longer side becomes the target and the other follows in proportion, for
// enlarging as well as shrinking. For 120 x 300 and target 160 the width is 120 * 160 / 300 = 64.
// The short side does not drop below 1, and targets are brought into the range 1 to 4096.
TEST(ResizeImageBuffer, ScalesTheLongerSideToTheTarget)
{
    // The target applies to the longer side; width, height and formatIndex describe the expected
    // result.
    struct {
        const char* name;
        Bytes bytes;
        int32_t target;
        int32_t type;
        uint32_t width;
        uint32_t height;
        int32_t formatIndex;
    } const cases[] = {
        {"300x200 to 150", MakePng(300, 200, Gradient), 150, XImage::TypeJpeg, 150, 100, 1},
        {"1000x1 to 100 keeps the short side at 1", MakePng(1000, 1, Gradient), 100, XImage::TypeJpeg, 100, 1, 1},
        {"50x50 enlarged to 100", MakeJpeg(50, 50, Gradient), 100, XImage::TypeJpeg, 100, 100, 1},
        {"portrait jpeg to webp", MakeJpeg(120, 300, Gradient), 160, XImage::TypeWebP, 64, 160, 5},
        {"bmp to png", MakeBmp(64, 32, Gradient, 24), 16, XImage::TypePng, 16, 8, 2},
        {"gif to jpeg", MakeGif(40, 30, Index, 4, -1), 20, XImage::TypeJpeg, 20, 15, 1},
        {"tiff to jpeg", MakeTiff(30, 60, Gradient), 30, XImage::TypeJpeg, 15, 30, 1},
        {"ico to png", MakeIco({{32, 32, 32}}, Gradient), 48, XImage::TypePng, 48, 48, 2},
        {"3000x2000 jpeg to 300", MakeJpeg(3000, 2000, Gradient), 300, XImage::TypeJpeg, 300, 200, 1},
        {"odd jpeg 2999x1000 to 120", MakeJpeg(2999, 1000, Gradient), 120, XImage::TypeJpeg, 120, 40, 1},
        {"target above 4096 is clamped", MakePng(10, 5, Gradient), 100000, XImage::TypePng, 4096, 2048, 2},
        {"target 0 is clamped to 1", MakePng(10, 5, Gradient), 0, XImage::TypePng, 1, 1, 2},
        {"negative target is clamped to 1", MakePng(10, 5, Gradient), -300, XImage::TypePng, 1, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XBuffer buffer = ToBuffer(c.bytes);

        // ASSERT ends the whole test at the first failing case, because the checks below need a
        // converted buffer.
        ASSERT_TRUE(ResizeImageBuffer(buffer, c.target, c.type, 80));

        // The sniffed header shows which format was really written; the dimensions are taken from
        // a full decode.
        ImageInfo info = SniffImage(buffer.GetData(), buffer.GetSize());
        EXPECT_EQ(info.formatIndex, c.formatIndex);
        XImage image = DecodeOrFail(buffer);
        EXPECT_EQ(image.GetWidth(), c.width);
        EXPECT_EQ(image.GetHeight(), c.height);
    }
}

TEST(ResizeImageBuffer, ShrinkingKeepsTheColours)
{
    // Left half red, right half blue; the reduced JPEG (decoded at a reduced
    // scale first) still shows them on their sides.
    auto halves = [](uint32_t x, uint32_t) {
        // The seam at 1500 falls on column 150 of the reduced picture.
        return x < 1500 ? Rgba{220, 30, 30, 255} : Rgba{30, 30, 220, 255};
    };
    XBuffer buffer = ToBuffer(MakeJpeg(3000, 3000, halves));

    ASSERT_TRUE(ResizeImageBuffer(buffer, 300, XImage::TypeJpeg, 90));

    XImage image = DecodeOrFail(buffer);
    ASSERT_EQ(image.GetWidth(), 300u);
    ASSERT_EQ(image.GetHeight(), 300u);
    // The bottom row, a middle row and the top row, so damage at either edge would show too.
    for (uint32_t y : {0u, 150u, 299u}) {
        // Columns 20 and 280 lie far from the seam, where blending and JPEG ringing could alter
        // the colours. The tolerance of 12 allows for compression loss.
        XImage::Rgb left = image.GetPixelColor(20, y);
        XImage::Rgb right = image.GetPixelColor(280, y);
        EXPECT_NEAR(left.red, 220, 12);
        EXPECT_NEAR(left.blue, 30, 12);
        EXPECT_NEAR(right.red, 30, 12);
        EXPECT_NEAR(right.blue, 220, 12);
    }
}

// The longer side is already 300 and the type is already JPEG. Comparing the complete bytes is
// stricter than comparing pixels: the source was made at quality 90, so encoding it again at 80
// would show up.
TEST(ResizeImageBuffer, SameSizeAndTypeLeavesTheBytesUntouched)
{
    Bytes jpeg = MakeJpeg(300, 200, Gradient);
    XBuffer buffer = ToBuffer(jpeg);

    ASSERT_TRUE(ResizeImageBuffer(buffer, 300, XImage::TypeJpeg, 80));

    EXPECT_EQ(FromBuffer(buffer), jpeg);
}

// Only the type differs, so the picture must become WebP and keep 300 x 200. The flat source lets
// one pixel in the middle stand for the colours, within 8 levels for two lossy encodings.
TEST(ResizeImageBuffer, SameSizeOtherTypeIsReencodedWithoutResampling)
{
    Bytes jpeg = MakeJpeg(300, 200, Flat);
    XBuffer buffer = ToBuffer(jpeg);

    ASSERT_TRUE(ResizeImageBuffer(buffer, 300, XImage::TypeWebP, 80));

    ImageInfo info = SniffImage(buffer.GetData(), buffer.GetSize());
    EXPECT_EQ(info.formatIndex, 5);
    EXPECT_EQ(info.width, 300);
    EXPECT_EQ(info.height, 200);
    XImage image = DecodeOrFail(buffer);
    XImage::Rgb c = image.GetPixelColor(150, 100);
    EXPECT_NEAR(c.red, 180, 8);
    EXPECT_NEAR(c.green, 60, 8);
    EXPECT_NEAR(c.blue, 20, 8);
}

// Encodes the same picture at qualities 10 and 95 and compares only the sizes, since exact sizes
// depend on the codec library. If the quality were ignored, both results would be equally large
// and the strict comparison would fail.
TEST(ResizeImageBuffer, QualityIsPassedToJpegAndWebP)
{
    for (int32_t type : {XImage::TypeJpeg, XImage::TypeWebP}) {
        SCOPED_TRACE(type);
        XBuffer low = ToBuffer(MakePng(200, 200, Gradient));
        // Copied before low is resized, so both calls start from the same PNG.
        XBuffer high = ToBuffer(FromBuffer(low));

        ASSERT_TRUE(ResizeImageBuffer(low, 100, type, 10));
        ASSERT_TRUE(ResizeImageBuffer(high, 100, type, 95));

        EXPECT_LT(low.GetSize(), high.GetSize());
    }
}

// Alpha has to survive the way to WebP when the source has it, and must not appear when the source
// has none. Both the sniffed header and the decoded image are asked, for PNG and WebP sources.
TEST(ResizeImageBuffer, WebPRoundTripsWithAndWithoutAlpha)
{
    auto transparentCorner = [](uint32_t x, uint32_t y) {
        Rgba c = Gradient(x, y);
        // The transparent 16 x 16 block becomes 8 x 8 when the picture is halved to 32.
        c.a = (x < 16 && y < 16) ? 0 : 255;
        return c;
    };
    struct {
        const char* name;
        Bytes bytes;
        bool alpha;
    } const cases[] = {
        {"png with alpha", MakePng(64, 64, transparentCorner, Png(6)), true},
        {"png without alpha", MakePng(64, 64, Gradient), false},
        {"webp with alpha", MakeWebP(64, 64, transparentCorner, WebPKind::LossyAlpha), true},
        {"webp without alpha", MakeWebP(64, 64, Gradient, WebPKind::Lossy), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XBuffer buffer = ToBuffer(c.bytes);

        ASSERT_TRUE(ResizeImageBuffer(buffer, 32, XImage::TypeWebP, 80));

        ImageInfo info = SniffImage(buffer.GetData(), buffer.GetSize());
        EXPECT_EQ(info.formatIndex, 5);
        EXPECT_EQ(info.transparency, c.alpha ? 1 : 0);
        XImage image = DecodeOrFail(buffer);
        EXPECT_EQ(image.GetType(), XImage::TypeWebP);
        EXPECT_EQ(image.GetWidth(), 32u);
        EXPECT_EQ(image.AlphaIsValid(), c.alpha);
        if (c.alpha) {
            // Top-left corner transparent, the rest opaque.
            EXPECT_EQ(image.AlphaGet(2, 29), 0);
            // Column 25, row 26 from the top, is well outside the transparent corner.
            EXPECT_EQ(image.AlphaGet(25, 5), 255);
        }
    }
}

// Resizing can blend neighbouring pixels. A blend of two greys is again an entry of a full grey
// ramp, so such images may stay at 8 bits, while a blend of two palette colours usually has no
// entry, so the colour palette is expected to come out at 24 bits.
TEST(ResizeImageBuffer, GreyPalettesStayPaletteImagesOthersAreRaised)
{
    struct {
        const char* name;
        Bytes bytes;
        uint32_t bpp;
        bool grey;
    } const cases[] = {
        {"8-bit grey ramp", MakePng(40, 20, [](uint32_t x, uint32_t) {
             // The largest value is 39 * 6 = 234, so the ramp does not wrap.
             uint8_t v = static_cast<uint8_t>(x * 6);
             return Rgba{v, v, v, 255};
         }, Png(0)), 8, true},
        {"4-bit colour palette", MakeBmp(40, 20, Index, 4, ColourPalette16()), 24, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XBuffer buffer = ToBuffer(c.bytes);

        ASSERT_TRUE(ResizeImageBuffer(buffer, 20, XImage::TypePng, 80));

        XImage image = DecodeOrFail(buffer);
        EXPECT_EQ(image.GetWidth(), 20u);
        EXPECT_EQ(image.GetBpp(), c.bpp);
        EXPECT_EQ(image.IsGrayScale(), c.grey);
    }
}

// Whatever goes wrong, decoding or encoding, the call must return false and the caller must still
// hold the original bytes. The cases cover input that cannot be read, an empty buffer, and good
// pictures with a type that cannot be written.
TEST(ResizeImageBuffer, FailuresLeaveTheBufferUnchanged)
{
    // A failed encode (GIF has no encoder) is reported as a failure too.
    auto bigPng = [] {
        Bytes b = MakePng(4, 4, Gradient);
        // The width begins at byte 16, after the 8-byte signature and the length and type of the
        // first chunk, each 4 bytes. The height follows it. Both are big-endian, and 0x4E20 is
        // 20000.
        b[16] = 0x00, b[17] = 0x00, b[18] = 0x4E, b[19] = 0x20; // width 20000
        b[20] = 0x00, b[21] = 0x00, b[22] = 0x4E, b[23] = 0x20; // height 20000
        return b;
    };
    struct {
        const char* name;
        Bytes bytes;
        int32_t type;
    } const cases[] = {
        {"undecodable bytes", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, XImage::TypeJpeg},
        {"empty buffer", Bytes{}, XImage::TypeJpeg},
        {"pixel count above the cap", bigPng(), XImage::TypeJpeg},
        {"type without encoder", MakePng(40, 40, Gradient), XImage::TypeGif},
        {"unknown type", MakePng(40, 40, Gradient), 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XBuffer buffer = ToBuffer(c.bytes);

        EXPECT_FALSE(ResizeImageBuffer(buffer, 20, c.type, 80));

        // Compares the complete content, so a partial write would be noticed as well as a changed
        // size.
        EXPECT_EQ(FromBuffer(buffer), c.bytes);
    }
}

namespace {

// A 16 by 16 icon: background colour A, a frame of colour B, and a few
// pixels of colour A inside the frame.
const Rgba BackgroundA{10, 200, 30, 255};
const Rgba FrameB{250, 250, 5, 255};

// Pixel (7, 7) is tested first because it lies inside the 8 x 8 block that the next condition
// paints with the frame colour.
Rgba Icon(uint32_t x, uint32_t y)
{
    if (x == 7 && y == 7)
        return BackgroundA;
    if (x >= 4 && x < 12 && y >= 4 && y < 12)
        return FrameB;
    return BackgroundA;
}

// Compares the colour only; the alpha of want is ignored.
bool Is(const XImage::Rgb& c, const Rgba& want)
{
    return c.red == want.r && c.green == want.g && c.blue == want.b;
}

} // namespace

// Pixel (7, 7) has the background colour but is enclosed by the frame. Expecting it to change as
// well means that pixels are matched by colour over the whole picture, not by filling outwards
// from a corner.
TEST(RecolourImageBackground, PaintsEveryPixelOfTheBackgroundColour)
{
    XBuffer buffer = ToBuffer(MakePng(16, 16, Icon));
    const uint32_t colour = 0x00FF0080; // red 0x80, green 0x00, blue 0xFF
    const Rgba painted{0x80, 0x00, 0xFF, 255};

    RecolourImageBackground(buffer, colour, XImage::TypePng);

    XImage image = DecodeOrFail(buffer);
    ASSERT_EQ(image.GetWidth(), 16u);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            // GetPixelColor counts rows from the bottom and the painter from the top, so decoded
            // row 0 is painted row 15.
            Rgba before = Icon(x, 15 - y);
            XImage::Rgb after = image.GetPixelColor(x, y);
            // Red alone tells the two colours apart: 10 for the background, 250 for the frame.
            if (before.r == BackgroundA.r)
                EXPECT_TRUE(Is(after, painted)) << x << "," << y;
            else
                EXPECT_TRUE(Is(after, FrameB)) << x << "," << y;
        }
    }
}

// The four checked pixels belong to painted rows 3, 2, 0 and 1 in that order, as decoded row y is
// painted row 3 - y. Taking the reference from the top left would recolour the pixel (1, 2, 3) and
// leave the bottom rows alone, so either mistake is caught.
TEST(RecolourImageBackground, ReferenceIsTheLeftPixelOfTheBottomRow)
{
    // The top-left pixel differs from the bottom-left one: only pixels of
    // the bottom-left colour change.
    auto paint = [](uint32_t x, uint32_t y) {
        if (y == 0 && x == 0)
            return Rgba{1, 2, 3, 255};
        return y >= 2 ? Rgba{50, 60, 70, 255} : Rgba{90, 90, 90, 255};
    };
    XBuffer buffer = ToBuffer(MakePng(4, 4, paint));

    // The lowest byte of the colour is red, the next green, then blue.
    RecolourImageBackground(buffer, 0x000000FF, XImage::TypePng); // pure red

    XImage image = DecodeOrFail(buffer);
    EXPECT_TRUE(Is(image.GetPixelColor(0, 0), Rgba{255, 0, 0, 255}));   // bottom rows changed
    EXPECT_TRUE(Is(image.GetPixelColor(3, 1), Rgba{255, 0, 0, 255}));
    EXPECT_TRUE(Is(image.GetPixelColor(0, 3), Rgba{1, 2, 3, 255}));     // top-left kept
    EXPECT_TRUE(Is(image.GetPixelColor(2, 2), Rgba{90, 90, 90, 255}));  // other colour kept
}

// With NoRecolour the only work left is the change of format. PNG and BMP are both lossless, so
// the pixels of both decodes must match exactly, without a tolerance.
TEST(RecolourImageBackground, NoRecolourOnlyConvertsTheFormat)
{
    Bytes png = MakePng(16, 16, Icon);
    XBuffer buffer = ToBuffer(png);

    RecolourImageBackground(buffer, NoRecolour, XImage::TypeBmp);

    EXPECT_EQ(SniffImage(buffer.GetData(), buffer.GetSize()).formatIndex, 4);
    XImage before = DecodeOrFail(png);
    XImage after = DecodeOrFail(buffer);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(after.GetPixelColor(x, y), before.GetPixelColor(x, y)) << x << "," << y;
}

// Alpha rises with x from 0 to 240 while the bottom row has one colour throughout. If alpha took
// part in the comparison, only the pixel in column 0 would match the reference; if it were
// overwritten, the check against x * 16 would fail.
TEST(RecolourImageBackground, AlphaIsNeitherComparedNorChanged)
{
    auto paint = [](uint32_t x, uint32_t y) {
        Rgba c = Icon(x, y);
        c.a = static_cast<uint8_t>(x * 16);
        return c;
    };
    XBuffer buffer = ToBuffer(MakePng(16, 16, paint, Png(6)));

    RecolourImageBackground(buffer, 0x00FFFFFF, XImage::TypePng);

    XImage image = DecodeOrFail(buffer);
    ASSERT_TRUE(image.AlphaIsValid());
    for (uint32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(image.AlphaGet(x, 0), x * 16);
        // The alpha of 0 in the wanted colour has no effect, since Is does not look at it.
        EXPECT_TRUE(Is(image.GetPixelColor(x, 0), Rgba{255, 255, 255, 0})) << x;
    }
}

// A grey image stays at 8 bits, so the new colour has to be expressed as an index into its
// palette. 0x808080 is grey 128, and in a grey ramp the index equals the value. The columns
// painted 200 differ from the reference value 10 and must keep their index.
TEST(RecolourImageBackground, GreyImagesTakeTheNearestPaletteEntry)
{
    auto paint = [](uint32_t x, uint32_t) {
        uint8_t v = x < 2 ? 10 : 200;
        return Rgba{v, v, v, 255};
    };
    XBuffer buffer = ToBuffer(MakePng(4, 2, paint, Png(0)));

    RecolourImageBackground(buffer, 0x00808080, XImage::TypePng);

    XImage image = DecodeOrFail(buffer);
    EXPECT_EQ(image.GetBpp(), 8u);
    EXPECT_EQ(image.GetPixelIndex(0, 0), 128);
    EXPECT_EQ(image.GetPixelIndex(1, 1), 128);
    EXPECT_EQ(image.GetPixelIndex(3, 0), 200);
}

// The new colour, black, is not among the sixteen entries, so the image has to become 24-bit
// before it can be painted exactly. Pixels of other indexes must keep the colours of their palette
// entries.
TEST(RecolourImageBackground, ColourPaletteImagesAreRaisedFirst)
{
    XBuffer buffer = ToBuffer(MakeBmp(8, 8, Index, 4, ColourPalette16()));
    // The reference is painted pixel (0, 7), the left one of the bottom row: index 14, colour
    // (129, 210, 90).
    Rgba reference = ColourPalette16()[Index(0, 7).r];

    RecolourImageBackground(buffer, 0x00000000, XImage::TypeBmp);

    XImage image = DecodeOrFail(buffer);
    EXPECT_EQ(image.GetBpp(), 24u);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            // Works out the painted colour of the same spot: y is mirrored, then the index is
            // looked up in the palette.
            Rgba before = ColourPalette16()[Index(x, 7 - y).r];
            bool wasReference = before.r == reference.r && before.g == reference.g && before.b == reference.b;
            EXPECT_TRUE(Is(image.GetPixelColor(x, y), wasReference ? Rgba{0, 0, 0, 255} : before)) << x << "," << y;
        }
    }
}

// Success is judged by the buffer alone: it must hold the input bytes after a failed decode and
// also after a good decode whose result has no encoder.
TEST(RecolourImageBackground, UndecodableOrUnencodableLeavesTheBuffer)
{
    struct {
        const char* name;
        Bytes bytes;
        int32_t type;
    } const cases[] = {
        {"undecodable", Bytes{1, 2, 3, 4, 5, 6, 7, 8}, XImage::TypePng},
        {"no encoder for the type", MakePng(8, 8, Icon), XImage::TypeTiff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XBuffer buffer = ToBuffer(c.bytes);

        RecolourImageBackground(buffer, 0x00FFFFFF, c.type);

        EXPECT_EQ(FromBuffer(buffer), c.bytes);
    }
}

// The scanner form leaves a picture alone only if it is already of the wanted type and no larger
// than the target. Any other picture is scaled to the target, so a small PNG that is to become a
// JPEG is enlarged. The short side is rounded down: 600 x 400 to 250 gives 166.67 and is expected
// as 166.
TEST(ScannerResizeImageBuffer, ScalesUnlessAlreadyWithinTheSizeAndOfTheType)
{
    struct {
        const char* name;
        Bytes bytes;
        int32_t target;
        int32_t type;
        bool changed;
        uint32_t width; // of the result (changed) or of the bytes left
        uint32_t height;
        int32_t formatIndex;
    } const cases[] = {
        {"large jpeg shrinks", MakeJpeg(600, 400, Gradient), 250, XImage::TypeJpeg, true, 250, 166, 1},
        {"small jpeg of the type stays", MakeJpeg(200, 120, Gradient), 250, XImage::TypeJpeg, false, 200, 120, 1},
        {"jpeg of exactly the size stays", MakeJpeg(250, 250, Gradient), 250, XImage::TypeJpeg, false, 250, 250, 1},
        {"small png of another type is enlarged", MakePng(100, 50, Gradient), 250, XImage::TypeJpeg, true, 250,
         125, 1},
        {"png of exactly the size is only converted", MakePng(250, 100, Gradient), 250, XImage::TypeJpeg, true,
         250, 100, 1},
        {"small jpeg to webp", MakeJpeg(80, 80, Gradient), 120, XImage::TypeWebP, true, 120, 120, 5},
        {"tall png shrinks as webp", MakePng(100, 400, Gradient), 200, XImage::TypeWebP, true, 50, 200, 5},
        {"a size beyond the cap is clamped", MakeJpeg(5000, 10, Gradient), 100000, XImage::TypeJpeg, true, 4096,
         8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XBuffer buffer = ToBuffer(c.bytes);

        // The return value tells whether the buffer was replaced, so false is the right answer for
        // a picture that already fits.
        const bool changed = scanner::ResizeImageBuffer(buffer, c.target, c.type);

        EXPECT_EQ(changed, c.changed);
        // A picture that is left alone must keep its exact bytes. The checks below run for it too
        // and then confirm the original size and format.
        if (!c.changed) {
            EXPECT_EQ(FromBuffer(buffer), c.bytes);
        }
        EXPECT_EQ(SniffImage(buffer.GetData(), buffer.GetSize()).formatIndex, c.formatIndex);
        XImage image = DecodeOrFail(buffer);
        EXPECT_EQ(image.GetWidth(), c.width);
        EXPECT_EQ(image.GetHeight(), c.height);
    }
}

// This form takes no quality argument, so its quality is found by comparison. The source is larger
// than the target, which forces a real encode instead of leaving the buffer as it was. The third
// buffer, at 60, proves that the comparison can tell qualities apart.
TEST(ScannerResizeImageBuffer, EncodesAtQuality80)
{
    // The same work through the general resize at quality 80 gives the same
    // bytes; at another quality it does not.
    const Bytes source = MakeJpeg(900, 600, Gradient);
    for (const int32_t type : {XImage::TypeJpeg, XImage::TypeWebP}) {
        SCOPED_TRACE(type);
        XBuffer scanned = ToBuffer(source);
        XBuffer at80 = ToBuffer(source);
        XBuffer at60 = ToBuffer(source);

        ASSERT_TRUE(scanner::ResizeImageBuffer(scanned, 300, type));
        ASSERT_TRUE(ResizeImageBuffer(at80, 300, type, 80));
        ASSERT_TRUE(ResizeImageBuffer(at60, 300, type, 60));

        EXPECT_EQ(FromBuffer(scanned), FromBuffer(at80));
        EXPECT_NE(FromBuffer(scanned), FromBuffer(at60));
    }
}

// Conversion must keep the dimensions and change only the encoding. The expected depth follows the
// same rule as for resizing: a grey palette stays at 8 bits and a colour palette is raised to 24.
TEST(ScannerReencodeImageBuffer, ConvertsAtTheSameSize)
{
    struct {
        const char* name;
        Bytes bytes;
        int32_t type;
        int32_t formatIndex;
        uint32_t width;
        uint32_t height;
        uint32_t bpp;
    } const cases[] = {
        {"png to jpeg", MakePng(320, 200, Gradient), XImage::TypeJpeg, 1, 320, 200, 24},
        {"jpeg to webp", MakeJpeg(64, 48, Gradient), XImage::TypeWebP, 5, 64, 48, 24},
        {"colour palette bmp to png is raised to 24 bits", MakeBmp(40, 20, Index, 4, ColourPalette16()),
         XImage::TypePng, 2, 40, 20, 24},
        {"grey palette png stays grey", MakePng(40, 20, Index, Png(0)), XImage::TypePng, 2, 40, 20, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XBuffer buffer = ToBuffer(c.bytes);

        ASSERT_TRUE(scanner::ReencodeImageBuffer(buffer, c.type));

        EXPECT_EQ(SniffImage(buffer.GetData(), buffer.GetSize()).formatIndex, c.formatIndex);
        XImage image = DecodeOrFail(buffer);
        EXPECT_EQ(image.GetWidth(), c.width);
        EXPECT_EQ(image.GetHeight(), c.height);
        EXPECT_EQ(image.GetBpp(), c.bpp);
    }
}

// Runs both scanner functions on separate copies, so that one cannot affect the other's result.
// The first input begins with the bytes of a JPEG but holds no picture behind them. The PNG is
// wider than the target of 100 and readable, so that case fails only because GIF cannot be
// written.
TEST(ScannerImageForms, FailuresLeaveTheBufferUnchanged)
{
    struct {
        const char* name;
        Bytes bytes;
        int32_t type;
    } const cases[] = {
        {"undecodable bytes", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'g'},
         XImage::TypeJpeg},
        {"empty buffer", Bytes{}, XImage::TypeJpeg},
        {"type without encoder", MakePng(400, 40, Gradient), XImage::TypeGif},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XBuffer resized = ToBuffer(c.bytes);
        XBuffer reencoded = ToBuffer(c.bytes);

        EXPECT_FALSE(scanner::ResizeImageBuffer(resized, 100, c.type));
        EXPECT_FALSE(scanner::ReencodeImageBuffer(reencoded, c.type));

        EXPECT_EQ(FromBuffer(resized), c.bytes);
        EXPECT_EQ(FromBuffer(reencoded), c.bytes);
    }
}

// ResizeImage distinguishes what the bool form folds into false: NotDecoded when the input cannot
// be read, NotMade when it was read but the requested type could not be produced. A picture that
// already has the size and type counts as Resized.
TEST(ResizeImage, TellsADecodeFailureFromAFailureAfterIt)
{
    struct {
        const char* name;
        Bytes bytes;
        int32_t type;
        ResizeOutcome outcome;
    } const cases[] = {
        {"resized", MakePng(40, 40, Gradient), XImage::TypeJpeg, ResizeOutcome::Resized},
        {"already that image", MakeJpeg(20, 10, Gradient), XImage::TypeJpeg, ResizeOutcome::Resized},
        {"undecodable bytes", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, XImage::TypeJpeg,
         ResizeOutcome::NotDecoded},
        {"empty buffer", Bytes{}, XImage::TypeWebP, ResizeOutcome::NotDecoded},
        {"type without encoder", MakePng(40, 40, Gradient), XImage::TypeGif, ResizeOutcome::NotMade},
        {"unknown type", MakePng(40, 40, Gradient), 77, ResizeOutcome::NotMade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XBuffer buffer = ToBuffer(c.bytes);

        EXPECT_EQ(c.outcome, ResizeImage(buffer, 20, c.type, 80));

        // Both failure outcomes must leave the input bytes in place. After success the longer side
        // is 20; the inputs of those cases are square or wider than tall, so checking the width is
        // enough.
        if (c.outcome != ResizeOutcome::Resized) {
            EXPECT_EQ(FromBuffer(buffer), c.bytes);
        } else {
            EXPECT_EQ(20, SniffImage(buffer.GetData(), buffer.GetSize()).width);
        }
    }
}
