/*
 * Turns generated pictures into byte strings that tests can store, compare and send, and reads
 * answers back into the same form. The picture makers wrap the shared image fixtures, ShapeOf
 * measures an encoded result through SniffImage, and Serve runs one art request and copies its
 * answer out.
 */
#include "ArtTestSupport.h"

#include "foundation/image/ImageSniff.h"

#include <gtest/gtest.h>

namespace arttest {

namespace {

std::string Text(const fixtures::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A picture the size of a palette index for the paletted formats.
fixtures::Rgba Indexed(uint32_t x, uint32_t y)
{
    // The value stays within 0 to 15, for example (10 + 9) % 16 = 3, so the picture has at most 16
    // greys and fits a palette without loss.
    const auto v = static_cast<uint8_t>((x + y) % 16);
    return fixtures::Rgba{v, v, v, 255};
}

} // namespace

std::string Jpeg(uint32_t width, uint32_t height, int quality)
{
    return Text(fixtures::MakeJpeg(width, height, fixtures::Gradient, quality));
}

std::string Png(uint32_t width, uint32_t height)
{
    return Text(fixtures::MakePng(width, height, fixtures::Gradient));
}

std::string Gif(uint32_t width, uint32_t height)
{
    return Text(fixtures::MakeGif(width, height, Indexed, 4, -1));
}

std::string Bmp(uint32_t width, uint32_t height)
{
    return Text(fixtures::MakeBmp(width, height, fixtures::Gradient, 24));
}

std::string WebP(uint32_t width, uint32_t height)
{
    return Text(fixtures::MakeWebP(width, height, fixtures::Gradient, fixtures::WebPKind::Lossy));
}

std::string ToString(const XBuffer& buffer)
{
    // The length is passed along because image data contains zero bytes, at which a plain C string
    // would end.
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

XBuffer ToBuffer(const std::string& bytes)
{
    XBuffer buffer;
    EXPECT_TRUE(buffer.Assign(bytes.data(), bytes.size()));
    return buffer;
}

ImageShape ShapeOf(const std::string& bytes)
{
    const ImageInfo info = SniffImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return ImageShape{info.width, info.height, info.formatIndex};
}

Served Serve(clsDBInterface& db, std::string_view path, std::string_view query)
{
    AlbumArtAnswer answer;
    Served served;
    // The answer's type and bytes are copied whether or not art was found, so a test can also
    // check what a refused request leaves in them.
    served.found = db.ServeAlbumArt(path, query, answer);
    served.contentType = answer.ContentType;
    served.bytes = ToString(answer.Bytes);
    return served;
}

std::string LibraryArtPath(uint64_t key)
{
    // The key is written as a signed number: one with its top bit set appears with a minus sign,
    // so a key of all one bits gives "/aa/-1/cover.jpg".
    return "/aa/" + std::to_string(static_cast<int64_t>(key)) + "/cover.jpg";
}

} // namespace arttest
