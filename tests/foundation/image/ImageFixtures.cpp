/*
 * Builds small picture files in memory for the image tests, asking a Painter for the colour of
 * each pixel. JPEG, PNG, GIF, TIFF and WebP pixels go to the usual libraries, and the encoded
 * stream is collected in a Bytes vector through write callbacks, a buffer the library allocates,
 * or a temporary file. BMP and ICO are assembled by hand from one shared bitmap builder and
 * little-endian helpers. The last part supplies big-endian boxes and a bit writer for putting
 * container headers together. No state outlives a call except the bits held in a BitWriter object.
 */
#include "tests/foundation/image/ImageFixtures.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fixtures {

// Red depends on x, green on y and blue on both, each wrapping at 256: x = 40 gives red 280 - 256
// = 24.
Rgba Gradient(uint32_t x, uint32_t y)
{
    return Rgba{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5), static_cast<uint8_t>((x + y) * 3), 255};
}

// Feeds libjpeg one painted row at a time. With grey a single component is stored, taken from the
// red channel alone. The standard error manager ends the process on a fatal error, so no failure
// is reported to the caller.
Bytes MakeJpeg(uint32_t width, uint32_t height, const Painter& paint, int quality, bool grey)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and enlarges this buffer itself; buffer and size hold their final values
    // only after jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, which therefore has to be set first. The quality call
    // then replaces the default tables.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // Three bytes per pixel also for grey, where only the first third is used.
    std::vector<uint8_t> row(size_t{width} * 3);
    while (cinfo.next_scanline < height) {
        uint32_t y = cinfo.next_scanline;
        for (uint32_t x = 0; x < width; ++x) {
            Rgba c = paint(x, y);
            if (grey) {
                row[x] = c.r;
            } else {
                row[3 * x] = c.r;
                row[3 * x + 1] = c.g;
                row[3 * x + 2] = c.b;
            }
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    // Destroying the compressor does not release the memory destination, so it is freed here,
    // after the copy into out.
    std::free(buffer);
    return out;
}

// Takes the same path as MakeJpeg, with four components and a fixed quality of 95. libjpeg does
// not invert CMYK samples and adds an Adobe marker for this colour space by default.
Bytes MakeCmykJpeg(uint32_t width, uint32_t height, const Painter& paint)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t{width} * 4);
    while (cinfo.next_scanline < height) {
        for (uint32_t x = 0; x < width; ++x) {
            Rgba c = paint(x, cinfo.next_scanline);
            // Under the inverted convention 255 in the fourth component means no black ink, so the
            // painted colour is not darkened.
            row[4 * x] = c.r, row[4 * x + 1] = c.g, row[4 * x + 2] = c.b, row[4 * x + 3] = 255;
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

namespace {

// The io pointer is the vector that MakePng registered; libpng delivers the file in pieces, which
// are appended in order.
void PngWrite(png_structp png, png_bytep data, png_size_t n)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Present although a vector needs no flushing: without a flush callback libpng can fall back to
// its stdio one, which would treat the io pointer as a FILE.
void PngFlush(png_structp) {}

} // namespace

// Declares the header and optional chunks first, then packs the painted pixels into rows for the
// chosen colour type and bit depth, and lets libpng write them all at once. Colour type 3 needs a
// palette that is not empty, because its size is the divisor for the pixel index.
Bytes MakePng(uint32_t width, uint32_t height, const Painter& paint, const PngOptions& o)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
        throw std::runtime_error("libpng failed to write the fixture");
    png_set_write_fn(png, &out, PngWrite, PngFlush);
    png_set_IHDR(png, info, width, height, o.bitDepth, o.colourType,
        o.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> plte;
    std::vector<png_byte> alphas;
    // The alphas are gathered alongside the colours so that a tRNS chunk, if asked for, has one
    // entry per palette entry.
    if (o.colourType == PNG_COLOR_TYPE_PALETTE) {
        for (const Rgba& c : o.palette) {
            plte.push_back(png_color{c.r, c.g, c.b});
            alphas.push_back(c.a);
        }
        png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    }
    png_color_16 transColour{};
    if (o.trns) {
        if (o.colourType == PNG_COLOR_TYPE_PALETTE)
            png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
        else
            png_set_tRNS(png, info, nullptr, 0, &transColour); // black is transparent
    }
    // Writes the chunks that precede the image data, so palette and transparency must be set
    // before this call.
    png_write_info(png, info);

    // Colour type 2 has three channels, 6 has four, 4 has two; grey (0) and palette (3) have one.
    int channels = o.colourType == 2 ? 3 : o.colourType == 6 ? 4 : o.colourType == 4 ? 2 : 1;
    int bytesPerSample = o.bitDepth == 16 ? 2 : 1;
    // The whole picture is kept because png_write_image goes over the rows several times when the
    // file is interlaced.
    std::vector<std::vector<uint8_t>> rows(height);
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t>& row = rows[y];
        row.assign(size_t{width} * channels * bytesPerSample + 8, 0);
        for (uint32_t x = 0; x < width; ++x) {
            Rgba c = paint(x, y);
            uint8_t samples[4];
            switch (o.colourType) {
            case 0:
                samples[0] = c.r;
                break;
            case 3:
                samples[0] = static_cast<uint8_t>(c.r % o.palette.size());
                break;
            case 4:
                samples[0] = c.r, samples[1] = c.a;
                break;
            default:
                samples[0] = c.r, samples[1] = c.g, samples[2] = c.b, samples[3] = c.a;
                break;
            }
            if (o.bitDepth < 8) {
                // Packed samples, most significant first.
                uint32_t bit = x * o.bitDepth;
                // Only the low bits of the sample are kept, without scaling: red 18 at depth 4
                // becomes 2.
                uint8_t v = static_cast<uint8_t>(samples[0] & ((1 << o.bitDepth) - 1));
                // At depth 2, pixel 5 starts at bit 10, so it goes into byte 1 shifted left by 8 -
                // 2 - 2 = 4.
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - o.bitDepth - bit % 8));
                continue;
            }
            for (int ch = 0; ch < channels; ++ch) {
                if (bytesPerSample == 2) {
                    // The byte is doubled, 0x5A becoming 0x5A5A, so the high byte is the painted
                    // value and byte order makes no difference.
                    row[(size_t{x} * channels + ch) * 2] = samples[ch];
                    row[(size_t{x} * channels + ch) * 2 + 1] = samples[ch];
                } else {
                    row[size_t{x} * channels + ch] = samples[ch];
                }
            }
        }
    }
    std::vector<png_bytep> pointers(height);
    for (uint32_t y = 0; y < height; ++y)
        pointers[y] = rows[y].data();
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

// Returning n tells giflib that everything was written; a smaller count would count as an error.
int GifWrite(GifFileType* gif, const GifByteType* data, int n)
{
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

} // namespace

// Writes a single-frame GIF whose pixel indexes are red modulo the table size. A negative
// transparentIndex leaves out the graphic control extension.
Bytes MakeGif(uint32_t width, uint32_t height, const Painter& paint, int bits, int transparentIndex, bool interlace)
{
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, GifWrite, &error);
    // Selects GIF89a, the version that has the graphic control extension. It must come before the
    // screen descriptor, which writes the signature.
    EGifSetGifVersion(gif, true);
    int count = 1 << bits;
    ColorMapObject* map = GifMakeMapObject(count, nullptr);
    // Every entry has its own colour, so a decoded pixel reveals its index: entry 10 is (10, 245,
    // 5).
    for (int i = 0; i < count; ++i)
        map->Colors[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
            static_cast<GifByteType>(i / 2)};
    EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), bits, 0, map);
    if (transparentIndex >= 0) {
        // The first byte flags a transparent colour, the next two are a zero delay, the last is
        // the index.
        GifByteType gce[4] = {1, 0, 0, static_cast<GifByteType>(transparentIndex)};
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), interlace, nullptr);
    std::vector<GifPixelType> line(width);
    std::vector<int> order;
    if (interlace) {
        // giflib writes lines in the order they are given, so the four interlace passes are laid
        // out here. Height 10 gives 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
        const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int p = 0; p < 4; ++p)
            for (int y = start[p]; y < static_cast<int>(height); y += step[p])
                order.push_back(y);
    } else {
        for (uint32_t y = 0; y < height; ++y)
            order.push_back(static_cast<int>(y));
    }
    for (int y : order) {
        for (uint32_t x = 0; x < width; ++x)
            line[x] = static_cast<GifPixelType>(paint(x, static_cast<uint32_t>(y)).r % count);
        EGifPutLine(gif, line.data(), static_cast<int>(width));
    }
    // Closing writes the trailer through GifWrite, so out is complete only after this call.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// Writes an uncompressed RGB or RGBA picture through a temporary file and reads it back. The
// orientation is only stored as a tag: rows are written in painter order whatever its value.
Bytes MakeTiff(uint32_t width, uint32_t height, const Painter& paint, const TiffOptions& o)
{
    char path[] = "/tmp/tundo-fixture-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("no temporary file for the TIFF fixture");
    // mkstemp has created the file and reserved its name; libtiff opens it again by path.
    close(fd);
    // In libtiff's mode string b means big-endian, not binary, and l means little-endian.
    TIFF* tif = TIFFOpen(path, o.bigEndian ? "wb" : "wl");
    uint16_t samples = o.alpha ? 4 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, o.orientation);
    // Puts the whole picture into one strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    if (o.alpha) {
        // Unassociated alpha: the colours are stored as painted, not multiplied by alpha.
        uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    std::vector<uint8_t> row(size_t{width} * samples);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            Rgba c = paint(x, y);
            uint8_t v[4] = {c.r, c.g, c.b, c.a};
            std::memcpy(&row[size_t{x} * samples], v, samples);
        }
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    // Closing writes the tag directory, so the file can be read back only after this.
    TIFFClose(tif);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    return out;
}

// Paints into one RGBA buffer, then encodes it. The kinds without alpha first copy the colours
// into a tight RGB buffer. When the encoder fails, its size is 0 and the result is empty.
Bytes MakeWebP(uint32_t width, uint32_t height, const Painter& paint, WebPKind kind)
{
    std::vector<uint8_t> rgba(size_t{width} * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            Rgba c = paint(x, y);
            uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
        }
    }
    uint8_t* encoded = nullptr;
    size_t size = 0;
    int w = static_cast<int>(width), h = static_cast<int>(height);
    switch (kind) {
    case WebPKind::Lossy: {
        std::vector<uint8_t> rgb(size_t{width} * height * 3);
        for (size_t i = 0; i < size_t{width} * height; ++i)
            std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
        size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 90, &encoded);
        break;
    }
    case WebPKind::LossyAlpha:
        size = WebPEncodeRGBA(rgba.data(), w, h, w * 4, 90, &encoded);
        break;
    case WebPKind::Lossless: {
        std::vector<uint8_t> rgb(size_t{width} * height * 3);
        for (size_t i = 0; i < size_t{width} * height; ++i)
            std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
        size = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &encoded);
        break;
    }
    case WebPKind::LosslessAlpha:
        size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &encoded);
        break;
    }
    Bytes out(encoded, encoded + size);
    WebPFree(encoded);
    return out;
}

namespace {

// Keeps only the low 16 bits of v, low byte first.
void Le16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first: 0x11223344 is stored as 44 33 22 11.
void Le32(Bytes& b, uint32_t v)
{
    Le16(b, v & 0xFFFF);
    Le16(b, v >> 16);
}

// A bitmap without file header: 40-byte header, palette, rows bottom-up.
Bytes MakeDib(uint32_t width, uint32_t height, const Painter& paint, int bpp, const std::vector<Rgba>& palette,
    bool topDown, bool icoHeight)
{
    Bytes b;
    // Rows are padded to a multiple of four bytes: width 5 at 24 bits is 120 bits, which gives 16
    // bytes.
    uint32_t stride = ((width * bpp + 31) / 32) * 4;
    Le32(b, 40);
    Le32(b, width);
    // An icon's bitmap header counts the colour rows and the mask rows together, hence the doubled
    // height.
    int32_t storedHeight = static_cast<int32_t>(icoHeight ? height * 2 : height);
    // A negative height, stored in two's complement, marks rows that run from the top down.
    Le32(b, static_cast<uint32_t>(topDown ? -storedHeight : storedHeight));
    Le16(b, 1);
    Le16(b, static_cast<uint32_t>(bpp));
    Le32(b, 0);
    Le32(b, stride * height);
    Le32(b, 2835);
    Le32(b, 2835);
    Le32(b, bpp <= 8 ? static_cast<uint32_t>(palette.size()) : 0);
    Le32(b, 0);
    if (bpp <= 8) {
        for (const Rgba& c : palette)
            b.insert(b.end(), {c.b, c.g, c.r, 0});
    }
    for (uint32_t row = 0; row < height; ++row) {
        uint32_t y = topDown ? row : height - 1 - row; // picture row
        Bytes line(stride, 0);
        for (uint32_t x = 0; x < width; ++x) {
            Rgba c = paint(x, y);
            switch (bpp) {
            case 1:
            case 4:
            case 8: {
                // The palette must not be empty for these depths, since its size is the divisor.
                uint32_t index = c.r % palette.size();
                uint32_t bit = x * bpp;
                // At 4 bits, pixel 3 starts at bit 12 and lands in the low half of byte 1.
                line[bit / 8] |= static_cast<uint8_t>(index << (8 - bpp - bit % 8));
                break;
            }
            case 24:
                line[3 * x] = c.b, line[3 * x + 1] = c.g, line[3 * x + 2] = c.r;
                break;
            case 32:
                line[4 * x] = c.b, line[4 * x + 1] = c.g, line[4 * x + 2] = c.r, line[4 * x + 3] = c.a;
                break;
            default:
                break;
            }
        }
        b.insert(b.end(), line.begin(), line.end());
    }
    if (icoHeight) {
        // The mask has one bit per pixel, also in padded rows: width 48 takes 8 bytes. All zeros
        // mask nothing out, leaving transparency to the alpha bytes.
        uint32_t maskStride = ((width + 31) / 32) * 4;
        b.insert(b.end(), size_t{maskStride} * height, 0);
    }
    return b;
}

} // namespace

Bytes MakeBmp(uint32_t width, uint32_t height, const Painter& paint, int bpp, const std::vector<Rgba>& palette,
    bool topDown)
{
    Bytes dib = MakeDib(width, height, paint, bpp, palette, topDown, false);
    Bytes b = {'B', 'M'};
    Le32(b, static_cast<uint32_t>(14 + dib.size()));
    Le32(b, 0);
    // Offset of the pixel rows: file header, bitmap header and palette, so 14 + 40 + 64 = 118 for
    // 16 colours.
    Le32(b, static_cast<uint32_t>(14 + 40 + (bpp <= 8 ? palette.size() * 4 : 0)));
    b.insert(b.end(), dib.begin(), dib.end());
    return b;
}

// The directory comes before the images but states their sizes and offsets, so all bitmaps are
// built first. They have 32 bits per pixel whatever the entry's bits field says.
Bytes MakeIco(const std::vector<IcoEntry>& entries, const Painter& paint, uint16_t type)
{
    Bytes b;
    Le16(b, 0);
    Le16(b, type);
    Le16(b, static_cast<uint32_t>(entries.size()));
    std::vector<Bytes> images;
    for (const IcoEntry& e : entries)
        images.push_back(MakeDib(e.width, e.height, paint, 32, {}, false, true));
    // The first image follows the 6-byte header and 16 bytes per entry. With two 32 x 32 icons
    // that is 38, and the second starts at 38 + 4264 = 4302.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // A size of 256 does not fit in the byte and is written as 0.
        b.push_back(static_cast<uint8_t>(entries[i].width == 256 ? 0 : entries[i].width));
        b.push_back(static_cast<uint8_t>(entries[i].height == 256 ? 0 : entries[i].height));
        b.push_back(0);
        b.push_back(0);
        Le16(b, 1);
        Le16(b, entries[i].bits);
        Le32(b, static_cast<uint32_t>(images[i].size()));
        Le32(b, offset);
        offset += static_cast<uint32_t>(images[i].size());
    }
    for (const Bytes& image : images)
        b.insert(b.end(), image.begin(), image.end());
    return b;
}

std::vector<Rgba> GreyRamp(size_t n)
{
    std::vector<Rgba> p;
    for (size_t i = 0; i < n; ++i)
        p.push_back(Rgba{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 255});
    return p;
}

// used_ counts the bits taken in the last byte, and 0 means that the next bit opens a new one.
// Put(5, 3) followed by Put(1, 2) leaves one byte 0x0D and used_ at 5.
void BitWriter::Put(uint64_t value, int bits)
{
    for (int i = 0; i < bits; ++i) {
        if (used_ == 0)
            bytes_.push_back(0);
        if ((value >> i) & 1)
            bytes_.back() |= static_cast<uint8_t>(1 << used_);
        used_ = (used_ + 1) % 8;
    }
}

// Works on a copy, so the writer keeps its state and the padding does not end up in later fields.
Bytes BitWriter::Finish()
{
    // Padding so that the readers never run out in the middle of a field.
    Bytes out = bytes_;
    out.insert(out.end(), 8, 0);
    return out;
}

Bytes Be32(uint32_t v)
{
    return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
        static_cast<uint8_t>(v)};
}

// The size field includes its own eight header bytes: 4 bytes of content give 12. Exactly four
// characters of type are copied, so it must have at least that many.
Bytes Box(const char* type, const Bytes& content)
{
    Bytes b = Be32(static_cast<uint32_t>(8 + content.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

Bytes FullBoxContent(const Bytes& content)
{
    Bytes b = {0, 0, 0, 0};
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

} // namespace fixtures
