#pragma once

// Test support for album art: pictures made by the image libraries
// themselves (tests/foundation/image/ImageFixtures), the size and kind of an
// answer's image, and art requests through the library object.

#include "foundation/core/XBuffer.h"
#include "server/library/clsDBInterface.h"

#include "tests/foundation/image/ImageFixtures.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace arttest {

// Pictures of width x height in a gradient, encoded by the reference
// libraries.
std::string Jpeg(uint32_t width, uint32_t height, int quality = 90);
std::string Png(uint32_t width, uint32_t height);
std::string Gif(uint32_t width, uint32_t height);
std::string Bmp(uint32_t width, uint32_t height);
std::string WebP(uint32_t width, uint32_t height);

std::string ToString(const XBuffer& buffer);
XBuffer ToBuffer(const std::string& bytes);

// The pixel size and format index (SniffImage) of an encoded image.
struct ImageShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0; // 1 JPEG, 2 PNG, 3 GIF, 4 BMP, 5 WebP, 0 other
    int32_t Longer() const { return width > height ? width : height; }
};
ImageShape ShapeOf(const std::string& bytes);

// An art request through the library object.
struct Served {
    bool found = false;
    std::string contentType;
    std::string bytes;
};
Served Serve(clsDBInterface& db, std::string_view path, std::string_view query = {});

// The library-art path of a key: "/aa/<key>/cover.jpg".
std::string LibraryArtPath(uint64_t key);

} // namespace arttest
