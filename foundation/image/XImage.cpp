#include "foundation/image/XImage.h"

#include "foundation/image/CxImageWebP.h"
#include "foundation/image/ImageSniff.h"
#include "foundation/image/internal/ImageCodecs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

int32_t TypeFromFormatIndex(int32_t index)
{
    switch (index) {
    case 1:
        return XImage::TypeJpeg;
    case 2:
        return XImage::TypePng;
    case 3:
        return XImage::TypeGif;
    case 4:
        return XImage::TypeBmp;
    case 5:
        return XImage::TypeWebP;
    case 6:
        return XImage::TypeTiff;
    case 7:
        return XImage::TypeIco;
    default:
        return XImage::TypeUnknown;
    }
}

// One side's resampling: for each output pixel, the source pixels and
// weights that make it.
struct Contributions {
    std::vector<uint32_t> start; // per output pixel: first entry in index/weight
    std::vector<uint32_t> index;
    std::vector<float> weight;

    uint32_t Begin(uint32_t out) const { return start[out]; }
    uint32_t End(uint32_t out) const { return start[out + 1]; }
};

// Catmull-Rom cubic (a = -0.5), the usual bicubic kernel.
float Cubic(float x)
{
    x = std::fabs(x);
    if (x <= 1.0f)
        return (1.5f * x - 2.5f) * x * x + 1.0f;
    if (x < 2.0f)
        return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
    return 0.0f;
}

Contributions BuildContributions(uint32_t oldSize, uint32_t newSize)
{
    Contributions c;
    c.start.reserve(size_t{newSize} + 1);
    double scale = static_cast<double>(oldSize) / newSize;
    for (uint32_t out = 0; out < newSize; ++out) {
        c.start.push_back(static_cast<uint32_t>(c.index.size()));
        if (newSize == oldSize) {
            c.index.push_back(out);
            c.weight.push_back(1.0f);
        } else if (newSize < oldSize) {
            // Area averaging: each source pixel counts with the part of it
            // that the output pixel covers.
            double left = out * scale;
            double right = (out + 1) * scale;
            uint32_t first = static_cast<uint32_t>(left);
            uint32_t last = std::min<uint32_t>(static_cast<uint32_t>(std::ceil(right)), oldSize);
            for (uint32_t i = first; i < last; ++i) {
                double covered = std::min<double>(i + 1, right) - std::max<double>(i, left);
                if (covered > 0) {
                    c.index.push_back(i);
                    c.weight.push_back(static_cast<float>(covered / scale));
                }
            }
        } else {
            // Bicubic interpolation around the output pixel's centre; taps
            // beyond the edge repeat the edge pixel.
            double centre = (out + 0.5) * scale - 0.5;
            double base = std::floor(centre);
            float t = static_cast<float>(centre - base);
            for (int k = -1; k <= 2; ++k) {
                int64_t i = static_cast<int64_t>(base) + k;
                i = std::clamp<int64_t>(i, 0, int64_t{oldSize} - 1);
                c.index.push_back(static_cast<uint32_t>(i));
                c.weight.push_back(Cubic(static_cast<float>(k) - t));
            }
        }
    }
    c.start.push_back(static_cast<uint32_t>(c.index.size()));
    return c;
}

// Resamples a plane of bytes (channels interleaved per pixel). Rows are
// produced one at a time: the source rows of an output row are blended
// first, then the blended row is resampled along its length, so the only
// extra memory is one row of floats.
void ResamplePlane(const uint8_t* src, size_t srcStride, uint32_t channels, uint32_t oldWidth, uint32_t oldHeight,
    uint8_t* dst, size_t dstStride, uint32_t newWidth, uint32_t newHeight, float maxValue)
{
    Contributions cx = BuildContributions(oldWidth, newWidth);
    Contributions cy = BuildContributions(oldHeight, newHeight);
    std::vector<float> blended(size_t{oldWidth} * channels);
    const size_t rowValues = size_t{oldWidth} * channels;
    for (uint32_t y = 0; y < newHeight; ++y) {
        std::fill(blended.begin(), blended.end(), 0.0f);
        for (uint32_t k = cy.Begin(y); k < cy.End(y); ++k) {
            const uint8_t* row = src + srcStride * cy.index[k];
            float w = cy.weight[k];
            for (size_t i = 0; i < rowValues; ++i)
                blended[i] += w * row[i];
        }
        uint8_t* outRow = dst + dstStride * y;
        for (uint32_t x = 0; x < newWidth; ++x) {
            for (uint32_t ch = 0; ch < channels; ++ch) {
                float sum = 0.0f;
                for (uint32_t k = cx.Begin(x); k < cx.End(x); ++k)
                    sum += cx.weight[k] * blended[size_t{cx.index[k]} * channels + ch];
                sum = std::clamp(sum + 0.5f, 0.0f, maxValue);
                outRow[size_t{x} * channels + ch] = static_cast<uint8_t>(sum);
            }
        }
    }
}

} // namespace

bool XImageCodecs::SizeAllowed(uint64_t width, uint64_t height)
{
    return width > 0 && height > 0 && width <= XImage::MaxPixels && height <= XImage::MaxPixels
        && width * height <= XImage::MaxPixels;
}

void XImageCodecs::RowToBgr(const XImage& image, uint32_t row, uint8_t* out)
{
    uint32_t y = image.GetHeight() - 1 - row;
    if (image.GetBpp() == 24) {
        std::copy_n(image.GetBits(y), size_t{image.GetWidth()} * 3, out);
        return;
    }
    for (uint32_t x = 0; x < image.GetWidth(); ++x) {
        XImage::Rgb c = image.GetPixelColor(x, y);
        out[3 * size_t{x}] = c.blue;
        out[3 * size_t{x} + 1] = c.green;
        out[3 * size_t{x} + 2] = c.red;
    }
}

void XImage::ScaledSize(uint32_t width, uint32_t height, uint32_t length, uint32_t& newWidth, uint32_t& newHeight)
{
    // Integer arithmetic: the longer side comes out exactly at length, where
    // multiplying by a floating-point factor can land just below it.
    uint64_t longest = std::max<uint64_t>({width, height, 1});
    newWidth = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{width} * length / longest));
    newHeight = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{height} * length / longest));
}

bool XImage::Allocate(uint32_t width, uint32_t height, uint32_t bpp)
{
    Destroy();
    if (!XImageCodecs::SizeAllowed(width, height) || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)) {
        lastError_ = "image size or depth not supported";
        return false;
    }
    size_t eff = ((size_t{width} * bpp + 31) / 32) * 4;
    try {
        bits_.assign(eff * height, 0);
    } catch (const std::bad_alloc&) {
        lastError_ = "out of memory";
        return false;
    }
    width_ = width;
    height_ = height;
    bpp_ = bpp;
    effWidth_ = eff;
    sourceWidth_ = width;
    sourceHeight_ = height;
    return true;
}

bool XImage::Create(uint32_t width, uint32_t height, uint32_t bpp, int32_t type)
{
    if (!Allocate(width, height, bpp))
        return false;
    if (bpp <= 8) {
        std::vector<Rgb> ramp(size_t{1} << bpp);
        for (size_t i = 0; i < ramp.size(); ++i) {
            uint8_t v = static_cast<uint8_t>(i);
            ramp[i] = Rgb{v, v, v, 0};
        }
        palette_ = std::move(ramp);
    }
    type_ = type;
    return true;
}

bool XImage::CreateFromBgra(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride)
{
    if (!Allocate(width, height, 24))
        return false;
    alpha_.assign(size_t{width} * height, 255);
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* in = pixels + stride * row;
        uint32_t y = height - 1 - row;
        uint8_t* out = GetBits(y);
        for (uint32_t x = 0; x < width; ++x) {
            out[3 * size_t{x}] = in[4 * size_t{x}];
            out[3 * size_t{x} + 1] = in[4 * size_t{x} + 1];
            out[3 * size_t{x} + 2] = in[4 * size_t{x} + 2];
            alpha_[size_t{width} * y + x] = in[4 * size_t{x} + 3];
        }
    }
    return true;
}

void XImage::Destroy()
{
    width_ = 0;
    height_ = 0;
    bpp_ = 0;
    effWidth_ = 0;
    sourceWidth_ = 0;
    sourceHeight_ = 0;
    bits_.clear();
    bits_.shrink_to_fit();
    palette_.clear();
    alpha_.clear();
    alpha_.shrink_to_fit();
}

void XImage::AlphaCreate()
{
    alpha_.assign(size_t{width_} * height_, 255);
}

bool XImage::IsGrayScale() const
{
    if (bpp_ > 8 || palette_.empty())
        return false;
    for (size_t i = 0; i < palette_.size(); ++i) {
        if (palette_[i].blue != i || palette_[i].green != i || palette_[i].red != i)
            return false;
    }
    return true;
}

uint8_t XImage::GetPixelIndex(uint32_t x, uint32_t y) const
{
    const uint8_t* row = GetBits(y);
    switch (bpp_) {
    case 8:
        return row[x];
    case 4:
        return (x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4);
    case 1:
        return (row[x >> 3] >> (7 - (x & 7))) & 1;
    default:
        return 0;
    }
}

void XImage::SetPixelIndex(uint32_t x, uint32_t y, uint8_t index)
{
    uint8_t* row = GetBits(y);
    switch (bpp_) {
    case 8:
        row[x] = index;
        break;
    case 4: {
        uint8_t& b = row[x >> 1];
        b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (index & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | (index << 4));
        break;
    }
    case 1: {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        uint8_t& b = row[x >> 3];
        b = (index & 1) ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
        break;
    }
    default:
        break;
    }
}

XImage::Rgb XImage::GetPixelColor(uint32_t x, uint32_t y) const
{
    Rgb c;
    if (bpp_ == 24) {
        const uint8_t* p = GetBits(y) + 3 * size_t{x};
        c = Rgb{p[0], p[1], p[2], 0};
    } else {
        uint8_t index = GetPixelIndex(x, y);
        if (index < palette_.size())
            c = palette_[index];
    }
    c.reserved = alpha_.empty() ? 255 : AlphaGet(x, y);
    return c;
}

uint8_t XImage::GetNearestIndex(Rgb colour) const
{
    uint8_t best = 0;
    long bestDistance = -1;
    for (size_t i = 0; i < palette_.size() && i < 256; ++i) {
        long db = long{palette_[i].blue} - colour.blue;
        long dg = long{palette_[i].green} - colour.green;
        long dr = long{palette_[i].red} - colour.red;
        long d = db * db + dg * dg + dr * dr;
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = static_cast<uint8_t>(i);
        }
    }
    return best;
}

bool XImage::IncreaseBpp(uint32_t bpp)
{
    if (!IsValid() || bpp != 24) {
        lastError_ = "depth not supported";
        return false;
    }
    if (bpp_ >= 24)
        return true;
    XImage raised;
    if (!raised.Allocate(width_, height_, 24)) {
        lastError_ = raised.lastError_;
        return false;
    }
    for (uint32_t y = 0; y < height_; ++y) {
        uint8_t* out = raised.GetBits(y);
        for (uint32_t x = 0; x < width_; ++x) {
            Rgb c = GetPixelColor(x, y);
            out[3 * size_t{x}] = c.blue;
            out[3 * size_t{x} + 1] = c.green;
            out[3 * size_t{x} + 2] = c.red;
        }
    }
    bits_ = std::move(raised.bits_);
    effWidth_ = raised.effWidth_;
    bpp_ = 24;
    palette_.clear();
    return true;
}

bool XImage::Resample(uint32_t newWidth, uint32_t newHeight)
{
    if (!IsValid() || newWidth == 0 || newHeight == 0) {
        lastError_ = "nothing to resample";
        return false;
    }
    if (newWidth == width_ && newHeight == height_)
        return true;

    bool grey = IsGrayScale();
    if (!grey && bpp_ < 24 && !IncreaseBpp(24))
        return false;
    if (grey && bpp_ < 8) {
        // Grey palettes of 1 or 4 bits are widened to one index a byte,
        // keeping their palette.
        XImage wide;
        if (!wide.Allocate(width_, height_, 8)) {
            lastError_ = wide.lastError_;
            return false;
        }
        for (uint32_t y = 0; y < height_; ++y) {
            for (uint32_t x = 0; x < width_; ++x)
                wide.GetBits(y)[x] = GetPixelIndex(x, y);
        }
        bits_ = std::move(wide.bits_);
        effWidth_ = wide.effWidth_;
        bpp_ = 8;
    }

    XImage scaled;
    if (!scaled.Allocate(newWidth, newHeight, bpp_)) {
        lastError_ = scaled.lastError_;
        return false;
    }
    uint32_t channels = bpp_ == 24 ? 3 : 1;
    // Interpolated grey values stay within the palette.
    float maxValue = bpp_ == 24 ? 255.0f : static_cast<float>(palette_.size() - 1);
    ResamplePlane(bits_.data(), effWidth_, channels, width_, height_, scaled.bits_.data(), scaled.effWidth_, newWidth,
        newHeight, maxValue);
    if (!alpha_.empty()) {
        scaled.alpha_.assign(size_t{newWidth} * newHeight, 0);
        ResamplePlane(alpha_.data(), width_, 1, width_, height_, scaled.alpha_.data(), newWidth, newWidth, newHeight,
            255.0f);
    }
    bits_ = std::move(scaled.bits_);
    alpha_ = std::move(scaled.alpha_);
    effWidth_ = scaled.effWidth_;
    width_ = newWidth;
    height_ = newHeight;
    return true;
}

bool XImage::Decode(const uint8_t* data, size_t length, int32_t type, uint32_t shrinkTo)
{
    Destroy();
    lastError_.clear();
    if (data == nullptr || length == 0)
        return XImageCodecs::Fail(*this, "no image data");

    // The headers give format and size before any pixel is decoded, so an
    // oversized picture is refused before anything is allocated for it.
    ImageInfo info = SniffImage(data, length);
    int32_t detected = TypeFromFormatIndex(info.formatIndex);
    if (detected == TypeUnknown)
        return XImageCodecs::Fail(*this, "unknown image format");
    if (type != TypeUnknown && type != detected)
        return XImageCodecs::Fail(*this, "image is not of the requested type");
    uint64_t width = static_cast<uint64_t>(std::llabs(info.width));
    uint64_t height = static_cast<uint64_t>(std::llabs(info.height));
    if (!XImageCodecs::SizeAllowed(width, height))
        return XImageCodecs::Fail(*this, "image size out of range");

    bool ok = false;
    switch (detected) {
    case TypeJpeg:
        ok = XImageCodecs::DecodeJpeg(*this, data, length, shrinkTo);
        break;
    case TypePng:
        ok = XImageCodecs::DecodePng(*this, data, length);
        break;
    case TypeGif:
        ok = XImageCodecs::DecodeGif(*this, data, length);
        break;
    case TypeBmp:
        ok = XImageCodecs::DecodeBmp(*this, data, length);
        break;
    case TypeTiff:
        ok = XImageCodecs::DecodeTiff(*this, data, length);
        break;
    case TypeIco:
        ok = XImageCodecs::DecodeIco(*this, data, length);
        break;
    case TypeWebP: {
        CxImageWebP webp;
        webp.CopySettings(*this);
        ok = webp.Decode(data, length);
        if (!ok) {
            lastError_ = webp.GetLastError().empty() ? "WebP decoding failed" : webp.GetLastError();
            return false;
        }
        float quality = quality_;
        static_cast<XImage&>(*this) = std::move(static_cast<XImage&>(webp));
        quality_ = quality;
        return true;
    }
    default:
        break;
    }
    if (!ok) {
        if (lastError_.empty())
            lastError_ = "decoding failed";
        bits_.clear();
        width_ = height_ = 0;
        return false;
    }
    type_ = detected;
    return true;
}

bool XImage::Encode(std::vector<uint8_t>& out, int32_t type)
{
    if (!IsValid())
        return XImageCodecs::Fail(*this, "no image to encode");
    bool ok = false;
    size_t before = out.size();
    switch (type) {
    case TypeJpeg:
        ok = XImageCodecs::EncodeJpeg(*this, out);
        break;
    case TypePng:
        ok = XImageCodecs::EncodePng(*this, out);
        break;
    case TypeBmp:
        ok = XImageCodecs::EncodeBmp(*this, out);
        break;
    case TypeWebP: {
        // The WebP class works on this image's pixels; they are handed over
        // for the call and taken back afterwards.
        CxImageWebP webp;
        static_cast<XImage&>(webp) = std::move(*this);
        ok = webp.Encode(out);
        *this = std::move(static_cast<XImage&>(webp));
        break;
    }
    default:
        return XImageCodecs::Fail(*this, "no encoder for this image type");
    }
    if (!ok) {
        out.resize(before);
        if (lastError_.empty())
            lastError_ = "encoding failed";
        return false;
    }
    return out.size() > before;
}
