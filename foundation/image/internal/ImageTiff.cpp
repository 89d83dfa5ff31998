#include "foundation/image/internal/ImageCodecs.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

// The first directory of a TIFF file held in memory, through libtiff's RGBA
// interface, as a 24-bit image with an alpha plane when the file has alpha.

namespace {

struct TiffSource {
    const uint8_t* data;
    size_t length;
    size_t position;
};

tmsize_t ReadFromMemory(thandle_t handle, void* out, tmsize_t count)
{
    auto* source = static_cast<TiffSource*>(handle);
    if (count <= 0 || source->position >= source->length)
        return 0;
    size_t n = std::min(static_cast<size_t>(count), source->length - source->position);
    std::memcpy(out, source->data + source->position, n);
    source->position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t RefuseWrite(thandle_t, void*, tmsize_t)
{
    return 0;
}

toff_t SeekInMemory(thandle_t handle, toff_t offset, int whence)
{
    auto* source = static_cast<TiffSource*>(handle);
    uint64_t base = whence == SEEK_CUR ? source->position : whence == SEEK_END ? source->length : 0;
    uint64_t target = base + offset;
    if (target < base || target > source->length)
        return static_cast<toff_t>(-1);
    source->position = static_cast<size_t>(target);
    return target;
}

int CloseNothing(thandle_t)
{
    return 0;
}

toff_t SizeOfMemory(thandle_t handle)
{
    return static_cast<TiffSource*>(handle)->length;
}

int NoMap(thandle_t, void**, toff_t*)
{
    return 0;
}

void NoUnmap(thandle_t, void*, toff_t) {}

int KeepMessage(TIFF*, void* userData, const char*, const char* format, va_list args)
{
    auto* text = static_cast<char*>(userData);
    std::vsnprintf(text, 200, format, args);
    return 1;
}

int IgnoreMessage(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// No single allocation of libtiff may exceed this: strips and tiles of
// album art are far smaller, a forged size field is not.
constexpr tmsize_t MaxTiffAllocation = 256 * 1024 * 1024;

// The most bytes of samples one stored byte can stand for under each
// compression: none keeps them as they are, PackBits repeats one byte at most
// 128 times per two, deflate (zlib's limit) 1032 times; the other schemes get
// a generous bound, well above what real pictures reach.
uint64_t MaxExpansion(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
        return 1;
    case COMPRESSION_PACKBITS:
        return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return 1032;
    default:
        return 4096;
    }
}

// Whether the strips or tiles the file stores can hold the picture its header
// claims, checked before a frame of that size is allocated: a file of a few
// hundred bytes may state any width and height. Each strip counts only with
// the bytes the file really has after its offset (libtiff itself cuts one
// large uncompressed strip into many of the size they ought to have), and
// all of them together never more than the file.
bool StripsCanFillFrame(TIFF* tif, uint32_t width, uint32_t height, uint64_t fileLength)
{
    uint16_t compression = COMPRESSION_NONE;
    uint16_t samples = 1;
    uint16_t bits = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t stored = 0;
    for (uint32_t i = 0; i < count && stored < fileLength; ++i) {
        const uint64_t offset = TIFFGetStrileOffset(tif, i);
        if (offset < fileLength)
            stored += std::min(TIFFGetStrileByteCount(tif, i), fileLength - offset);
    }
    stored = std::min(stored, fileLength);
    // Samples of the whole frame in bytes: width and height are within
    // MaxPixels, so this does not overflow.
    const uint64_t needed = uint64_t{width} * height * samples * bits / 8;
    return stored * MaxExpansion(compression) >= needed;
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFreer {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

} // namespace

bool XImageCodecs::DecodeTiff(XImage& image, const uint8_t* data, size_t length)
{
    char message[200] = "";
    std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options)
        return Fail(image, "out of memory");
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), MaxTiffAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepMessage, message);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreMessage, nullptr);

    TiffSource source{data, length, 0};
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "rm", &source, ReadFromMemory, RefuseWrite,
        SeekInMemory, CloseNothing, SizeOfMemory, NoMap, NoUnmap, options.get()));
    if (!tif)
        return Fail(image, message[0] ? message : "TIFF header not readable");

    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    if (!SizeAllowed(width, height))
        return Fail(image, "TIFF size out of range");

    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif.get(), why))
        return Fail(image, why);
    if (!StripsCanFillFrame(tif.get(), width, height, length))
        return Fail(image, "TIFF data too short for its size");

    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    bool alpha = false;
    if (TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraCount > 0)
        alpha = extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA;

    std::vector<uint32_t> raster(size_t{width} * height);
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0))
        return Fail(image, message[0] ? message : "TIFF decoding failed");

    if (!image.Create(width, height, 24, XImage::TypeTiff))
        return false;
    if (alpha)
        image.AlphaCreate();
    for (uint32_t row = 0; row < height; ++row) {
        uint32_t y = height - 1 - row;
        uint8_t* out = image.GetBits(y);
        const uint32_t* in = raster.data() + size_t{width} * row;
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t p = in[x];
            uint32_t r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p), a = TIFFGetA(p);
            if (alpha && a > 0 && a < 255) {
                // The RGBA interface delivers colours multiplied by alpha.
                r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
                g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
                b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
            }
            out[3 * size_t{x}] = static_cast<uint8_t>(b);
            out[3 * size_t{x} + 1] = static_cast<uint8_t>(g);
            out[3 * size_t{x} + 2] = static_cast<uint8_t>(r);
            if (alpha)
                image.AlphaSet(x, y, static_cast<uint8_t>(a));
        }
    }
    return true;
}
