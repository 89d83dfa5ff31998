#include "foundation/image/XImage.h"

#include "foundation/image/CxImageWebP.h"
#include "foundation/image/ImageSniff.h"
#include "foundation/image/internal/ImageCodecs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

int32_t XImage::TypeOfFormatIndex(int32_t index)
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

namespace {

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

// One side's resampling: which source pixels make each output pixel, and
// with what weight. A side that shrinks is area-averaged: an output pixel
// covers a run of source pixels, each counting with the part of it that is
// covered, so the run is kept as its ends and three weights (the first, the
// inner and the last pixel's) instead of one entry per source pixel. A side
// that grows is interpolated with four taps; one of equal size copies.
class Axis {
public:
    Axis(uint32_t oldSize, uint32_t newSize) : shrink_(newSize < oldSize)
    {
        const double scale = static_cast<double>(oldSize) / newSize;
        if (shrink_) {
            runs_.reserve(newSize);
            innerWeight_ = static_cast<float>(1.0 / scale);
            for (uint32_t out = 0; out < newSize; ++out) {
                const double left = out * scale;
                const double right = (out + 1) * scale;
                Run run;
                run.first = std::min(static_cast<uint32_t>(left), oldSize - 1);
                run.last = std::clamp<uint32_t>(static_cast<uint32_t>(std::ceil(right)), run.first + 1, oldSize) - 1;
                auto covered = [&](uint32_t i) {
                    return std::max(0.0, std::min<double>(i + 1, right) - std::max<double>(i, left));
                };
                run.firstWeight = static_cast<float>(covered(run.first) / scale);
                run.lastWeight = static_cast<float>(covered(run.last) / scale);
                runs_.push_back(run);
            }
            return;
        }
        taps_ = newSize == oldSize ? 1 : 4;
        index_.reserve(size_t{newSize} * taps_);
        weight_.reserve(size_t{newSize} * taps_);
        for (uint32_t out = 0; out < newSize; ++out) {
            if (taps_ == 1) {
                index_.push_back(out);
                weight_.push_back(1.0f);
                continue;
            }
            // Bicubic interpolation around the output pixel's centre; taps
            // beyond the edge repeat the edge pixel.
            const double centre = (out + 0.5) * scale - 0.5;
            const double base = std::floor(centre);
            const float t = static_cast<float>(centre - base);
            for (int k = -1; k <= 2; ++k) {
                const int64_t i = std::clamp<int64_t>(static_cast<int64_t>(base) + k, 0, int64_t{oldSize} - 1);
                index_.push_back(static_cast<uint32_t>(i));
                weight_.push_back(Cubic(static_cast<float>(k) - t));
            }
        }
    }

    // Calls fn(source index, weight) for each source pixel of output pixel
    // out, in increasing source order.
    template <typename Fn>
    void ForEach(uint32_t out, Fn&& fn) const
    {
        if (shrink_) {
            const Run& run = runs_[out];
            if (run.first == run.last) {
                fn(run.first, run.firstWeight);
                return;
            }
            fn(run.first, run.firstWeight);
            for (uint32_t i = run.first + 1; i < run.last; ++i)
                fn(i, innerWeight_);
            fn(run.last, run.lastWeight);
            return;
        }
        for (size_t k = size_t{out} * taps_; k < size_t{out + 1} * taps_; ++k)
            fn(index_[k], weight_[k]);
    }

    // The highest source index that output pixel out reads. It never goes
    // down from one output pixel to the next, nor does the lowest.
    uint32_t High(uint32_t out) const { return shrink_ ? runs_[out].last : index_[size_t{out + 1} * taps_ - 1]; }
    uint32_t Low(uint32_t out) const { return shrink_ ? runs_[out].first : index_[size_t{out} * taps_]; }

private:
    struct Run {
        uint32_t first = 0;
        uint32_t last = 0;
        float firstWeight = 0.0f;
        float lastWeight = 0.0f;
    };

    bool shrink_;
    std::vector<Run> runs_;
    float innerWeight_ = 0.0f;
    uint32_t taps_ = 0;
    std::vector<uint32_t> index_;
    std::vector<float> weight_;
};

// Resamples one row along its length: values (channels interleaved per pixel)
// of the source row become the output row's.
template <uint32_t Channels, typename Value>
void ResampleRowOf(const Value* row, const Axis& ax, uint32_t newWidth, float* out)
{
    for (uint32_t x = 0; x < newWidth; ++x) {
        float sum[Channels] = {};
        ax.ForEach(x, [&](uint32_t i, float w) {
            const Value* pixel = row + size_t{i} * Channels;
            for (uint32_t ch = 0; ch < Channels; ++ch)
                sum[ch] += w * static_cast<float>(pixel[ch]);
        });
        for (uint32_t ch = 0; ch < Channels; ++ch)
            out[size_t{x} * Channels + ch] = sum[ch];
    }
}

template <typename Value>
void ResampleRow(const Value* row, uint32_t channels, const Axis& ax, uint32_t newWidth, float* out)
{
    if (channels == 3)
        ResampleRowOf<3>(row, ax, newWidth, out);
    else
        ResampleRowOf<1>(row, ax, newWidth, out);
}

void StoreRow(const float* values, size_t count, float maxValue, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(std::clamp(values[i] + 0.5f, 0.0f, maxValue));
}

// Resamples a plane of bytes (channels interleaved per pixel) by two
// separable passes, one along the rows and one along the columns. The pass
// that comes first is the one whose intermediate picture is the smaller, so a
// resize costs in proportion to the source pixels plus the target pixels
// whatever the two shapes are (a very wide strip enlarged in height must not
// blend its whole width once per output row). Output rows are produced in
// order and intermediate rows are kept only while they are needed: the extra
// memory is about one source row plus one target row of floats.
//
// rowOf(y) gives source row y as interleaved bytes; the pointer is used
// before the next call.
template <typename RowOf>
void ResamplePlane(RowOf&& rowOf, uint32_t channels, uint32_t oldWidth, uint32_t oldHeight, uint8_t* dst,
    size_t dstStride, uint32_t newWidth, uint32_t newHeight, float maxValue)
{
    const Axis ax(oldWidth, newWidth);
    const Axis ay(oldHeight, newHeight);
    const size_t oldRowValues = size_t{oldWidth} * channels;
    const size_t newRowValues = size_t{newWidth} * channels;
    std::vector<float> outRow(newRowValues);

    if (uint64_t{oldWidth} * newHeight <= uint64_t{newWidth} * oldHeight) {
        // Columns first: each output row blends its source rows at full
        // width, then that one row is resampled along its length.
        std::vector<float> blended(oldRowValues);
        for (uint32_t y = 0; y < newHeight; ++y) {
            std::fill(blended.begin(), blended.end(), 0.0f);
            ay.ForEach(y, [&](uint32_t sourceRow, float w) {
                const uint8_t* row = rowOf(sourceRow);
                for (size_t i = 0; i < oldRowValues; ++i)
                    blended[i] += w * row[i];
            });
            ResampleRow(blended.data(), channels, ax, newWidth, outRow.data());
            StoreRow(outRow.data(), newRowValues, maxValue, dst + dstStride * y);
        }
        return;
    }

    // Rows first: every source row is resampled along its length once, into
    // a ring that holds the rows the current output row reads. Those rows
    // only move down as the output row does, so a row overwritten in the
    // ring is never needed again.
    uint32_t window = 1;
    for (uint32_t y = 0; y < newHeight; ++y)
        window = std::max(window, ay.High(y) - ay.Low(y) + 1);
    std::vector<float> ring(size_t{window} * newRowValues);
    uint32_t nextSourceRow = 0;
    for (uint32_t y = 0; y < newHeight; ++y) {
        for (; nextSourceRow <= ay.High(y); ++nextSourceRow)
            ResampleRow(rowOf(nextSourceRow), channels, ax, newWidth,
                ring.data() + size_t{nextSourceRow % window} * newRowValues);
        std::fill(outRow.begin(), outRow.end(), 0.0f);
        ay.ForEach(y, [&](uint32_t sourceRow, float w) {
            const float* row = ring.data() + size_t{sourceRow % window} * newRowValues;
            for (size_t i = 0; i < newRowValues; ++i)
                outRow[i] += w * row[i];
        });
        StoreRow(outRow.data(), newRowValues, maxValue, dst + dstStride * y);
    }
}

// The palette index of pixel x of a stored row of 1, 4 or 8 bits.
uint8_t IndexAt(const uint8_t* row, uint32_t bpp, uint32_t x)
{
    if (bpp == 8)
        return row[x];
    if (bpp == 4)
        return static_cast<uint8_t>((x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4);
    return static_cast<uint8_t>((row[x >> 3] >> (7 - (x & 7))) & 1);
}

// A palette as a table of all 256 indices; indices beyond the palette give
// black, as GetPixelColor does.
std::array<XImage::Rgb, 256> ColourTable(const std::vector<XImage::Rgb>& palette)
{
    std::array<XImage::Rgb, 256> table{};
    std::copy_n(palette.begin(), std::min<size_t>(palette.size(), table.size()), table.begin());
    return table;
}

// A stored palette row as blue, green, red bytes.
void RowColours(const uint8_t* row, uint32_t bpp, uint32_t width, const std::array<XImage::Rgb, 256>& table,
    uint8_t* out)
{
    for (uint32_t x = 0; x < width; ++x) {
        const XImage::Rgb& c = table[IndexAt(row, bpp, x)];
        out[3 * size_t{x}] = c.blue;
        out[3 * size_t{x} + 1] = c.green;
        out[3 * size_t{x} + 2] = c.red;
    }
}

} // namespace

bool XImageCodecs::SizeAllowed(uint64_t width, uint64_t height)
{
    return XImage::SizeAllowed(width, height);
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

uint32_t XImage::JpegDecodeScale(uint32_t width, uint32_t height, uint32_t length)
{
    if (length == 0)
        return 1;
    uint32_t wantWidth = 0;
    uint32_t wantHeight = 0;
    ScaledSize(width, height, length, wantWidth, wantHeight);
    if (wantWidth >= width || wantHeight >= height)
        return 1;
    for (uint32_t divisor : {8u, 4u, 2u}) {
        if ((uint64_t{width} + divisor - 1) / divisor >= wantWidth &&
            (uint64_t{height} + divisor - 1) / divisor >= wantHeight)
            return divisor;
    }
    return 1;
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
    return bpp_ <= 8 ? IndexAt(GetBits(y), bpp_, x) : 0;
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
    const auto table = ColourTable(palette_);
    for (uint32_t y = 0; y < height_; ++y)
        RowColours(GetBits(y), bpp_, width_, table, raised.GetBits(y));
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

    // Grey palette images stay palette images of one index a byte (their
    // palette kept); other palette images become 24-bit. Their rows are
    // converted one at a time as the resampler reads them, so no raised copy
    // of the whole source is made.
    const bool grey = IsGrayScale();
    const uint32_t newBpp = grey ? 8 : 24;
    XImage scaled;
    if (!scaled.Allocate(newWidth, newHeight, newBpp)) {
        lastError_ = scaled.lastError_;
        return false;
    }
    const uint32_t channels = newBpp == 24 ? 3 : 1;
    std::vector<uint8_t> converted;
    const auto table = ColourTable(palette_);
    auto rowOf = [&](uint32_t y) -> const uint8_t* {
        if (bpp_ == 24 || (bpp_ == 8 && grey))
            return GetBits(y);
        converted.resize(size_t{width_} * channels);
        if (grey) {
            for (uint32_t x = 0; x < width_; ++x)
                converted[x] = IndexAt(GetBits(y), bpp_, x);
        } else {
            RowColours(GetBits(y), bpp_, width_, table, converted.data());
        }
        return converted.data();
    };
    // Interpolated grey values stay within the palette.
    const float maxValue = grey ? static_cast<float>(palette_.size() - 1) : 255.0f;
    ResamplePlane(rowOf, channels, width_, height_, scaled.bits_.data(), scaled.effWidth_, newWidth, newHeight,
        maxValue);
    if (!alpha_.empty()) {
        scaled.alpha_.assign(size_t{newWidth} * newHeight, 0);
        auto alphaRow = [&](uint32_t y) -> const uint8_t* { return alpha_.data() + size_t{width_} * y; };
        ResamplePlane(alphaRow, 1, width_, height_, scaled.alpha_.data(), newWidth, newWidth, newHeight, 255.0f);
    }
    if (!grey)
        palette_.clear();
    bits_ = std::move(scaled.bits_);
    alpha_ = std::move(scaled.alpha_);
    effWidth_ = scaled.effWidth_;
    bpp_ = newBpp;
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
    int32_t detected = TypeOfFormatIndex(info.formatIndex);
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
