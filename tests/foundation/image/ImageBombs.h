#pragma once

// Hostile picture files whose few bytes claim far more work or memory than
// they hold, for the decoder tests and the image benchmark.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ImageBombs {

using Bytes = std::vector<uint8_t>;

// A 1 x 1 8-bit grey PNG whose IDAT stream goes on past its one row with
// inflatedBytes of zeros (a deflate bomb: about a thousandth of that on disk).
// The pixel is 0x5A. With truncate the file ends in the middle of the bomb,
// without IEND.
Bytes PngWithIdatBomb(uint64_t inflatedBytes, bool truncate = false);

// A 1 x 1 8-bit grey PNG (pixel 0x5A) with an iCCP chunk before its IDAT whose
// compressed profile inflates to inflatedBytes, its header claiming that size.
Bytes PngWithIccpBomb(uint64_t inflatedBytes);

// A little-endian TIFF of one uncompressed 8-bit grey strip of stripBytes
// bytes that claims width x height pixels in that strip.
Bytes TiffWithShortStrip(uint32_t width, uint32_t height, uint32_t stripBytes);

// A PNG whose header states width x height 8-bit grey pixels; its image data
// holds only the 1 x 1 picture's row.
Bytes PngClaimingSize(uint32_t width, uint32_t height);

// A baseline JPEG header (start of image, then a frame of three components)
// that states width x height pixels, and nothing after it.
Bytes JpegClaimingSize(uint16_t width, uint16_t height);

} // namespace ImageBombs
