#include "foundation/image/internal/ImageCodecs.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

// libpng reports errors by longjmp to png_jmpbuf; the Run* functions that
// set it hold only plain data, their buffers live in the callers.

namespace {

struct PngSource {
    const uint8_t* data;
    size_t length;
    size_t position;
    png_infop info = nullptr; // set once the rows are being read
    bool rowsComplete = false;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t count)
{
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (count > source->length - source->position)
        png_error(png, "PNG data ends early");
    std::memcpy(out, source->data + source->position, count);
    source->position += count;
}

void IgnoreWarning(png_structp, png_const_charp) {}

void KeepError(png_structp png, png_const_charp message)
{
    auto* text = static_cast<char*>(png_get_error_ptr(png));
    std::snprintf(text, 200, "%s", message);
    png_longjmp(png, 1);
}

enum class Layout { Palette, Grey, Bgr, Bgra };

struct DecodeJob {
    XImage* image;
    PngSource* source;
    std::vector<uint8_t>* rows; // decoded picture with alpha
    std::vector<png_bytep>* pointers;
    char* message;
    // Set by the header step for the later ones.
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    bool hasTrns = false;
    Layout layout = Layout::Bgr;
};

// Whether libpng has delivered every row: past the last row of a plain file,
// past the last pass of an interlaced one.
bool RowsComplete(png_structp png, png_infop info)
{
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
        return png_get_current_pass_number(png) >= 7;
    return png_get_current_row_number(png) >= png_get_image_height(png, info);
}

void ReadPngData(png_structp png, png_bytep out, png_size_t count)
{
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // Once the rows are complete libpng would inflate whatever compressed data
    // still follows in IDAT, however much a forged file appends; the picture
    // is whole, so reading ends here.
    if (source->info != nullptr && RowsComplete(png, source->info)) {
        source->rowsComplete = true;
        png_error(png, "rows complete");
    }
    ReadFromMemory(png, out, count);
}

// Reads the header and sets up the image and the row pointers.
bool RunPngHeader(png_structp png, png_infop info, DecodeJob& job)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    if (!XImageCodecs::SizeAllowed(width, height)) {
        std::snprintf(job.message, 200, "PNG size out of range");
        return false;
    }
    int colourType = png_get_color_type(png, info);
    int depth = png_get_bit_depth(png, info);
    bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    XImage& image = *job.image;

    if (depth == 16)
        png_set_strip_16(png);

    Layout layout;
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        layout = Layout::Palette;
        if (depth < 8)
            png_set_packing(png);
    } else if (colourType == PNG_COLOR_TYPE_GRAY && !hasTrns) {
        layout = Layout::Grey;
        if (depth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
    } else {
        bool alpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || hasTrns;
        layout = alpha ? Layout::Bgra : Layout::Bgr;
        if (hasTrns)
            png_set_tRNS_to_alpha(png);
        if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
            if (depth < 8)
                png_set_expand_gray_1_2_4_to_8(png);
            png_set_gray_to_rgb(png);
        }
        png_set_bgr(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    if (!image.Create(width, height, layout == Layout::Palette || layout == Layout::Grey ? 8 : 24, XImage::TypePng)) {
        std::snprintf(job.message, 200, "%s", image.GetLastError().c_str());
        return false;
    }
    if (layout == Layout::Palette) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        std::vector<XImage::Rgb> palette(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            palette[size_t(i)] = XImage::Rgb{entries[i].blue, entries[i].green, entries[i].red, 0};
        image.SetPalette(std::move(palette));
    }

    // png_read_image handles interlaced files; rows without alpha have the
    // stored layout and are read in place.
    size_t rowBytes = png_get_rowbytes(png, info);
    job.pointers->resize(height);
    if (layout == Layout::Bgra) {
        job.rows->resize(rowBytes * height);
        for (png_uint_32 y = 0; y < height; ++y)
            (*job.pointers)[y] = job.rows->data() + rowBytes * y;
    } else {
        for (png_uint_32 y = 0; y < height; ++y)
            (*job.pointers)[y] = XImageCodecs::TopDownRow(image, y);
    }
    job.width = width;
    job.height = height;
    job.hasTrns = hasTrns;
    job.layout = layout;
    return true;
}

// Reads the rows; ending early because they are complete is success.
bool RunPngRows(png_structp png, png_infop info, DecodeJob& job)
{
    if (setjmp(png_jmpbuf(png)))
        return job.source->rowsComplete;
    job.source->info = info;
    png_read_image(png, job.pointers->data());
    return true;
}

// Turns palette alpha and read alpha channels into the alpha plane; no
// libpng call here can fail.
void FinishPng(png_structp png, png_infop info, DecodeJob& job)
{
    XImage& image = *job.image;
    const png_uint_32 width = job.width;
    const png_uint_32 height = job.height;
    if (job.layout == Layout::Palette && job.hasTrns) {
        // Per-entry alpha of a palette file becomes the alpha plane.
        png_bytep alphas = nullptr;
        int alphaCount = 0;
        png_get_tRNS(png, info, &alphas, &alphaCount, nullptr);
        image.AlphaCreate();
        for (png_uint_32 y = 0; y < height; ++y) {
            for (png_uint_32 x = 0; x < width; ++x) {
                uint8_t index = image.GetBits(y)[x];
                if (index < alphaCount)
                    image.AlphaSet(x, y, alphas[index]);
            }
        }
    }
    if (job.layout == Layout::Bgra) {
        image.AlphaCreate();
        for (png_uint_32 row = 0; row < height; ++row) {
            const uint8_t* in = (*job.pointers)[row];
            uint32_t y = height - 1 - row;
            uint8_t* out = image.GetBits(y);
            for (png_uint_32 x = 0; x < width; ++x) {
                std::memcpy(out + 3 * size_t{x}, in + 4 * size_t{x}, 3);
                image.AlphaSet(x, y, in[4 * size_t{x} + 3]);
            }
        }
    }
}

} // namespace

namespace {

void WriteToVector(png_structp png, png_bytep data, png_size_t count)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bool grown = true;
    try {
        out->insert(out->end(), data, data + count);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    if (!grown)
        png_error(png, "out of memory");
}

void FlushNothing(png_structp) {}

struct EncodeJob {
    const XImage* image;
    std::vector<uint8_t>* out;
    std::vector<uint8_t>* row;
};

bool RunPngEncode(png_structp png, png_infop info, EncodeJob& job)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    const XImage& image = *job.image;
    const uint32_t width = image.GetWidth();
    const uint32_t height = image.GetHeight();
    png_set_write_fn(png, job.out, WriteToVector, FlushNothing);

    // Palette images stay palette images unless they carry alpha.
    bool palette = image.GetBpp() <= 8 && !image.AlphaIsValid();
    bool alpha = image.AlphaIsValid();
    if (palette) {
        const auto& entries = image.GetPalette();
        size_t count = std::min(entries.size(), size_t{1} << image.GetBpp());
        if (count == 0)
            png_error(png, "palette image without palette");
        png_set_IHDR(png, info, width, height, static_cast<int>(image.GetBpp()), PNG_COLOR_TYPE_PALETTE,
            PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color colours[256];
        for (size_t i = 0; i < count; ++i)
            colours[i] = png_color{entries[i].red, entries[i].green, entries[i].blue};
        png_set_PLTE(png, info, colours, static_cast<int>(count));
    } else {
        png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
            PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    }
    png_write_info(png, info);
    if (!palette)
        png_set_bgr(png);

    job.row->resize(size_t{width} * 4);
    for (uint32_t row = 0; row < height; ++row) {
        uint32_t y = height - 1 - row;
        png_bytep data;
        if (palette || (!alpha && image.GetBpp() == 24)) {
            data = const_cast<uint8_t*>(image.GetBits(y));
        } else if (!alpha) {
            XImageCodecs::RowToBgr(image, row, job.row->data());
            data = job.row->data();
        } else {
            uint8_t* p = job.row->data();
            for (uint32_t x = 0; x < width; ++x) {
                XImage::Rgb c = image.GetPixelColor(x, y);
                p[4 * size_t{x}] = c.blue;
                p[4 * size_t{x} + 1] = c.green;
                p[4 * size_t{x} + 2] = c.red;
                p[4 * size_t{x} + 3] = c.reserved;
            }
            data = p;
        }
        png_write_row(png, data);
    }
    png_write_end(png, info);
    return true;
}

} // namespace

bool XImageCodecs::DecodePng(XImage& image, const uint8_t* data, size_t length)
{
    char message[200] = "";
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, message, KeepError, IgnoreWarning);
    if (png == nullptr)
        return Fail(image, "out of memory");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Fail(image, "out of memory");
    }
    PngSource source{data, length, 0};
    png_set_read_fn(png, &source, ReadPngData);
    // Only IHDR, PLTE, tRNS and IDAT matter for the picture; every other
    // chunk (compressed text, ICC profiles, ...) is skipped unread rather than
    // inflated, so a forged ancillary chunk costs no more than its own bytes.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    std::vector<uint8_t> rows;
    std::vector<png_bytep> pointers;
    DecodeJob job{&image, &source, &rows, &pointers, message};
    bool ok = RunPngHeader(png, info, job) && RunPngRows(png, info, job);
    if (ok)
        FinishPng(png, info, job);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok)
        return Fail(image, message[0] ? message : "PNG decoding failed");
    return true;
}

bool XImageCodecs::EncodePng(const XImage& image, std::vector<uint8_t>& out)
{
    char message[200] = "";
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, KeepError, IgnoreWarning);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    std::vector<uint8_t> row;
    size_t before = out.size();
    EncodeJob job{&image, &out, &row};
    bool ok = RunPngEncode(png, info, job);
    png_destroy_write_struct(&png, &info);
    if (!ok)
        out.resize(before);
    return ok;
}
