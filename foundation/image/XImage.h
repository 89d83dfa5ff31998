#pragma once

#include "platform/PageAllocator.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The image kit of both programs: decodes JPEG, PNG, GIF, BMP, ICO, TIFF and
// WebP from memory (with format detection), raises bit depth, resamples, and
// encodes JPEG, PNG, BMP and WebP with a quality setting.
//
// Pixels are held the way device-independent bitmaps hold them: stored rows
// run from the bottom row of the picture up, each padded to a multiple of 4
// bytes; 1, 4 and 8 bits per pixel index a palette, 24 bits are blue, green,
// red. An optional alpha plane holds one byte per pixel in the same row order.
// A decode never produces more than MaxPixels pixels: the size is read from
// the headers (ImageSniff.h) and checked before anything is allocated.
class XImage {
public:
    // Image types, as callers pass them. TypeUnknown asks Decode to detect.
    enum : int32_t {
        TypeUnknown = 0,
        TypeBmp = 1,
        TypeGif = 2,
        TypeJpeg = 3,
        TypePng = 4,
        TypeIco = 5,
        TypeTiff = 6,
        TypeWebP = 21,
    };

    // The largest picture a decode accepts, in pixels: big enough for any
    // album art or scan (6000 by 6000 and more), small enough that a forged
    // header cannot make one request allocate gigabytes.
    static constexpr uint64_t MaxPixels = 40'000'000;

    // Whether a picture of width by height pixels is one a decode accepts:
    // both sides at least 1 and no more than MaxPixels pixels in all.
    static constexpr bool SizeAllowed(uint64_t width, uint64_t height)
    {
        return width > 0 && height > 0 && width <= MaxPixels && height <= MaxPixels && width * height <= MaxPixels;
    }

    struct Rgb {
        uint8_t blue = 0;
        uint8_t green = 0;
        uint8_t red = 0;
        uint8_t reserved = 0;
        bool operator==(const Rgb&) const = default;
    };

    XImage() = default;
    explicit XImage(int32_t type) : type_(type) {}
    virtual ~XImage() = default;
    XImage(const XImage&) = default;
    XImage& operator=(const XImage&) = default;
    XImage(XImage&&) = default;
    XImage& operator=(XImage&&) = default;

    // Decodes bytes of the given type (TypeUnknown: detected from the header).
    // shrinkTo, when not 0, tells the decoder that the caller will scale the
    // picture so that its longer side is that long: a JPEG is then decoded at
    // a reduced scale that still leaves both sides at least as long as the
    // final ones. GetSourceWidth/GetSourceHeight keep the size as encoded.
    [[nodiscard]] bool Decode(const uint8_t* data, size_t length, int32_t type, uint32_t shrinkTo = 0);
    // Encodes the image as the given type and appends the bytes to out. Types
    // that have no encoder give false.
    [[nodiscard]] bool Encode(std::vector<uint8_t>& out, int32_t type);

    // A new image of the given size and depth (1, 4, 8 or 24), all zero. A
    // palette image gets a grey ramp of 2^bpp entries.
    [[nodiscard]] bool Create(uint32_t width, uint32_t height, uint32_t bpp, int32_t type = TypeUnknown);
    // A 24-bit image with an alpha plane from top-down rows of blue, green,
    // red and alpha bytes.
    [[nodiscard]] bool CreateFromBgra(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride);
    void Destroy();

    bool IsValid() const { return width_ > 0 && height_ > 0 && !bits_.empty(); }
    uint32_t GetWidth() const { return width_; }
    uint32_t GetHeight() const { return height_; }
    uint32_t GetBpp() const { return bpp_; }
    int32_t GetType() const { return type_; }
    uint32_t GetSourceWidth() const { return sourceWidth_; }
    uint32_t GetSourceHeight() const { return sourceHeight_; }
    // Bytes per stored row, padded to a multiple of 4.
    size_t GetEffWidth() const { return effWidth_; }
    // Stored row y (0 is the bottom row of the picture).
    uint8_t* GetBits(uint32_t y) { return bits_.data() + effWidth_ * y; }
    const uint8_t* GetBits(uint32_t y) const { return bits_.data() + effWidth_ * y; }

    const std::vector<Rgb>& GetPalette() const { return palette_; }
    void SetPalette(std::vector<Rgb> palette) { palette_ = std::move(palette); }
    // True for a palette whose entry i has blue, green and red all equal to i.
    bool IsGrayScale() const;
    // The palette index of a pixel of a 1, 4 or 8-bit image (stored coordinates).
    uint8_t GetPixelIndex(uint32_t x, uint32_t y) const;
    void SetPixelIndex(uint32_t x, uint32_t y, uint8_t index);
    // The colour of a pixel (stored coordinates), its alpha in reserved (255
    // without an alpha plane).
    Rgb GetPixelColor(uint32_t x, uint32_t y) const;
    // The palette entry nearest to a colour (squared distance).
    uint8_t GetNearestIndex(Rgb colour) const;

    bool AlphaIsValid() const { return !alpha_.empty(); }
    // Creates an opaque alpha plane.
    void AlphaCreate();
    void AlphaDelete() { alpha_.clear(); }
    uint8_t AlphaGet(uint32_t x, uint32_t y) const { return alpha_[size_t{width_} * y + x]; }
    void AlphaSet(uint32_t x, uint32_t y, uint8_t a) { alpha_[size_t{width_} * y + x] = a; }

    // Raises the image to at least bpp bits per pixel (only 24 is supported
    // as a target); a deeper image is left as it is.
    [[nodiscard]] bool IncreaseBpp(uint32_t bpp);
    // Resamples to the new size: area averaging along a side that shrinks,
    // bicubic interpolation along a side that grows. Works on 24-bit images
    // and on grey palette images (which keep their palette).
    [[nodiscard]] bool Resample(uint32_t newWidth, uint32_t newHeight);

    // The image type of a format that SniffImage reports (its formatIndex:
    // 1 JPEG, 2 PNG, 3 GIF, 4 BMP, 5 WebP, 6 TIFF, 7 ICO); TypeUnknown for
    // any other.
    static int32_t TypeOfFormatIndex(int32_t formatIndex);

    // The size that makes the longer side length pixels long with the aspect
    // kept: the other side rounded down, each side at least 1.
    static void ScaledSize(uint32_t width, uint32_t height, uint32_t length, uint32_t& newWidth, uint32_t& newHeight);
    // The divisor (8, 4 or 2) at which a width x height JPEG picture that is
    // to be made length pixels on its longer side is decoded: the largest
    // whose decoded picture (sides rounded up) still covers ScaledSize's on
    // both sides. 1 for a length of 0, one not below the picture's, or when
    // no divisor covers it.
    static uint32_t JpegDecodeScale(uint32_t width, uint32_t height, uint32_t length);

    // Quality of the lossy encoders, 0 to 100.
    void SetJpegQuality(float quality) { quality_ = quality; }
    float GetJpegQuality() const { return quality_; }

    const std::string& GetLastError() const { return lastError_; }

protected:
    // Allocates the pixel rows; palette and alpha are cleared.
    [[nodiscard]] bool Allocate(uint32_t width, uint32_t height, uint32_t bpp);
    void SetType(int32_t type) { type_ = type; }
    void SetSourceSize(uint32_t width, uint32_t height)
    {
        sourceWidth_ = width;
        sourceHeight_ = height;
    }
    void SetError(std::string text) { lastError_ = std::move(text); }
    // Copies the settings (quality) that the format classes honour.
    void CopySettings(const XImage& from) { quality_ = from.quality_; }

    friend class XImageCodecs;

private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t bpp_ = 0;
    size_t effWidth_ = 0;
    int32_t type_ = TypeUnknown;
    uint32_t sourceWidth_ = 0;
    uint32_t sourceHeight_ = 0;
    float quality_ = 90.0f;
    // The pixels: pages of their own for a large picture, so that they go
    // back to the system as soon as the picture does.
    std::vector<uint8_t, platform::PageAllocator<uint8_t>> bits_;
    std::vector<Rgb> palette_;
    std::vector<uint8_t> alpha_;
    std::string lastError_;
};
