/*
 * Tests XImage by decoding small pictures made in memory, changing them and encoding them again.
 * DecodeCases pairs encoded bytes with a painter function that gives the expected colour at a
 * picture position, and ExpectPixels compares the two. Later tests cover refused input, run-length
 * bitmaps, size limits, raising the bit depth, resampling and round trips through the encoders.
 * Stored rows run from the bottom up, while painters count from the top, so a test has to know
 * which of the two it is using. Resample and IncreaseBpp change the image in place, hence the
 * copies taken before them.
 */
#include "foundation/image/XImage.h"

#include "foundation/image/CxImageWebP.h"
#include "tests/foundation/image/ImageFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace fixtures;

namespace {

// Colour of picture pixel (x, y) with y = 0 at the top.
XImage::Rgb At(const XImage& image, uint32_t x, uint32_t y)
{
    // Row 0 is the bottom row in storage: in a picture 10 high, y = 0 reads row 9 and y = 9 reads
    // row 0. A y at or beyond the height would wrap, the arithmetic being unsigned.
    return image.GetPixelColor(x, image.GetHeight() - 1 - y);
}

Rgba HalfTransparent(uint32_t x, uint32_t y)
{
    Rgba c = Gradient(x, y);
    // Runs through clear, half and solid along the diagonals: x + y = 0 gives 0, 1 gives 128, 2
    // gives 255 and 3 gives 0 again.
    c.a = (x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 128 : 255;
    return c;
}

Rgba Index(uint32_t x, uint32_t y)
{
    // Puts a palette index from 0 to 15 into the colour channels: (2,3) gives 6 + 15 = 21, and 21
    // % 16 = 5. FromPalette later takes the index back from the red channel.
    uint8_t v = static_cast<uint8_t>((x * 3 + y * 5) % 16);
    return Rgba{v, v, v, 255};
}

// The three channels follow different slopes, so swapped channels show up and the palette does not
// pass for grey: entry 3 is red 48, green 231, blue 9.
const std::vector<Rgba> ColourPalette16 = [] {
    std::vector<Rgba> p;
    for (int i = 0; i < 16; ++i)
        p.push_back(Rgba{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 8), static_cast<uint8_t>(i * 3), 255});
    return p;
}();

enum class Check {
    Exact,      // every pixel as painted
    Close,      // lossy: every channel within a tolerance
    None,
};

// The depth, type and alpha flag describe the decoded image, not the file. Alpha is kept apart
// from the depth, so a 32-bit source is expected as 24 bits with alpha set.
struct DecodeCase {
    std::string name;
    Bytes bytes;
    uint32_t width;
    uint32_t height;
    uint32_t bpp;
    int32_t type;
    bool alpha;
    Check check;
    // Expected colour of picture pixel (x, y); alpha checked when alpha is set.
    Painter expected;
};

// The colour a palette index maps to in ColourPalette16.
Rgba FromPalette(uint32_t x, uint32_t y)
{
    return ColourPalette16[Index(x, y).r % 16];
}

Rgba GreyOf(uint32_t x, uint32_t y)
{
    uint8_t v = Gradient(x, y).r;
    return Rgba{v, v, v, 255};
}

Rgba TrnsBlack(uint32_t x, uint32_t y)
{
    Rgba c = Gradient(x, y);
    // Black is the colour marked as transparent in the tRNS picture, so exactly the black pixels
    // of the gradient are expected to be clear.
    c.a = (c.r == 0 && c.g == 0 && c.b == 0) ? 0 : 255;
    return c;
}

std::vector<DecodeCase> DecodeCases()
{
    std::vector<Rgba> palette = ColourPalette16;
    std::vector<Rgba> paletteWithAlpha = ColourPalette16;
    paletteWithAlpha[3].a = 0;
    paletteWithAlpha[7].a = 100;
    // Captures the palette by value, because the painter is called after this function has
    // returned and its locals are gone.
    auto paletteAlpha = [paletteWithAlpha](uint32_t x, uint32_t y) { return paletteWithAlpha[Index(x, y).r % 16]; };
    auto oneBit = [](uint32_t x, uint32_t y) {
        uint8_t v = (x + y) % 2 ? 255 : 0;
        return Rgba{v, v, v, 255};
    };
    // Paints the stored values 0 and 1, while oneBit gives the colours 0 and 255 they stand for.
    // The file is made with one and checked against the other.
    auto oneBitSource = [](uint32_t x, uint32_t y) {
        uint8_t v = (x + y) % 2 ? 1 : 0;
        return Rgba{v, v, v, 255};
    };
    // Same colours with alpha 255 everywhere. The TIFF case expects a valid alpha channel even
    // though no pixel is transparent.
    auto opaque = [](uint32_t x, uint32_t y) {
        Rgba c = HalfTransparent(x, y);
        c.a = 255;
        return c;
    };
    // Depths differ by format: PNG with 1 or 4 bits comes out as 8, BMP keeps its 1 or 4, and a
    // 16-bit PNG is reduced to 24 in all. The ICO case holds two sizes and expects the larger, 24
    // by 24. The lossy cases use one flat colour, which compression changes little.
    return {
        {"png rgb", MakePng(20, 10, Gradient), 20, 10, 24, XImage::TypePng, false, Check::Exact, Gradient},
        {"png rgba", MakePng(20, 10, HalfTransparent, Png(6)), 20, 10, 24, XImage::TypePng, true, Check::Exact,
            HalfTransparent},
        {"png rgba interlaced", MakePng(19, 13, HalfTransparent, Png(6, 8, false, true)), 19, 13, 24,
            XImage::TypePng, true, Check::Exact, HalfTransparent},
        {"png rgb 16-bit", MakePng(7, 5, Gradient, Png(2, 16)), 7, 5, 24, XImage::TypePng, false, Check::Exact,
            Gradient},
        {"png rgb with tRNS", MakePng(20, 10, Gradient, Png(2, 8, true)), 20, 10, 24, XImage::TypePng, true,
            Check::Exact, TrnsBlack},
        {"png grey", MakePng(20, 10, GreyOf, Png(0)), 20, 10, 8, XImage::TypePng, false, Check::Exact, GreyOf},
        {"png grey 1-bit", MakePng(11, 4, oneBitSource, Png(0, 1)), 11, 4, 8, XImage::TypePng, false, Check::Exact,
            oneBit},
        {"png palette 4-bit", MakePng(9, 7, Index, Png(3, 4, false, false, palette)), 9, 7, 8, XImage::TypePng, false,
            Check::Exact, FromPalette},
        {"png palette with tRNS", MakePng(9, 7, Index, Png(3, 8, true, false, paletteWithAlpha)), 9, 7, 8,
            XImage::TypePng, true, Check::Exact, paletteAlpha},
        {"gif interlaced with transparent index", MakeGif(13, 11, Index, 4, 5, true), 13, 11, 8, XImage::TypeGif,
            true, Check::Exact,
            [](uint32_t x, uint32_t y) {
                // The expected colours are those of the palette in the GIF: index i is red i,
                // green 255 - i and blue i / 2. Index 5 is the transparent one, so it has alpha 0.
                uint8_t i = Index(x, y).r;
                return Rgba{i, static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i / 2),
                    static_cast<uint8_t>(i == 5 ? 0 : 255)};
            }},
        {"bmp 24-bit", MakeBmp(13, 7, Gradient, 24), 13, 7, 24, XImage::TypeBmp, false, Check::Exact, Gradient},
        {"bmp 24-bit top-down", MakeBmp(13, 7, Gradient, 24, {}, true), 13, 7, 24, XImage::TypeBmp, false,
            Check::Exact, Gradient},
        {"bmp 32-bit with alpha", MakeBmp(6, 5, HalfTransparent, 32), 6, 5, 24, XImage::TypeBmp, true, Check::Exact,
            HalfTransparent},
        {"bmp 4-bit colour palette", MakeBmp(9, 7, Index, 4, palette), 9, 7, 4, XImage::TypeBmp, false, Check::Exact,
            FromPalette},
        {"bmp 1-bit", MakeBmp(17, 3, oneBitSource, 1, {Rgba{0, 0, 0, 255}, Rgba{255, 255, 255, 255}}), 17, 3, 1,
            XImage::TypeBmp, false, Check::Exact, oneBit},
        {"ico 32-bit", MakeIco({{16, 16, 32}, {24, 24, 32}}, HalfTransparent), 24, 24, 24, XImage::TypeIco, true,
            Check::Exact, HalfTransparent},
        {"tiff little-endian", MakeTiff(12, 9, Gradient), 12, 9, 24, XImage::TypeTiff, false, Check::Exact, Gradient},
        {"tiff big-endian", MakeTiff(12, 9, Gradient, Tiff(true, 1, false)), 12, 9, 24, XImage::TypeTiff, false,
            Check::Exact, Gradient},
        {"tiff with alpha", MakeTiff(12, 9, opaque, Tiff(false, 1, true)), 12, 9, 24, XImage::TypeTiff, true,
            Check::Exact, opaque},
        {"webp lossless", MakeWebP(15, 9, Gradient, WebPKind::Lossless), 15, 9, 24, XImage::TypeWebP, false,
            Check::Exact, Gradient},
        {"webp lossless alpha", MakeWebP(15, 9, HalfTransparent, WebPKind::LosslessAlpha), 15, 9, 24,
            XImage::TypeWebP, true, Check::Exact, HalfTransparent},
        {"webp lossy", MakeWebP(32, 32, [](uint32_t, uint32_t) { return Rgba{200, 40, 90, 255}; }, WebPKind::Lossy),
            32, 32, 24, XImage::TypeWebP, false, Check::Close, [](uint32_t, uint32_t) { return Rgba{200, 40, 90, 255}; }},
        {"jpeg colour", MakeJpeg(24, 16, [](uint32_t, uint32_t) { return Rgba{30, 160, 220, 255}; }), 24, 16, 24,
            XImage::TypeJpeg, false, Check::Close, [](uint32_t, uint32_t) { return Rgba{30, 160, 220, 255}; }},
        {"jpeg adobe cmyk", MakeCmykJpeg(16, 16, [](uint32_t, uint32_t) { return Rgba{200, 100, 40, 255}; }), 16, 16,
            24, XImage::TypeJpeg, false, Check::Close, [](uint32_t, uint32_t) { return Rgba{200, 100, 40, 255}; }},
        {"jpeg grey", MakeJpeg(24, 16, [](uint32_t, uint32_t) { return Rgba{77, 77, 77, 255}; }, 90, true), 24, 16, 8,
            XImage::TypeJpeg, false, Check::Close, [](uint32_t, uint32_t) { return Rgba{77, 77, 77, 255}; }},
    };
}

void ExpectPixels(const XImage& image, const DecodeCase& c)
{
    // Lossy formats may be off by 6 per channel. Alpha is compared exactly in both modes.
    int tolerance = c.check == Check::Exact ? 0 : 6;
    for (uint32_t y = 0; y < c.height; ++y) {
        for (uint32_t x = 0; x < c.width; ++x) {
            XImage::Rgb got = At(image, x, y);
            Rgba want = c.expected(x, y);
            // The colour under a fully clear pixel cannot be seen and may differ from the painted
            // one, so it is ignored when alpha is checked.
            bool colourMatters = !c.alpha || want.a != 0;
            if (colourMatters && (std::abs(got.red - want.r) > tolerance || std::abs(got.green - want.g) > tolerance
                                     || std::abs(got.blue - want.b) > tolerance)) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(got.red) << "," << int(got.green) << ","
                              << int(got.blue) << ", expected " << int(want.r) << "," << int(want.g) << ","
                              << int(want.b);
                // Stops at the first wrong pixel: one message with its position is enough, and a
                // wrong row order would otherwise report nearly all of them.
                return;
            }
            if (c.alpha && got.reserved != want.a) {
                ADD_FAILURE() << "alpha at " << x << "," << y << " is " << int(got.reserved) << ", expected "
                              << int(want.a);
                return;
            }
        }
    }
}

} // namespace

TEST(XImage, DecodesEveryFormatWithItsDepthAndPixels)
{
    for (const DecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        XImage image;

        // TypeUnknown leaves the format to be found from the bytes, so this covers detection as
        // well as decoding. A failure is fatal and skips the remaining cases.
        ASSERT_TRUE(image.Decode(c.bytes.data(), c.bytes.size(), XImage::TypeUnknown)) << image.GetLastError();

        EXPECT_EQ(image.GetWidth(), c.width);
        EXPECT_EQ(image.GetHeight(), c.height);
        EXPECT_EQ(image.GetBpp(), c.bpp);
        EXPECT_EQ(image.GetType(), c.type);
        EXPECT_EQ(image.AlphaIsValid(), c.alpha);
        if (c.check != Check::None)
            ExpectPixels(image, c);
    }
}

TEST(XImage, DecodeWithTheMatchingTypeWorksAndAnotherTypeFails)
{
    Bytes png = MakePng(4, 4, Gradient);
    XImage image;

    EXPECT_TRUE(image.Decode(png.data(), png.size(), XImage::TypePng));
    // The same object is reused on purpose: a failed decode must leave it invalid and not still
    // holding the picture decoded before.
    EXPECT_FALSE(image.Decode(png.data(), png.size(), XImage::TypeJpeg));
    EXPECT_FALSE(image.IsValid());
}

TEST(XImage, UndecodableBytesFail)
{
    Bytes png = MakePng(40, 40, Gradient);
    Bytes gif = MakeGif(8, 8, Index, 4, -1);
    Bytes tiffHeaderOnly = MakeTiff(8, 8, Gradient);
    // Keeps the 8-byte TIFF header and 8 bytes more, too little for the pixels.
    tiffHeaderOnly.resize(16);
    struct {
        const char* name;
        Bytes bytes;
    } const cases[] = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"png cut in the image data", Bytes(png.begin(), png.begin() + 60)},
        {"gif header only", Bytes(gif.begin(), gif.begin() + 13 + 48)},
        {"tiff cut", tiffHeaderOnly},
        {"bmp pixels missing", [] {
             Bytes b = MakeBmp(16, 16, Gradient, 24);
             // The headers take 14 + 40 = 54 bytes, so 46 remain for the pixels, less than one row
             // of 16 * 3 = 48.
             b.resize(100);
             return b;
         }()},
        {"jpeg without frame", {0xFF, 0xD8, 0xFF, 0xD9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh image for each case, so the error text tested below cannot come from an earlier
        // failure.
        XImage image;
        EXPECT_FALSE(image.Decode(c.bytes.data(), c.bytes.size(), XImage::TypeUnknown));
        EXPECT_FALSE(image.IsValid());
        EXPECT_FALSE(image.GetLastError().empty());
    }
}

namespace {

// A run-length encoded bitmap with a 4-entry palette.
Bytes RleBmp(uint32_t width, uint32_t height, uint32_t compression, uint16_t bpp, const Bytes& runs)
{
    auto le32 = [](Bytes& b, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    Bytes b = {'B', 'M'};
    // The three parts are the file header, the info header and a palette of 4 entries of 4 bytes.
    // The same sum, 70, is the offset of the runs, so the palette and this number must change
    // together.
    le32(b, static_cast<uint32_t>(14 + 40 + 16 + runs.size()));
    le32(b, 0);
    le32(b, 14 + 40 + 16);
    le32(b, 40);
    le32(b, width);
    le32(b, height);
    b.insert(b.end(), {1, 0, static_cast<uint8_t>(bpp), 0});
    le32(b, compression);
    le32(b, static_cast<uint32_t>(runs.size()));
    // The third value, 4, is the number of palette colours; it has to match the four entries
    // written next.
    le32(b, 0), le32(b, 0), le32(b, 4), le32(b, 0);
    // Entries are stored blue, green, red and a spare byte, giving the greys 0, 10, 20 and 30. The
    // tests compare indexes, so the colours play no part in the result.
    b.insert(b.end(), {0, 0, 0, 0, 10, 10, 10, 0, 20, 20, 20, 0, 30, 30, 30, 0});
    b.insert(b.end(), runs.begin(), runs.end());
    return b;
}

} // namespace

TEST(XImage, DecodesRunLengthBitmaps)
{
    // A pair is a count and a value. After a count of 0, the codes 0, 1 and 2 mean end of row, end
    // of picture and move, and 3 or more announces that many literal pixels, padded to an even
    // number of bytes. In the 4-bit case a count of 4 with 0x12 alternates the two nibbles into 1
    // 2 1 2. Pixels not written stay 0, and data that ends early still decodes.
    struct {
        const char* name;
        Bytes bytes;
        std::vector<std::vector<uint8_t>> storedRows; // bottom row first
    } const cases[] = {
        {"rle8: run, absolute run with padding, move, end",
            RleBmp(4, 3, 1, 8,
                {4, 1, 0, 0,                 // row 0: four of 1
                    0, 3, 2, 3, 1, 0, 1, 2, 0, 0, // row 1: 2 3 1 (padded), one of 2
                    0, 2, 2, 0, 2, 3, 0, 1}),     // row 2: move right by 2, two of 3, end
            {{1, 1, 1, 1}, {2, 3, 1, 2}, {0, 0, 3, 3}}},
        {"rle4: alternating run, absolute nibbles",
            RleBmp(4, 2, 2, 4, {4, 0x12, 0, 0, 0, 3, 0x31, 0x20, 0, 1}), {{1, 2, 1, 2}, {3, 1, 2, 0}}},
        {"rle8: runs past the row end and the picture are dropped",
            RleBmp(2, 1, 1, 8, {9, 3, 0, 0, 5, 2, 0, 2, 200, 200, 7, 1}), {{3, 3}}},
        {"rle8: data ends early", RleBmp(3, 2, 1, 8, {2, 2, 0}), {{2, 2, 0}, {0, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XImage image;

        ASSERT_TRUE(image.Decode(c.bytes.data(), c.bytes.size(), XImage::TypeUnknown)) << image.GetLastError();

        // Fatal, since a greater height would make the loop read beyond storedRows.
        ASSERT_EQ(image.GetHeight(), c.storedRows.size());
        for (uint32_t y = 0; y < image.GetHeight(); ++y)
            for (uint32_t x = 0; x < image.GetWidth(); ++x)
                EXPECT_EQ(image.GetPixelIndex(x, y), c.storedRows[y][x]) << x << "," << y;
    }
}

TEST(XImage, OversizedHeadersAreRefusedBeforeDecoding)
{
    // Each header claims far more pixels than the cap over a few bytes of
    // data; the decode must fail at once, not allocate the picture.
    auto patchBe32 = [](Bytes b, size_t at, uint32_t v) {
        // High byte first, as PNG stores its sizes. The chunk's checksum is not updated, so the
        // expected error depends on the size being judged before that mismatch is reported.
        b[at] = static_cast<uint8_t>(v >> 24), b[at + 1] = static_cast<uint8_t>(v >> 16);
        b[at + 2] = static_cast<uint8_t>(v >> 8), b[at + 3] = static_cast<uint8_t>(v);
        return b;
    };
    // Low byte first, for the BMP header.
    auto patchLe32 = [](Bytes b, size_t at, uint32_t v) {
        b[at] = static_cast<uint8_t>(v), b[at + 1] = static_cast<uint8_t>(v >> 8);
        b[at + 2] = static_cast<uint8_t>(v >> 16), b[at + 3] = static_cast<uint8_t>(v >> 24);
        return b;
    };
    Bytes png = MakePng(4, 4, Gradient);
    Bytes bmp = MakeBmp(4, 4, Gradient, 24);
    Bytes jpeg = MakeJpeg(8, 8, Gradient);
    size_t sof = 0;
    // Starts behind the two bytes of the start marker and looks for the baseline frame marker,
    // whose position depends on the segments written before it.
    for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    }
    ASSERT_NE(sof, 0u);
    Bytes bigJpeg = jpeg;
    // From the marker on there are 2 bytes of marker, 2 of length and 1 of precision, so the
    // height starts at 5 and the width at 7.
    bigJpeg[sof + 5] = 0xFF, bigJpeg[sof + 6] = 0xF0; // height 65520
    bigJpeg[sof + 7] = 0xFF, bigJpeg[sof + 8] = 0xF0; // width 65520

    // In a PNG the width is at 16 (8 of signature, 4 of length, 4 of type) and the height at 20;
    // in a BMP they are at 18 and 22. 40,000,001 by 1 shows that the product counts and not the
    // length of a side, and 8000 * 8000 is 64,000,000.
    struct {
        const char* name;
        Bytes bytes;
    } const cases[] = {
        {"png 20000 x 20000", patchBe32(patchBe32(png, 16, 20000), 20, 20000)},
        {"png 40000001 x 1", patchBe32(png, 16, 40'000'001)},
        {"bmp 8000 x 8000", patchLe32(patchLe32(bmp, 18, 8000), 22, 8000)},
        {"jpeg 65520 x 65520", bigJpeg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XImage image;
        EXPECT_FALSE(image.Decode(c.bytes.data(), c.bytes.size(), XImage::TypeUnknown));
        // Comparing the text tells the size check apart from a failure for lack of data, which
        // these short files would also cause.
        EXPECT_EQ(image.GetLastError(), "image size out of range");
    }
}

TEST(XImage, GifFrameLargerThanItsScreenIsClipped)
{
    // A frame claiming 60000 by 60000 pixels on a 10 by 10 screen: rows are
    // read one at a time and clipped, so nothing of the frame's size is
    // allocated; the data ends long before, keeping what was read.
    Bytes gif = MakeGif(10, 10, Index, 4, -1);
    size_t descriptor = 13 + 48; // header, screen, 16-entry table
    // Confirms that an image descriptor starts here before it is patched. Behind its first byte
    // come left and top with 2 bytes each, so the width starts at 5 and the height at 7.
    ASSERT_EQ(gif[descriptor], 0x2C);
    // Low byte first: 0xEA60 is 60000.
    gif[descriptor + 5] = 0x60, gif[descriptor + 6] = 0xEA; // width 60000
    gif[descriptor + 7] = 0x60, gif[descriptor + 8] = 0xEA; // height 60000
    XImage image;

    bool ok = image.Decode(gif.data(), gif.size(), XImage::TypeUnknown);

    // Both outcomes are accepted, failure or a picture. If there is one, it must have the size of
    // the screen and not that of the frame.
    if (ok) {
        EXPECT_EQ(image.GetWidth(), 10u);
        EXPECT_EQ(image.GetHeight(), 10u);
    }
}

TEST(XImage, IncreaseBppExpandsPalettesToTheirColours)
{
    Bytes bmp = MakeBmp(9, 7, Index, 4, ColourPalette16);
    XImage image;
    ASSERT_TRUE(image.Decode(bmp.data(), bmp.size(), XImage::TypeUnknown));
    ASSERT_EQ(image.GetBpp(), 4u);
    EXPECT_FALSE(image.IsGrayScale());

    ASSERT_TRUE(image.IncreaseBpp(24));

    EXPECT_EQ(image.GetBpp(), 24u);
    for (uint32_t y = 0; y < 7; ++y) {
        for (uint32_t x = 0; x < 9; ++x) {
            Rgba want = FromPalette(x, y);
            XImage::Rgb got = At(image, x, y);
            // Rgb lists blue, green, red and then the reserved byte, the reverse of the colour
            // order in Rgba. Without an alpha channel the reserved byte is expected to be 255.
            ASSERT_EQ(got, (XImage::Rgb{want.b, want.g, want.r, 255})) << x << "," << y;
        }
    }
}

TEST(XImage, GreyScaleMeansEntryIEqualsI)
{
    XImage image;
    // A new 8-bit image is expected to have a grey palette from the start, without SetPalette.
    ASSERT_TRUE(image.Create(4, 4, 8));
    EXPECT_TRUE(image.IsGrayScale());

    std::vector<XImage::Rgb> palette = image.GetPalette();
    // One entry that is off by one, in one channel, is enough to lose the grey state.
    palette[200].red = 201;
    image.SetPalette(palette);
    EXPECT_FALSE(image.IsGrayScale());

    // A short palette still counts as grey as long as its entries equal their positions.
    image.SetPalette({{0, 0, 0, 0}, {1, 1, 1, 0}, {2, 2, 2, 0}});
    EXPECT_TRUE(image.IsGrayScale());

    XImage colour;
    ASSERT_TRUE(colour.Create(4, 4, 24));
    EXPECT_FALSE(colour.IsGrayScale());
}

namespace {

// Returns a 24-bit image of one colour. The reserved byte of the colour is used as alpha when
// alpha is set and is ignored otherwise.
XImage Uniform(uint32_t width, uint32_t height, XImage::Rgb c, bool alpha)
{
    XImage image;
    // A fatal assertion cannot be used in a function that returns a value, so this reports a
    // failure and carries on.
    EXPECT_TRUE(image.Create(width, height, 24));
    if (alpha)
        image.AlphaCreate();
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Three bytes per pixel in the order blue, green, red, within a row counted from the
            // bottom.
            uint8_t* p = image.GetBits(y) + 3 * x;
            p[0] = c.blue, p[1] = c.green, p[2] = c.red;
            if (alpha)
                image.AlphaSet(x, y, c.reserved);
        }
    }
    return image;
}

} // namespace

TEST(XImage, ResampleKeepsAUniformColourAtEverySize)
{
    // Covers shrinking, enlarging, sides of one pixel and, with 13 to 13, a change in one
    // direction only.
    struct {
        uint32_t fromW, fromH, toW, toH;
    } const cases[] = {
        {300, 200, 150, 100}, {7, 5, 3, 2}, {5, 5, 23, 23}, {1000, 1, 100, 1}, {1, 1, 9, 4}, {13, 17, 13, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fromW) + "x" + std::to_string(c.fromH) + " to " + std::to_string(c.toW) + "x"
            + std::to_string(c.toH));
        XImage::Rgb colour{17, 200, 99, 140};
        XImage image = Uniform(c.fromW, c.fromH, colour, true);

        ASSERT_TRUE(image.Resample(c.toW, c.toH));

        ASSERT_EQ(image.GetWidth(), c.toW);
        ASSERT_EQ(image.GetHeight(), c.toH);
        for (uint32_t y = 0; y < c.toH; ++y)
            for (uint32_t x = 0; x < c.toW; ++x)
                ASSERT_EQ(image.GetPixelColor(x, y), colour) << x << "," << y;
    }
}

TEST(XImage, ShrinkingAveragesTheCoveredArea)
{
    XImage image;
    ASSERT_TRUE(image.Create(4, 2, 24));
    // Row 0: 0, 100, 200, 50 in blue; row 1: 40 everywhere.
    const uint8_t top[4] = {0, 100, 200, 50};
    for (uint32_t x = 0; x < 4; ++x) {
        image.GetBits(0)[3 * x] = top[x];
        image.GetBits(1)[3 * x] = 40;
    }
    // Copied first, because the next line shrinks the original in place. The copy gives two
    // pixels, so the sums show which columns went into which pixel. The half in 82.5 is expected
    // to round up.
    XImage pairs = image;

    ASSERT_TRUE(image.Resample(1, 1));
    ASSERT_TRUE(pairs.Resample(2, 1));

    // (0 + 100 + 200 + 50 + 4 * 40) / 8 = 63.75
    EXPECT_EQ(image.GetPixelColor(0, 0).blue, 64);
    // (0 + 100 + 40 + 40) / 4 = 45, (200 + 50 + 40 + 40) / 4 = 82.5
    EXPECT_EQ(pairs.GetPixelColor(0, 0).blue, 45);
    EXPECT_EQ(pairs.GetPixelColor(1, 0).blue, 83);
}

TEST(XImage, EnlargingInterpolatesBetweenNeighbours)
{
    XImage image;
    ASSERT_TRUE(image.Create(2, 1, 24));
    // Byte 0 is the blue of the left pixel and byte 3 that of the right one, at three bytes per
    // pixel.
    image.GetBits(0)[0] = 0;
    image.GetBits(0)[3] = 200;

    ASSERT_TRUE(image.Resample(8, 1));

    // Rising from the dark pixel to the bright one; the cubic kernel may
    // overshoot a step a little, never wildly.
    uint8_t previous = 0;
    for (uint32_t x = 0; x < 8; ++x) {
        uint8_t v = image.GetPixelColor(x, 0).blue;
        // The values may stay equal but not fall, and the limit of 230 allows 30 above the
        // brighter source pixel.
        EXPECT_GE(v, previous) << x;
        EXPECT_LE(v, 230) << x;
        previous = v;
    }
    EXPECT_LT(image.GetPixelColor(0, 0).blue, 20);
    EXPECT_GT(image.GetPixelColor(7, 0).blue, 180);
}

TEST(XImage, GreyPaletteImagesResampleAsPaletteImages)
{
    Bytes png = MakePng(40, 20, GreyOf, Png(0));
    XImage image;
    ASSERT_TRUE(image.Decode(png.data(), png.size(), XImage::TypeUnknown));
    ASSERT_EQ(image.GetBpp(), 8u);

    // The index of a grey palette is itself the brightness, so averaging indexes gives a valid
    // grey and the image can stay at 8 bits.
    ASSERT_TRUE(image.Resample(20, 10));

    EXPECT_EQ(image.GetBpp(), 8u);
    EXPECT_TRUE(image.IsGrayScale());
    EXPECT_EQ(image.GetPalette().size(), 256u);
}

TEST(XImage, ColourPaletteImagesAreRaisedToResample)
{
    Bytes bmp = MakeBmp(9, 7, Index, 4, ColourPalette16);
    XImage image;
    ASSERT_TRUE(image.Decode(bmp.data(), bmp.size(), XImage::TypeUnknown));

    // Neighbouring indexes of a colour palette stand for unrelated colours, so an average of
    // indexes would mean nothing; the result has to be 24-bit.
    ASSERT_TRUE(image.Resample(18, 14));

    EXPECT_EQ(image.GetBpp(), 24u);
}

namespace {

// A 24-bit picture of noise, from a fixed seed.
XImage Noise(uint32_t width, uint32_t height, uint32_t seed)
{
    XImage image;
    EXPECT_TRUE(image.Create(width, height, 24));
    uint32_t state = seed;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < 3 * width; ++x) {
            // The unsigned product wraps at 32 bits by definition, so a seed gives the same
            // picture on all platforms.
            state = state * 1664525u + 1013904223u;
            // Takes the top byte, because the low bits of such a generator repeat after a short
            // cycle.
            image.GetBits(y)[x] = static_cast<uint8_t>(state >> 24);
        }
    }
    return image;
}

// Moves pixel (x, y) to (y, x), so width and height change places. The image must be 24-bit, since
// three bytes are copied per pixel.
XImage Transposed(const XImage& image)
{
    XImage out;
    EXPECT_TRUE(out.Create(image.GetHeight(), image.GetWidth(), 24));
    for (uint32_t y = 0; y < image.GetHeight(); ++y)
        for (uint32_t x = 0; x < image.GetWidth(); ++x)
            std::copy_n(image.GetBits(y) + 3 * x, 3, out.GetBits(x) + 3 * y);
    return out;
}

} // namespace

// The resampler does first the pass whose intermediate picture is smaller;
// a picture and its mirror image across the diagonal take opposite orders
// and must still come out as mirror images (within rounding).
TEST(XImage, ResamplingGivesTheSameWhicheverSideGoesFirst)
{
    // For 300 by 7 to 16 by 16, doing the width first leaves 16 * 7 = 112 pixels in between, and
    // doing the height first leaves 300 * 16 = 4800. In the mirror image the height is the cheap
    // side, so the two runs take different orders.
    struct {
        uint32_t fromW, fromH, toW, toH;
    } const cases[] = {
        {300, 7, 16, 16}, {64, 48, 5, 3}, {9, 200, 30, 4}, {40, 3, 7, 12}, {5, 6, 17, 3}, {1000, 2, 16, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fromW) + "x" + std::to_string(c.fromH) + " to " + std::to_string(c.toW) + "x"
            + std::to_string(c.toH));
        // The seed comes from the sizes, so the cases get different noise while each stays the
        // same from run to run.
        XImage image = Noise(c.fromW, c.fromH, c.fromW * 31 + c.toH);
        XImage mirror = Transposed(image);

        ASSERT_TRUE(image.Resample(c.toW, c.toH));
        ASSERT_TRUE(mirror.Resample(c.toH, c.toW));

        ASSERT_EQ(image.GetWidth(), c.toW);
        ASSERT_EQ(image.GetHeight(), c.toH);
        for (uint32_t y = 0; y < c.toH; ++y) {
            for (uint32_t x = 0; x < c.toW; ++x) {
                for (uint32_t ch = 0; ch < 3; ++ch) {
                    int a = image.GetBits(y)[3 * x + ch];
                    int b = mirror.GetBits(x)[3 * y + ch];
                    // Each pass rounds to whole values, and rounding in another order can differ
                    // by one step.
                    ASSERT_LE(std::abs(a - b), 1) << x << "," << y << " channel " << ch;
                }
            }
        }
    }
}

// Palette pictures are resampled from their colours row by row; the result
// is the one of raising the whole picture to 24 bits first.
TEST(XImage, PalettePicturesResampleAsTheirRaisedColours)
{
    const std::vector<Rgba> twoColours = {Rgba{200, 10, 60, 255}, Rgba{5, 240, 130, 255}};
    struct {
        const char* name;
        Bytes bytes;
        uint32_t toW, toH;
    } const cases[] = {
        {"4-bit colour, shrunk", MakeBmp(37, 23, Index, 4, ColourPalette16), 9, 6},
        {"4-bit colour, enlarged", MakeBmp(9, 7, Index, 4, ColourPalette16), 20, 15},
        {"8-bit colour, wide", MakePng(90, 4, Index, Png(3, 8, false, false, ColourPalette16)), 16, 3},
        {"1-bit colour", MakeBmp(33, 9, Index, 1, twoColours), 11, 30},
        {"4-bit grey ramp, shrunk", MakePng(40, 20, GreyOf, Png(0, 4)), 13, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XImage image;
        ASSERT_TRUE(image.Decode(c.bytes.data(), c.bytes.size(), XImage::TypeUnknown)) << image.GetLastError();
        // Guards the purpose of the test: a picture already decoded to 24 bits would make both
        // paths the same.
        ASSERT_LE(image.GetBpp(), 8u);
        // The copy is raised as a whole before resampling and serves as the reference for the
        // direct path.
        XImage raised = image;
        ASSERT_TRUE(raised.IncreaseBpp(24));

        ASSERT_TRUE(image.Resample(c.toW, c.toH));
        ASSERT_TRUE(raised.Resample(c.toW, c.toH));

        ASSERT_EQ(image.GetWidth(), c.toW);
        ASSERT_EQ(image.GetHeight(), c.toH);
        // The depth depends on the palette: a grey picture stays at 8 bits, a coloured one becomes
        // 24-bit. The pixels are therefore compared as colours and not as bytes.
        EXPECT_EQ(image.GetBpp(), image.IsGrayScale() ? 8u : 24u);
        for (uint32_t y = 0; y < c.toH; ++y)
            for (uint32_t x = 0; x < c.toW; ++x)
                ASSERT_EQ(image.GetPixelColor(x, y), raised.GetPixelColor(x, y)) << x << "," << y;
    }
}

namespace {

struct EncodeCase {
    std::string name;
    // A function and not a finished image, so the source is built inside the loop, under the trace
    // of its own case.
    std::function<XImage()> make;
    int32_t type;
    // After decoding the encoded bytes:
    int32_t decodedType;
    // The depth after the round trip can differ from the source: the 4-bit palette picture returns
    // as 8 bits from PNG, as 4 from BMP and as 24 from JPEG.
    uint32_t bpp;
    bool alpha;
    int tolerance; // per channel; 0 = lossless
};

XImage FromBytes(const Bytes& bytes)
{
    XImage image;
    EXPECT_TRUE(image.Decode(bytes.data(), bytes.size(), XImage::TypeUnknown)) << image.GetLastError();
    return image;
}

} // namespace

TEST(XImage, EncodesJpegPngBmpAndWebP)
{
    auto gradient = [] { return FromBytes(MakePng(33, 21, Gradient)); };
    auto withAlpha = [] { return FromBytes(MakePng(33, 21, HalfTransparent, Png(6))); };
    auto palette4 = [] { return FromBytes(MakeBmp(9, 7, Index, 4, ColourPalette16)); };
    auto grey = [] { return FromBytes(MakePng(16, 16, GreyOf, Png(0))); };
    // The lossy cases use a flat colour, because a gradient could lose more than the tolerance of
    // 6.
    auto flat = [] { return Uniform(32, 24, XImage::Rgb{40, 90, 210, 255}, false); };
    auto flatAlpha = [] {
        XImage image = Uniform(32, 24, XImage::Rgb{40, 90, 210, 255}, true);
        // Clears the bottom left pixel, so that the alpha channel holds more than the value 255.
        // The comparison below skips the colour of this pixel.
        image.AlphaSet(0, 0, 0);
        return image;
    };
    // With a tolerance of 255 any colour passes, so the JPEG of the palette picture is judged by
    // its type, size, depth and alpha flag alone.
    const EncodeCase cases[] = {
        {"png 24-bit", gradient, XImage::TypePng, XImage::TypePng, 24, false, 0},
        {"png with alpha", withAlpha, XImage::TypePng, XImage::TypePng, 24, true, 0},
        {"png keeps a palette", palette4, XImage::TypePng, XImage::TypePng, 8, false, 0},
        {"png of a grey image stays grey", grey, XImage::TypePng, XImage::TypePng, 8, false, 0},
        {"bmp 24-bit", gradient, XImage::TypeBmp, XImage::TypeBmp, 24, false, 0},
        {"bmp with alpha", withAlpha, XImage::TypeBmp, XImage::TypeBmp, 24, true, 0},
        {"bmp keeps a palette", palette4, XImage::TypeBmp, XImage::TypeBmp, 4, false, 0},
        {"jpeg 24-bit", flat, XImage::TypeJpeg, XImage::TypeJpeg, 24, false, 6},
        {"jpeg of a palette image", palette4, XImage::TypeJpeg, XImage::TypeJpeg, 24, false, 255},
        {"jpeg of a grey image is grey", grey, XImage::TypeJpeg, XImage::TypeJpeg, 8, false, 6},
        {"webp 24-bit through BGR", flat, XImage::TypeWebP, XImage::TypeWebP, 24, false, 6},
        {"webp with alpha through BGRA", flatAlpha, XImage::TypeWebP, XImage::TypeWebP, 24, true, 6},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        XImage source = c.make();
        source.SetJpegQuality(95);
        // The byte must still be in front after encoding; it is removed again before the result is
        // decoded.
        Bytes out = {0xAA}; // encoders append

        ASSERT_TRUE(source.Encode(out, c.type)) << source.GetLastError();

        ASSERT_GT(out.size(), 1u);
        EXPECT_EQ(out[0], 0xAA);
        Bytes encoded(out.begin() + 1, out.end());
        XImage back = FromBytes(encoded);
        EXPECT_EQ(back.GetType(), c.decodedType);
        EXPECT_EQ(back.GetWidth(), source.GetWidth());
        EXPECT_EQ(back.GetHeight(), source.GetHeight());
        EXPECT_EQ(back.GetBpp(), c.bpp);
        EXPECT_EQ(back.AlphaIsValid(), c.alpha);
        for (uint32_t y = 0; y < source.GetHeight(); ++y) {
            for (uint32_t x = 0; x < source.GetWidth(); ++x) {
                XImage::Rgb a = source.GetPixelColor(x, y);
                XImage::Rgb b = back.GetPixelColor(x, y);
                // Encoders may store any colour under a clear pixel.
                if (c.alpha && a.reserved == 0)
                    continue;
                ASSERT_LE(std::abs(a.red - b.red), c.tolerance) << x << "," << y;
                ASSERT_LE(std::abs(a.green - b.green), c.tolerance) << x << "," << y;
                ASSERT_LE(std::abs(a.blue - b.blue), c.tolerance) << x << "," << y;
                // Alpha values are compared for the lossless cases only; the lossy one checks that
                // the channel exists.
                if (c.alpha && c.tolerance == 0) {
                    ASSERT_EQ(a.reserved, b.reserved) << x << "," << y;
                }
            }
        }
    }
}

TEST(XImage, QualitySetsTheJpegAndWebPSize)
{
    XImage image = FromBytes(MakePng(64, 64, Gradient));
    for (int32_t type : {XImage::TypeJpeg, XImage::TypeWebP}) {
        SCOPED_TRACE(type);
        // New buffers for each type, because the encoders append and older bytes would count
        // towards the sizes.
        Bytes low, high;
        image.SetJpegQuality(10);
        ASSERT_TRUE(image.Encode(low, type));
        // The one quality setting applies to both formats, although it is named after JPEG.
        image.SetJpegQuality(95);
        ASSERT_TRUE(image.Encode(high, type));
        EXPECT_LT(low.size(), high.size());
    }
}

TEST(XImage, EncodingFailsForTypesWithoutEncoderAndEmptyImages)
{
    XImage image = Uniform(4, 4, XImage::Rgb{1, 2, 3, 255}, false);
    for (int32_t type : {int32_t{XImage::TypeGif}, int32_t{XImage::TypeIco}, int32_t{XImage::TypeTiff}, int32_t{XImage::TypeUnknown}, int32_t{99}}) {
        SCOPED_TRACE(type);
        Bytes out;
        EXPECT_FALSE(image.Encode(out, type));
        // A refused type must not leave bytes behind, not even the start of a header.
        EXPECT_TRUE(out.empty());
    }
    XImage empty;
    Bytes out;
    EXPECT_FALSE(empty.Encode(out, XImage::TypePng));
    // WebP cannot hold more than 16383 pixels a side.
    XImage wide = Uniform(16384, 1, XImage::Rgb{1, 2, 3, 255}, false);
    EXPECT_FALSE(wide.Encode(out, XImage::TypeWebP));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(wide.IsValid()); // the pixels came back from the WebP class
}

TEST(CxImageWebP, RefusesFilesOutsideTheSizeRangeAndForeignFiles)
{
    Bytes webp = MakeWebP(8, 8, Gradient, WebPKind::Lossy);
    Bytes notWebp = webp;
    // Bytes 8 to 11 name the content of a RIFF file; the result is a RIFF file that claims to be
    // something else.
    std::memcpy(notWebp.data() + 8, "WAVE", 4);
    // A complete WebP file followed by zeros, one byte above the limit, so that its start looks
    // like a valid file and its length is what differs.
    Bytes huge(CxImageWebP::MaxFileSize + 1, 0);
    std::copy(webp.begin(), webp.end(), huge.begin());
    struct {
        const char* name;
        Bytes bytes;
    } const cases[] = {
        {"11 bytes", Bytes(webp.begin(), webp.begin() + 11)},
        {"bytes 8 to 11 not WEBP", notWebp},
        {"above 64 MiB", huge},
        {"truncated bitstream", Bytes(webp.begin(), webp.begin() + 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CxImageWebP image;
        EXPECT_FALSE(image.Decode(c.bytes.data(), c.bytes.size()));
        EXPECT_FALSE(image.IsValid());
    }
    // The unchanged bytes decode, so the refusals above come from the changes made to them.
    CxImageWebP good;
    EXPECT_TRUE(good.Decode(webp.data(), webp.size()));
    EXPECT_EQ(good.GetType(), XImage::TypeWebP);
}

TEST(XImage, AJpegIsDecodedAtTheSmallestScaleThatCoversTheSize)
{
    // The divisor is the largest of 1, 2, 4 and 8 that still leaves the longer side at least as
    // long as asked, with divided sides rounded up. For 3000 and 160, a divisor of 16 would leave
    // 188 and still cover, yet 8 is expected as the highest.
    struct {
        uint32_t w, h, length, divisor;
    } const cases[] = {
        {3000, 2000, 160, 8},  // 375 x 250 covers 160 x 106
        {800, 800, 400, 2},    // 400 x 400 covers 400 exactly; 200 does not
        {800, 800, 101, 4},    // 100 x 100 at 8 falls short of 101
        {801, 801, 101, 8},    // 801 / 8 rounded up is 101
        {3000, 2000, 2000, 1}, // 1500 is below 2000
        {300, 200, 600, 1},    // made larger: decoded whole
        {300, 200, 300, 1},    // the same size
        {300, 200, 0, 1},      // no size asked
        {17, 3000, 300, 8},    // 3 x 375 covers 1 x 300
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.length));
        EXPECT_EQ(c.divisor, XImage::JpegDecodeScale(c.w, c.h, c.length));
    }
}

TEST(XImage, ScaledSizeKeepsTheLongerSideExact)
{
    // The longer side becomes the given length and the other follows in proportion: 200 * 150 /
    // 300 = 100. A side never drops below 1, so 1000 by 1 at length 100 gives 100 by 1 and not 0.1
    // rounded down; even 0 by 0 gives 1 by 1. A length above the picture enlarges it, as 50 to 100
    // shows.
    struct {
        uint32_t w, h, length, newW, newH;
    } const cases[] = {
        {300, 200, 150, 150, 100},
        {1000, 1, 100, 100, 1},
        {50, 50, 100, 100, 100},
        {2999, 1000, 120, 120, 40}, // 2999 * (120 / 2999.0) is just below 120
        {1, 1000, 10, 1, 10},
        {0, 0, 5, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.length));
        // No case expects 0, so an output that ScaledSize did not set would be noticed.
        uint32_t w = 0, h = 0;
        XImage::ScaledSize(c.w, c.h, c.length, w, h);
        EXPECT_EQ(w, c.newW);
        EXPECT_EQ(h, c.newH);
    }
}
