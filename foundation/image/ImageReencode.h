#pragma once

#include <cstdint>

class XBuffer;

// Re-encoding of an encoded image held in an XBuffer (its GetSize() bytes), in
// place: album art
// of a requested size, device icons, the art the scanner stores.

// Colour value that leaves every pixel as it is.
constexpr uint32_t NoRecolour = 12345;

// Decodes the buffer (format detected), paints every pixel that has the
// colour of the first stored pixel (the left pixel of the bottom row) in
// colour (red in bits 0-7, green 8-15, blue 16-23; NoRecolour paints
// nothing) and re-encodes it as type (XImage::Type*) at quality 80. The
// buffer is left unchanged when the image cannot be decoded or encoded.
void RecolourImageBackground(XBuffer& buffer, uint32_t colour, int32_t type);

// Scales the image in the buffer so that its longer side is targetLength
// pixels (clamped to 1..4096), up or down, keeping the aspect, and
// re-encodes it as type; JPEG and WebP use quality (0 to 100). When the
// longer side already has that length and the image already is of that type,
// the buffer is left as it is. Returns false, with the buffer unchanged,
// when the bytes cannot be decoded or the new image cannot be encoded.
[[nodiscard]] bool ResizeImageBuffer(XBuffer& buffer, int32_t targetLength, int32_t type, int32_t quality);

// How ResizeImage ended. The buffer is changed only with Resized.
enum class ResizeOutcome {
    Resized,    // the buffer holds the new image (or already was that image)
    NotDecoded, // the bytes are no image the kit can decode
    NotMade,    // decoded, but the new image could not be scaled or encoded
};
// ResizeImageBuffer that tells a decode failure from a failure afterwards.
[[nodiscard]] ResizeOutcome ResizeImage(XBuffer& buffer, int32_t targetLength, int32_t type, int32_t quality);

// The range requested sizes are clamped to.
constexpr int32_t MinTargetLength = 1;
constexpr int32_t MaxTargetLength = 4096;

// The scanner's own forms, for the art it stores: JPEG and WebP always at
// quality 80, and no new bytes when none are needed.
namespace scanner {

// Decodes the image in the buffer; when both its sides are already within
// targetLength (clamped to MinTargetLength..MaxTargetLength) and it already
// is of type, returns false and leaves the buffer. Otherwise scales it so
// that its longer side is targetLength (up or down, aspect kept; palette
// images other than grey ramps become 24-bit) and re-encodes it as type:
// true when that gave new bytes, which replace the buffer's. False, with the
// buffer unchanged, when the bytes cannot be decoded or encoded.
[[nodiscard]] bool ResizeImageBuffer(XBuffer& buffer, int32_t targetLength, int32_t type);

// Decodes the image in the buffer, raises palette images other than grey
// ramps to 24 bits and re-encodes it as type at its own size. True when the
// buffer now holds the new bytes; false, with the buffer unchanged, when the
// bytes cannot be decoded or encoded.
[[nodiscard]] bool ReencodeImageBuffer(XBuffer& buffer, int32_t type);

} // namespace scanner
