#pragma once

#include "foundation/image/XImage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The WebP format class of the image kit (image type 21), decoding and
// encoding through libwebp. XImage::Decode and XImage::Encode reach it for
// type 21 and for detected WebP files; it adds no data of its own.
class CxImageWebP : public XImage {
public:
    CxImageWebP() : XImage(TypeWebP) {}

    // Decodes a whole WebP file of 12 bytes to 64 MiB. Without alpha the
    // result is a 24-bit image; with alpha a 24-bit image with an alpha plane.
    [[nodiscard]] bool Decode(const uint8_t* data, size_t length);
    // Encodes lossily at the image's quality and appends the file to out.
    [[nodiscard]] bool Encode(std::vector<uint8_t>& out);

    // Files above this size are refused before they are read.
    static constexpr size_t MaxFileSize = 67'108'864;

    friend class XImage;
};
