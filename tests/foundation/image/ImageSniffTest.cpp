/*
 * Runs the image sniffer over pictures built in memory and compares the format, size, bit depth
 * and transparency it reports. The helpers at the top assemble headers by hand where their layout
 * matters, and patch or cut finished files to make damaged ones. SniffCases gathers them into one
 * table shared by two tests: one compares the full result, the other sniffs shortened copies of
 * the accepted files. The other tests cover media types, the format index, the throwing stream
 * form, aborting through KT::aborter, extreme lengths and the pixel limit.
 */
#include "foundation/image/ImageSniff.h"

#include "foundation/core/KTException.h"
#include "foundation/threads/KTStream.h"
#include "foundation/threads/KTThread.h"
#include "tests/foundation/image/ImageBombs.h"
#include "tests/foundation/image/ImageFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace fixtures;

namespace {

// The media type is not held here: ExpectInfo looks at it only for the empty result, where it must
// be null, and a separate test compares the strings.
struct Expected {
    const char* name; // null: the empty result
    int32_t index;
    int32_t width;
    int32_t height;
    int32_t bits;
    uint8_t transparency;
};

constexpr Expected Empty{nullptr, 0, 0, 0, 0, 0};

void ExpectInfo(const ImageInfo& info, const Expected& e)
{
    // The empty result must be empty throughout. Both pointers are null here, and the zeros of
    // Empty are compared below like any other expectation, so a size left over from a refused
    // header is caught.
    if (e.name == nullptr) {
        EXPECT_EQ(info.name, nullptr);
        EXPECT_EQ(info.mime, nullptr);
    } else {
        // A fatal assertion in a helper returns from the helper alone: a missing name skips the
        // numeric checks of this case, while the calling loop goes on to the next one.
        ASSERT_NE(info.name, nullptr);
        EXPECT_STREQ(info.name, e.name);
    }
    EXPECT_EQ(info.formatIndex, e.index);
    EXPECT_EQ(info.width, e.width);
    EXPECT_EQ(info.height, e.height);
    EXPECT_EQ(info.bits, e.bits);
    EXPECT_EQ(info.transparency, e.transparency);
}

Rgba Opaque(uint32_t x, uint32_t y)
{
    return Gradient(x, y);
}

Rgba HalfTransparent(uint32_t x, uint32_t y)
{
    Rgba c = Gradient(x, y);
    // A checkerboard: x + y even gives alpha 0 and odd gives 255, so (0,0) is clear and (1,0) is
    // solid.
    c.a = (x + y) % 2 ? 255 : 0;
    return c;
}

Bytes Cut(Bytes b, size_t length)
{
    // Callers pass a length below the size. A larger one would pad the file with zero bytes, since
    // resize also grows.
    b.resize(length);
    return b;
}

// Hand-made JPEG markers: SOI, the given segments, then a baseline frame.
Bytes JpegWithSegments(std::initializer_list<Bytes> segments, uint16_t width, uint16_t height)
{
    Bytes b = {0xFF, 0xD8};
    for (const Bytes& s : segments)
        b.insert(b.end(), s.begin(), s.end());
    // The length 0x0011 is 17: 2 for itself, 1 for the precision, 2 each for height and width, 1
    // for the component count and 3 times 3 for the components. Height comes before width, high
    // byte first, so 640 by 480 is stored as 01 E0 02 80. Three components of 8 bits make the
    // expected 24 bits. No scan follows, so the result has to come from the headers.
    Bytes sof = {0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
        static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 0x03, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    b.insert(b.end(), sof.begin(), sof.end());
    return b;
}

Bytes Segment(uint8_t marker, size_t payload)
{
    // The length counts its own two bytes but not the marker: a payload of 300 stores 302, as 01
    // 2E. The field has 16 bits, so a payload above 65533 would wrap.
    Bytes b = {0xFF, marker, static_cast<uint8_t>((payload + 2) >> 8), static_cast<uint8_t>(payload + 2)};
    // The filler holds no 0xFF, so nothing in the payload looks like a marker and the segment
    // length alone leads to the next one.
    b.insert(b.end(), payload, 0x41);
    return b;
}

Bytes BmpCoreHeader(uint16_t width, uint16_t height, uint16_t bits)
{
    // The 12 at offset 14 is the size of the short header, and 26 = 14 + 12 is the pixel offset.
    // Width and height take 16 bits each, low byte first, so 300 becomes 2C 01. Only the low byte
    // of the depth is written, enough up to 255.
    Bytes b = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 12, 0, 0, 0};
    b.insert(b.end(), {static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(height),
                          static_cast<uint8_t>(height >> 8), 1, 0, static_cast<uint8_t>(bits), 0});
    return b;
}

Bytes Avif(std::initializer_list<Bytes> properties, bool mdatFirst = false)
{
    // The brand stays avif for the HEIC cases too. They differ in having an hvcC property instead
    // of av1C, so the expected name depends on the codec box and not on the brand.
    Bytes ftyp = Box("ftyp", Bytes{'a', 'v', 'i', 'f', 0, 0, 0, 0, 'a', 'v', 'i', 'f', 'm', 'i', 'f', '1'});
    Bytes ipco;
    for (const Bytes& p : properties)
        ipco.insert(ipco.end(), p.begin(), p.end());
    Bytes hdlr = Box("hdlr", FullBoxContent(Bytes{0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0}));
    // Box takes finished content, so nested boxes are built from the inside out: ipco into iprp,
    // then iprp with hdlr into meta.
    Bytes meta = Box("meta", FullBoxContent(Concat({hdlr, Box("iprp", Box("ipco", ipco))})));
    Bytes mdat = Box("mdat", Bytes{1, 2, 3, 4});
    // The order matters: with mdat ahead of meta the table expects the empty result, although the
    // same boxes are present.
    return mdatFirst ? Concat({ftyp, mdat, meta}) : Concat({ftyp, meta, mdat});
}

Bytes Ispe(uint32_t width, uint32_t height)
{
    return Box("ispe", FullBoxContent(Concat({Be32(width), Be32(height)})));
}

// JPEG XL codestream: 64 by 64 pixels in the small form, all defaults.
Bytes JxlSmallSquare()
{
    // Fields are put as a value and a bit count. After the two signature bytes they are not byte
    // aligned, so one field of the wrong width would shift all those behind it.
    BitWriter w;
    w.Put(0xFF, 8);
    w.Put(0x0A, 8);
    w.Put(1, 1); // small
    // The small form stores units of 8, less one: (7 + 1) * 8 = 64. Ratio 1 then makes the width
    // equal to the height, and no width field is written.
    w.Put(7, 5); // height 64
    w.Put(1, 3); // ratio 1:1
    w.Put(1, 1); // all default
    return w.Finish();
}

Bytes JxlRatio16To9()
{
    BitWriter w;
    w.Put(0xFF, 8);
    w.Put(0x0A, 8);
    w.Put(0, 1);  // not small
    w.Put(0, 2);  // selector: 9 bits + 1
    // This form stores the height less one. The ratio code supplies the width, 90 * 16 / 9 = 160.
    w.Put(89, 9); // height 90
    w.Put(5, 3);  // 16:9
    w.Put(1, 1);
    return w.Finish();
}

// 32 wide, 64 high, stored with orientation 6 (value 5).
Bytes JxlOrientation6()
{
    BitWriter w;
    w.Put(0xFF, 8);
    w.Put(0x0A, 8);
    w.Put(1, 1);
    w.Put(7, 5); // height 64
    // Ratio 0 means that a width field follows, in the same units as the height: (3 + 1) * 8 = 32.
    w.Put(0, 3); // width read separately
    w.Put(3, 5); // width 32
    w.Put(0, 1); // not all default
    w.Put(1, 1); // extra fields
    // The orientation is stored less one. Number 6 is a quarter turn, so the stored 32 by 64 is
    // expected as 64 by 32.
    w.Put(5, 3); // orientation 6
    w.Put(0, 1); // no intrinsic size
    w.Put(0, 1); // no preview
    w.Put(0, 1); // no animation
    w.Put(0, 1); // integer samples
    w.Put(0, 2); // 8 bits
    w.Put(0, 1);
    w.Put(0, 2); // no extra channel
    return w.Finish();
}

Bytes JxlDefaultAlpha()
{
    BitWriter w;
    w.Put(0xFF, 8);
    w.Put(0x0A, 8);
    w.Put(1, 1);
    w.Put(7, 5);
    w.Put(1, 3);
    w.Put(0, 1); // not all default
    w.Put(0, 1); // no extra fields
    w.Put(0, 1);
    w.Put(0, 2); // 8 bits
    w.Put(0, 1);
    // This channel turns 24 bits into 32: three colours of 8 bits plus the default alpha of 8,
    // with transparency reported as 1.
    w.Put(1, 2); // one extra channel
    w.Put(1, 1); // default: 8-bit alpha
    return w.Finish();
}

// Every optional header part present: intrinsic size, preview, animation,
// 10-bit samples and a named 12-bit alpha channel.
Bytes JxlEverything()
{
    BitWriter w;
    w.Put(0xFF, 8);
    w.Put(0x0A, 8);
    w.Put(1, 1);
    w.Put(7, 5);
    w.Put(1, 3); // 64 x 64
    w.Put(0, 1);
    w.Put(1, 1); // extra fields
    w.Put(0, 3); // orientation 1
    // The intrinsic size has the layout of the main size, here (0 + 1) * 8 = 8 pixels square. It
    // has to be stepped over: the expected size stays 64 by 64.
    w.Put(1, 1); // intrinsic size:
    w.Put(1, 1), w.Put(0, 5), w.Put(1, 3);
    w.Put(1, 1); // preview: div8, selector 2 (5 bits), ratio 0, selector 3 (9 bits)
    w.Put(1, 1), w.Put(2, 2), w.Put(3, 5), w.Put(0, 3), w.Put(3, 2), w.Put(100, 9);
    w.Put(1, 1); // animation
    // The first three numbers each follow a 2-bit selector that sets their width: 2 announces 10
    // bits, 3 announces 10 bits and 1 announces 3 bits. The last bit is a flag of its own.
    w.Put(2, 2), w.Put(5, 10), w.Put(3, 2), w.Put(7, 10), w.Put(1, 2), w.Put(2, 3), w.Put(1, 1);
    w.Put(0, 1), w.Put(1, 2); // 10-bit samples
    w.Put(0, 1);
    w.Put(1, 2); // one extra channel, not default:
    w.Put(0, 1);
    w.Put(0, 2);                          // type alpha
    // The alpha depth is separate from the colour depth. The table expects 3 * 10 + 12 = 42 bits,
    // which relies on the optional parts before this being read at their right lengths.
    w.Put(0, 1), w.Put(2, 2);             // 12 bits
    w.Put(0, 2);                          // no dimension shift
    w.Put(1, 2), w.Put(2, 4);             // name of 2 bytes
    w.Put('a', 8), w.Put('b', 8), w.Put(1, 1); // name, associated alpha
    return w.Finish();
}

Bytes JxlBoxed(const Bytes& codestream, size_t split)
{
    Bytes signature = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    Bytes ftyp = Box("ftyp", Bytes{'j', 'x', 'l', ' ', 0, 0, 0, 0, 'j', 'x', 'l', ' '});
    // A jxlp box starts with a 4-byte part number: 0 here, then 1 with the top bit set to mark the
    // last part. These bytes are not codestream and must be left out when the parts are joined.
    Bytes first = Be32(0);
    // The split must not exceed the codestream's size. A split of 1 leaves 0xFF in the first box
    // and 0x0A in the second, so even the signature is spread over two boxes.
    first.insert(first.end(), codestream.begin(), codestream.begin() + static_cast<ptrdiff_t>(split));
    Bytes second = Be32(0x80000001);
    second.insert(second.end(), codestream.begin() + static_cast<ptrdiff_t>(split), codestream.end());
    return Concat({signature, ftyp, Box("jxlp", first), Box("jxlp", second)});
}

Bytes PatchedLe16(Bytes b, size_t at, uint16_t v)
{
    // Low byte first. Both at and at + 1 must lie inside the bytes, because operator[] does not
    // check.
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
    return b;
}

Bytes Patched(Bytes b, size_t at, uint8_t v)
{
    b[at] = v;
    return b;
}

struct SniffCase {
    std::string name;
    Bytes bytes;
    Expected expected;
};

// Builds the table afresh for each call. A new case with a non-null name is also sniffed at all
// its shorter lengths by the truncation test.
std::vector<SniffCase> SniffCases()
{
    PngOptions rgbTrns = Png(2, 8, true);
    // Cutting this at 8 + 25 = 33 keeps the signature and the whole IHDR chunk (length 4, type 4,
    // data 13, checksum 4) but loses tRNS, so that case expects the right size with transparency
    // 0. A cut at 20 ends inside IHDR and gives the empty result.
    Bytes pngTrns = MakePng(20, 10, Opaque, rgbTrns);
    // The screen width is at offset 6. The 256-entry colour table takes 768 bytes from offset 13,
    // so a cut at 200 ends inside it.
    Bytes gifTransparent = MakeGif(31, 17, Opaque, 8, 5);
    // Offset 8 starts the WEBP tag, 15 is the last letter of the chunk name and 26 is the VP8
    // width. Only the low 14 bits there are width, so 0xC000 sets the two scale bits and leaves a
    // width of 0. A cut at 29 loses the high byte of the height.
    Bytes webpLossy = MakeWebP(50, 40, Opaque, WebPKind::Lossy);
    // Offset 14 holds the header size. The patched case writes 11, one less than the shortest
    // header of 12.
    Bytes bmp24 = MakeBmp(33, 17, Opaque, 24);
    std::vector<IcoEntry> tooMany(101, IcoEntry{16, 16, 32});

    // Expectations that are easy to misread: a top-down BMP keeps its negative height, TIFF
    // orientation 6 turns 30 by 20 into 20 by 30, and a TIFF with an empty directory is recognised
    // with zeros for the rest. In the ICO case, 6 + 3 is the reserved byte of the first entry
    // behind the 6-byte file header. The AVIF child claims 0x100 = 256 bytes, more than its parent
    // holds.
    return {
        {"no bytes", {}, Empty},
        {"one byte", {0xFF}, Empty},
        {"unknown start", {'X', 'Y', 0, 0, 0, 0, 0, 0}, Empty},
        {"jpeg colour", MakeJpeg(40, 30, Opaque), {"JPEG", 1, 40, 30, 24, 0}},
        {"jpeg grey", MakeJpeg(7, 9, Opaque, 90, true), {"JPEG", 1, 7, 9, 8, 0}},
        {"jpeg frame after APPn and DQT",
            JpegWithSegments({Segment(0xE0, 14), Segment(0xE1, 300), Segment(0xDB, 67)}, 640, 480),
            {"JPEG", 1, 640, 480, 24, 0}},
        {"jpeg restart interval", JpegWithSegments({Bytes{0xFF, 0xDD, 0, 4, 0, 8}}, 3, 2), {"JPEG", 1, 3, 2, 24, 0}},
        {"jpeg end of image first", Concat({Bytes{0xFF, 0xD8}, Segment(0xE0, 14), Bytes{0xFF, 0xD9}}), Empty},
        {"jpeg zero width", JpegWithSegments({}, 0, 10), Empty},
        {"jpeg segment cut short", Cut(JpegWithSegments({Segment(0xE1, 300)}, 5, 5), 100), Empty},
        {"jpeg segment length below 2", Concat({Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 1}, JpegWithSegments({}, 5, 5)}),
            Empty},
        {"png rgb", MakePng(20, 10, Opaque), {"PNG", 2, 20, 10, 24, 0}},
        {"png rgba", MakePng(20, 10, Opaque, Png(6)), {"PNG", 2, 20, 10, 32, 1}},
        {"png grey alpha", MakePng(5, 6, Opaque, Png(4)), {"PNG", 2, 5, 6, 16, 1}},
        {"png 16-bit rgb", MakePng(5, 6, Opaque, Png(2, 16)), {"PNG", 2, 5, 6, 48, 0}},
        {"png rgb with tRNS", pngTrns, {"PNG", 2, 20, 10, 24, 1}},
        {"png rgb with tRNS cut after header", Cut(pngTrns, 8 + 25), {"PNG", 2, 20, 10, 24, 0}},
        {"png cut inside header", Cut(pngTrns, 20), Empty},
        {"png palette 4-bit",
            MakePng(9, 3, Opaque, Png(3, 4, false, false, GreyRamp(16))),
            {"PNG", 2, 9, 3, 4, 0}},
        {"png bad signature", Patched(MakePng(4, 4, Opaque), 3, 'X'), Empty},
        {"gif with transparent colour", gifTransparent, {"GIF", 3, 31, 17, 8, 1}},
        {"gif without control extension", MakeGif(31, 17, Opaque, 8, -1), {"GIF", 3, 31, 17, 8, 0}},
        {"gif zero width", PatchedLe16(gifTransparent, 6, 0), Empty},
        {"gif cut inside colour table", Cut(gifTransparent, 200), Empty},
        {"bmp 24-bit", bmp24, {"BMP", 4, 33, 17, 24, 0}},
        {"bmp top-down keeps negative height", MakeBmp(8, 5, Opaque, 24, {}, true), {"BMP", 4, 8, -5, 24, 0}},
        {"bmp 4-bit", MakeBmp(9, 9, Opaque, 4, GreyRamp(16)), {"BMP", 4, 9, 9, 4, 0}},
        {"bmp core header", BmpCoreHeader(300, 200, 8), {"BMP", 4, 300, 200, 8, 0}},
        {"bmp header size below 12", Patched(bmp24, 14, 11), Empty},
        {"webp lossy", webpLossy, {"WebP", 5, 50, 40, 24, 0}},
        {"webp lossy alpha", MakeWebP(50, 40, HalfTransparent, WebPKind::LossyAlpha), {"WebP", 5, 50, 40, 32, 1}},
        {"webp lossless alpha", MakeWebP(3, 700, HalfTransparent, WebPKind::LosslessAlpha),
            {"WebP", 5, 3, 700, 32, 1}},
        {"webp lossless", MakeWebP(300, 2, Opaque, WebPKind::Lossless), {"WebP", 5, 300, 2, 24, 0}},
        {"webp VP8 with zero width", PatchedLe16(webpLossy, 26, 0xC000), Empty},
        {"webp unknown chunk", Patched(webpLossy, 15, 'Q'), Empty},
        {"webp not WEBP", Patched(webpLossy, 8, 'X'), Empty},
        {"webp cut short", Cut(webpLossy, 29), Empty},
        {"tiff little-endian", MakeTiff(30, 20, Opaque), {"TIFF", 6, 30, 20, 24, 0}},
        {"tiff big-endian orientation 6", MakeTiff(30, 20, Opaque, Tiff(true, 6, false)),
            {"TIFF", 6, 20, 30, 24, 0}},
        {"tiff with alpha", MakeTiff(4, 3, HalfTransparent, Tiff(false, 1, true)), {"TIFF", 6, 4, 3, 32, 1}},
        {"tiff directory offset below 8",
            Bytes{'I', 'I', 42, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Empty},
        {"tiff directory beyond the end", Bytes{'M', 'M', 0, 42, 0, 0, 1, 0, 0, 0}, Empty},
        {"tiff without entries", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, {"TIFF", 6, 0, 0, 0, 0}},
        {"tiff bad magic", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}, Empty},
        {"ico picks the largest entry", MakeIco({{16, 16, 32}, {48, 48, 32}, {32, 32, 32}}, Opaque),
            {"ICO", 7, 48, 48, 32, 1}},
        {"ico width byte 0 is 256", MakeIco({{256, 16, 32}}, Opaque), {"ICO", 7, 256, 16, 32, 1}},
        {"ico of 101 entries", MakeIco(tooMany, Opaque), Empty},
        {"ico of type 2", MakeIco({{16, 16, 32}}, Opaque, 2), Empty},
        {"ico reserved byte set", Patched(MakeIco({{16, 16, 32}}, Opaque), 6 + 3, 1), Empty},
        {"avif", Avif({Box("av1C", Bytes{0x81, 0, 0, 0}), Ispe(1200, 800)}), {"AVIF", 0, 1200, 800, 24, 0}},
        {"avif with two ispe reports the second", Avif({Ispe(10, 10), Box("av1C", Bytes{0x81, 0, 0, 0}), Ispe(64, 48)}),
            {"AVIF", 0, 64, 48, 24, 0}},
        {"heic", Avif({Box("hvcC", Bytes{1, 2, 3}), Ispe(4032, 3024)}), {"HEIC", 0, 4032, 3024, 24, 0}},
        {"avif mdat before meta", Avif({Box("av1C", Bytes{0x81, 0, 0, 0}), Ispe(8, 8)}, true), Empty},
        {"avif without ispe", Avif({Box("av1C", Bytes{0x81, 0, 0, 0})}), Empty},
        {"avif without codec box", Avif({Ispe(8, 8)}), Empty},
        {"avif child larger than parent", Avif({Box("av1C", Bytes{0x81}), Bytes{0, 0, 1, 0, 'f', 'r', 'e', 'e'}}),
            Empty},
        {"jxl small square", JxlSmallSquare(), {"JPEG XL", 0, 64, 64, 24, 0}},
        {"jxl ratio 16:9", JxlRatio16To9(), {"JPEG XL", 0, 160, 90, 24, 0}},
        {"jxl orientation 6 swaps", JxlOrientation6(), {"JPEG XL", 0, 64, 32, 24, 0}},
        {"jxl default extra channel", JxlDefaultAlpha(), {"JPEG XL", 0, 64, 64, 32, 1}},
        {"jxl every optional part", JxlEverything(), {"JPEG XL", 0, 64, 64, 42, 1}},
        {"jxl cut inside the size header", Cut(JxlRatio16To9(), 3), Empty},
        {"jxl boxed, split after the signature byte", JxlBoxed(JxlSmallSquare(), 1), {"JPEG XL", 0, 64, 64, 24, 0}},
        {"jxl boxed, split inside the bit fields", JxlBoxed(JxlOrientation6(), 3), {"JPEG XL", 0, 64, 32, 24, 0}},
        {"jxl boxed in one jxlc",
            Concat({Bytes{0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}, Box("jxlc", JxlDefaultAlpha())}),
            {"JPEG XL", 0, 64, 64, 32, 1}},
        {"jxl boxed without codestream", Bytes{0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}, Empty},
    };
}

} // namespace

TEST(ImageSniff, ReportsFormatSizeDepthAndTransparency)
{
    for (const SniffCase& c : SniffCases()) {
        SCOPED_TRACE(c.name);

        ImageInfo info = SniffImage(c.bytes.data(), c.bytes.size());

        ExpectInfo(info, c.expected);
    }
}

TEST(ImageSniff, MediaTypesFollowTheFormatTable)
{
    struct {
        Bytes bytes;
        const char* mime;
    } const cases[] = {
        {MakeJpeg(2, 2, Opaque), "image/jpeg"},
        {MakePng(2, 2, Opaque), "image/png"},
        {MakeGif(2, 2, Opaque, 1, -1), "image/gif"},
        {MakeBmp(2, 2, Opaque, 24), "image/bmp"},
        {MakeWebP(2, 2, Opaque, WebPKind::Lossy), "image/webp"},
        {MakeTiff(2, 2, Opaque), "image/tiff"},
        {MakeIco({{2, 2, 32}}, Opaque), "image/x-icon"},
        {Avif({Box("av1C", Bytes{1}), Ispe(2, 2)}), "image/avif"},
        {Avif({Box("hvcC", Bytes{1}), Ispe(2, 2)}), "image/heic"},
        {JxlSmallSquare(), "image/jxl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mime);
        ImageInfo info = SniffImage(c.bytes.data(), c.bytes.size());
        // Fatal inside the test body, so a missing media type ends the whole test and the later
        // formats are not tried.
        ASSERT_NE(info.mime, nullptr);
        EXPECT_STREQ(info.mime, c.mime);
    }
}

TEST(ImageSniff, EveryTruncationOfAValidFileIsHandled)
{
    // Cutting a file anywhere must give either the empty result or a result
    // of the same format, never a crash or an out-of-bounds read (the
    // sanitizers watch this loop).
    for (const SniffCase& c : SniffCases()) {
        // Refused files have no format name to compare a shortened copy with.
        if (c.expected.name == nullptr)
            continue;
        SCOPED_TRACE(c.name);
        for (size_t length = 0; length < c.bytes.size(); ++length) {
            // The copy has exactly the cut length, so a read past its end leaves the allocation
            // and the sanitizers notice it. A shorter length over the original bytes would hide
            // such a read. Length 0 covers the empty buffer.
            std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<ptrdiff_t>(length));
            ImageInfo info = SniffImage(cut.data(), cut.size());
            // Only the name is compared, because a cut may lose later details: the PNG with tRNS
            // reports transparency 0 once that chunk is gone.
            if (info.name != nullptr) {
                EXPECT_STREQ(info.name, c.expected.name) << "cut at " << length;
            }
        }
    }
}

TEST(ImageSniff, MakeImageInfoSetsTheIndexByExactName)
{
    // The match is exact: lower-case "webp" and "JPEG " with a trailing space get 0, the same
    // index as the known names AVIF, HEIC and JPEG XL, which have no number of their own here.
    struct {
        const char* name;
        int32_t index;
    } const cases[] = {
        {"JPEG", 1}, {"PNG", 2}, {"GIF", 3}, {"BMP", 4}, {"WebP", 5}, {"TIFF", 6}, {"ICO", 7},
        {"AVIF", 0}, {"HEIC", 0}, {"JPEG XL", 0}, {"webp", 0}, {"JPEG ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSniffRecord record;
        record.name = c.name;
        // A made-up type, so the check below shows that the record's own string is passed on and
        // not one looked up by name.
        record.mime = "x/y";
        record.width = 3;
        record.height = 4;
        record.bits = 5;
        record.transparency = 1;

        ImageInfo info = MakeImageInfo(record);

        EXPECT_EQ(info.formatIndex, c.index);
        EXPECT_STREQ(info.name, c.name);
        EXPECT_STREQ(info.mime, "x/y");
        EXPECT_EQ(info.width, 3);
        EXPECT_EQ(info.height, 4);
        EXPECT_EQ(info.bits, 5);
        EXPECT_EQ(info.transparency, 1);
    }
}

TEST(ImageSniff, StreamFormThrowsInvalidInputForUnknownBytes)
{
    Bytes bytes = {'n', 'o', 'p', 'e'};
    KT::fileInMemRef stream(bytes.data(), bytes.size());

    EXPECT_THROW(SniffImageStream(stream), KT::invalid_input);
}

TEST(ImageSniff, SignalledAborterStopsTheJpegWalk)
{
    Bytes jpeg = JpegWithSegments({Segment(0xE0, 14)}, 10, 10);
    KT::aborter aborter;
    // The scope has to be alive while sniffing for the signal to reach it. It is declared after
    // the aborter and so is destroyed before it.
    KT::aborterScope scope(aborter);
    aborter.signal();

    KT::fileInMemRef stream(jpeg.data(), jpeg.size());
    EXPECT_THROW(SniffImageStream(stream), KT::user_abort);
    // The same signal gives two outcomes: the stream form throws user_abort, while the buffer form
    // returns the empty result.
    ImageInfo info = SniffImage(jpeg.data(), jpeg.size());

    ExpectInfo(info, Empty);
    // After the reset the same bytes are recognised within the same scope, which shows that the
    // empty result came from the signal and not from the data.
    aborter.reset();
    ExpectInfo(SniffImage(jpeg.data(), jpeg.size()), {"JPEG", 1, 10, 10, 24, 0});
}

TEST(ImageSniff, SignalledAborterStopsTheJpegXlContainer)
{
    // Split into two jxlp boxes, so the reader has to walk the container before it has a whole
    // codestream.
    Bytes jxl = JxlBoxed(JxlSmallSquare(), 1);
    KT::aborter aborter;
    KT::aborterScope scope(aborter);
    aborter.signal();

    KT::fileInMemRef stream(jxl.data(), jxl.size());
    EXPECT_THROW(SniffImageStream(stream), KT::user_abort);
}

TEST(ImageSniff, HugeClaimedSizesAreReadWithoutOverflow)
{
    // Sizes that would turn negative in 32 bits are refused; 64-bit box and
    // chunk lengths near the top of their range end at the data's end.
    struct {
        // The PNG chunk case starts at offset 33; in 32 bits, 33 + 12 + 0xFFFFFFF0 would wrap to
        // 29 and send the walk backwards. The header already read still counts, so 3 by 3 is
        // expected. An AVIF size of 1 announces a 64-bit size, which makes the box header 16 bytes
        // long and 15 impossible; likewise 7 is less than the plain 8-byte header.
        const char* name;
        Bytes bytes;
        Expected expected;
    } const cases[] = {
        {"png width above 2^31",
            Concat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, Be32(13), Bytes{'I', 'H', 'D', 'R'},
                Be32(0x80000000u), Be32(1), Bytes{8, 2, 0, 0, 0}}),
            Empty},
        {"png chunk length near 2^32 ends the walk",
            Concat({Cut(MakePng(3, 3, Opaque), 33), Be32(0xFFFFFFF0u), Bytes{'z', 'z', 'z', 'z'}}),
            {"PNG", 2, 3, 3, 24, 0}},
        {"avif box of 64-bit size beyond the data",
            Concat({Box("ftyp", Bytes{'a', 'v', 'i', 'f'}), Be32(1), Bytes{'f', 'r', 'e', 'e'},
                Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}}),
            Empty},
        {"avif 64-bit size below 16",
            Concat({Box("ftyp", Bytes{'a', 'v', 'i', 'f'}), Be32(1), Bytes{'f', 'r', 'e', 'e'}, Be32(0), Be32(15)}),
            Empty},
        {"avif box size 7", Concat({Box("ftyp", Bytes{'a', 'v', 'i', 'f'}), Be32(7), Bytes{'f', 'r', 'e', 'e'}}),
            Empty},
        {"avif ispe above 2^31", Avif({Box("av1C", Bytes{1}), Ispe(0x80000000u, 1)}), Empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectInfo(SniffImage(c.bytes.data(), c.bytes.size()), c.expected);
    }
}

TEST(ImageSniff, DeclaresTooManyPixelsJudgesTheSizeTheHeadersState)
{
    const Bytes text = {'n', 'o', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
    struct {
        // The limit is 40,000,000 pixels, inclusive: 8000 * 5000 meets it and 8000 * 5001 =
        // 40,008,000 exceeds it. 60000 * 60000 = 3,600,000,000 would be negative in a signed
        // 32-bit product. Bytes that are no picture declare no size and give false.
        const char* name;
        Bytes bytes;
        bool tooMany;
    } const cases[] = {
        {"png 60000 x 60000", ImageBombs::PngClaimingSize(60000, 60000), true},
        {"png of exactly the most pixels", ImageBombs::PngClaimingSize(8000, 5000), false},
        {"png of one row more", ImageBombs::PngClaimingSize(8000, 5001), true},
        {"png one pixel high, too wide", ImageBombs::PngClaimingSize(40'000'001, 1), true},
        {"jpeg 60000 x 60000", ImageBombs::JpegClaimingSize(60000, 60000), true},
        {"jpeg 6000 x 4000", ImageBombs::JpegClaimingSize(6000, 4000), false},
        {"real png", MakePng(3, 3, Opaque), false},
        {"no picture", text, false},
        {"no bytes", Bytes{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeclaresTooManyPixels(c.bytes.data(), c.bytes.size()), c.tooMany);
    }
}
