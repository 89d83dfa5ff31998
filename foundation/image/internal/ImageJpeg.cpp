/*
 * Converts between JPEG data in memory and the rows of an XImage through libjpeg. Each public
 * method installs the error handlers, gathers pointers to its buffers in a job struct, calls the
 * matching Run* function and then destroys the libjpeg object whether or not that succeeded.
 * Decoding writes grey and BGR rows straight into the image and sends CMYK rows through a scratch
 * buffer. A failed decode hands its message to the image, while a failed encode reports only
 * false.
 */
#include "foundation/image/internal/ImageCodecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the setjmp in the Run* functions below. Those functions hold
// only plain data, so the jump skips no destructor; buffers live in their
// callers.

namespace {

// manager has to stay the first member: libjpeg only knows the jpeg_error_mgr pointer, and the
// handlers cast it back to the whole struct. The message buffer has the size format_message
// requires.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Formats the message before jumping, while the error's code and parameters are still at hand. The
// jump is only valid while the Run* function that called setjmp is still active.
[[noreturn]] void OnJpegError(j_common_ptr common)
{
    auto* error = reinterpret_cast<JpegError*>(common->err);
    (*common->err->format_message)(common, error->message);
    std::longjmp(error->jump, 1);
}

void OnJpegMessage(j_common_ptr, int)
{
    // Warnings (a truncated file, extra bytes) do not stop a decode.
}

// A progressive file may carry thousands of tiny scans, each of which walks
// the whole coefficient buffer; real encoders write a dozen or so.
constexpr int MaxScans = 500;

void OnJpegProgress(j_common_ptr common)
{
    if (!common->is_decompressor)
        return;
    auto* decompress = reinterpret_cast<j_decompress_ptr>(common);
    if (decompress->input_scan_number > MaxScans) {
        auto* error = reinterpret_cast<JpegError*>(common->err);
        std::snprintf(error->message, sizeof error->message, "too many scans in progressive JPEG");
        std::longjmp(error->jump, 1);
    }
}

// libjpeg's working memory is capped so that a forged progressive file
// cannot claim more than this for its coefficient buffers.
constexpr long MaxJpegMemory = 512L * 1024 * 1024;

// Must run before the libjpeg object is created, since creation can already report an error
// through common->err. jpeg_std_error fills in the complete handler table first, so the two
// replacements have to follow it.
void InitError(JpegError& error, j_common_ptr common)
{
    common->err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    error.manager.emit_message = OnJpegMessage;
    // An empty message tells DecodeJpeg to use its general error text.
    error.message[0] = '\0';
}

// The scale (1/8, 1/4, 1/2 or 1) at which the decoded picture keeps both
// sides at least as long as the size the caller will scale it to.
void ChooseScale(jpeg_decompress_struct& cinfo, uint32_t shrinkTo)
{
    cinfo.scale_num = 1;
    cinfo.scale_denom = XImage::JpegDecodeScale(cinfo.image_width, cinfo.image_height, shrinkTo);
}

// Borrowed pointers to objects that DecodeJpeg owns; scratch is filled only for CMYK files.
struct DecodeJob {
    XImage* image;
    const uint8_t* data;
    size_t length;
    uint32_t shrinkTo;
    std::vector<uint8_t>* scratch;
};

// Returns false either directly, with the message already written, or by way of the setjmp after a
// libjpeg error. It leaves destroying cinfo to the caller in both cases.
bool RunJpegDecode(jpeg_decompress_struct& cinfo, JpegError& error, DecodeJob& job)
{
    // setjmp yields 0 on the first pass and 1 when OnJpegError jumps back. It has to come before
    // the first libjpeg call that may fail.
    if (setjmp(error.jump))
        return false;
    jpeg_create_decompress(&cinfo);
    // cinfo.mem exists only once the object is created, and the limit must be in place before
    // decompression starts and requests the large buffers.
    cinfo.mem->max_memory_to_use = MaxJpegMemory;
    jpeg_mem_src(&cinfo, job.data, static_cast<unsigned long>(job.length));
    jpeg_read_header(&cinfo, TRUE);
    // Tests the full size from the header, even if the picture is going to be decoded at a reduced
    // scale.
    if (!XImageCodecs::SizeAllowed(cinfo.image_width, cinfo.image_height)) {
        std::snprintf(error.message, sizeof error.message, "JPEG size out of range");
        return false;
    }

    // libjpeg converts YCCK to CMYK but neither of them to BGR, so both are requested as CMYK and
    // converted by hand below.
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // The scale must be set before jpeg_start_decompress, which derives the output size from it. A
    // 3000 x 2000 file with denominator 4 comes out as 750 x 500.
    ChooseScale(cinfo, job.shrinkTo);
    jpeg_start_decompress(&cinfo);

    XImage& image = *job.image;
    if (!image.Create(cinfo.output_width, cinfo.output_height, grey ? 8 : 24, XImage::TypeJpeg)) {
        // Passes the image's own error on, because DecodeJpeg will set the error text again from
        // this buffer.
        std::snprintf(error.message, sizeof error.message, "%s", image.GetLastError().c_str());
        return false;
    }
    // Records the size before scaling, which the reduced pixel dimensions no longer show.
    XImageCodecs::SetSourceSize(image, cinfo.image_width, cinfo.image_height);
    // A CMYK row takes four bytes per pixel and would not fit a 24-bit image row.
    if (cmyk)
        job.scratch->resize(size_t{cinfo.output_width} * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        uint32_t row = cinfo.output_scanline;
        uint8_t* out = XImageCodecs::TopDownRow(image, row);
        JSAMPROW target = cmyk ? job.scratch->data() : out;
        if (jpeg_read_scanlines(&cinfo, &target, 1) != 1)
            break;
        if (cmyk) {
            // Adobe writes CMYK inverted; others store ink amounts.
            bool inverted = cinfo.saw_Adobe_marker;
            const uint8_t* in = job.scratch->data();
            for (uint32_t x = 0; x < cinfo.output_width; ++x) {
                unsigned c = in[4 * x], m = in[4 * x + 1], y = in[4 * x + 2], k = in[4 * x + 3];
                if (!inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    y = 255 - y;
                    k = 255 - k;
                }
                // Here 255 means no ink, so each colour is its channel dimmed by black. Pure cyan
                // ink (255, 0, 0, 0) inverts to (0, 255, 255, 255) and gives blue 255, green 255,
                // red 0.
                out[3 * x] = static_cast<uint8_t>(y * k / 255);
                out[3 * x + 1] = static_cast<uint8_t>(m * k / 255);
                out[3 * x + 2] = static_cast<uint8_t>(c * k / 255);
            }
        }
    }
    // Can still raise an error and jump, in which case the decode counts as failed although the
    // rows are in place.
    jpeg_finish_decompress(&cinfo);
    return true;
}

// buffer and size point to variables of EncodeJpeg, through which libjpeg hands back the finished
// output.
struct EncodeJob {
    const XImage* image;
    int quality;
    std::vector<uint8_t>* row;
    unsigned char** buffer;
    unsigned long* size;
};

// Feeds the rows from the top down. Grey 8-bit and 24-bit rows go to libjpeg directly; other
// formats are expanded to BGR in job.row first.
bool RunJpegEncode(jpeg_compress_struct& cinfo, JpegError& error, EncodeJob& job)
{
    if (setjmp(error.jump))
        return false;
    const XImage& image = *job.image;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, job.buffer, job.size);
    cinfo.image_width = image.GetWidth();
    cinfo.image_height = image.GetHeight();
    bool grey = image.GetBpp() == 8 && image.IsGrayScale();
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // Picks the file's colour space from in_color_space, so the input format must be set before
    // it. The quality has to follow, as this call resets it to the default.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, job.quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    job.row->resize(size_t{image.GetWidth()} * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        uint32_t row = cinfo.next_scanline;
        JSAMPROW in;
        if (grey || image.GetBpp() == 24) {
            in = const_cast<uint8_t*>(XImageCodecs::TopDownRow(image, row));
        } else {
            XImageCodecs::RowToBgr(image, row, job.row->data());
            in = job.row->data();
        }
        jpeg_write_scanlines(&cinfo, &in, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

} // namespace

bool XImageCodecs::DecodeJpeg(XImage& image, const uint8_t* data, size_t length, uint32_t shrinkTo)
{
    // Zeroed so that the destroy call below finds no memory manager and does nothing if creation
    // itself failed.
    jpeg_decompress_struct cinfo{};
    JpegError error;
    InitError(error, reinterpret_cast<j_common_ptr>(&cinfo));
    jpeg_progress_mgr progress{};
    progress.progress_monitor = OnJpegProgress;
    cinfo.progress = &progress;
    std::vector<uint8_t> scratch;
    DecodeJob job{&image, data, length, shrinkTo, &scratch};
    bool ok = RunJpegDecode(cinfo, error, job);
    jpeg_destroy_decompress(&cinfo);
    if (!ok)
        return Fail(image, error.message[0] ? error.message : "JPEG decoding failed");
    return true;
}

bool XImageCodecs::EncodeJpeg(const XImage& image, std::vector<uint8_t>& out)
{
    jpeg_compress_struct cinfo{};
    JpegError error;
    InitError(error, reinterpret_cast<j_common_ptr>(&cinfo));
    std::vector<uint8_t> row;
    // A null buffer makes jpeg_mem_dest allocate the output itself with malloc, hence std::free
    // rather than delete below.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    int quality = std::clamp(static_cast<int>(image.GetJpegQuality()), 1, 100);
    EncodeJob job{&image, quality, &row, &buffer, &size};
    bool ok = RunJpegEncode(cinfo, error, job);
    jpeg_destroy_compress(&cinfo);
    // Appends after whatever out already holds; a failed encode leaves out untouched.
    if (ok && size > 0)
        out.insert(out.end(), buffer, buffer + size);
    std::free(buffer);
    return ok && size > 0;
}
