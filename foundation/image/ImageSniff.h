#pragma once

#include <cstddef>
#include <cstdint>

// Image header sniffing: the format, pixel size, bit depth and transparency of
// an encoded image, read from its headers alone without decoding any pixels.
// Known formats: JPEG, PNG, GIF, BMP, WebP, TIFF, ICO, AVIF, HEIC and JPEG XL
// (bare codestream and box container).

namespace KT {
class streamIn;
class fileIn;
}

// What a format reader found. All zero or null when nothing was recognised;
// the texts are static constants.
struct ImageSniffRecord {
    int32_t width = 0;
    int32_t height = 0;
    // Bits per pixel as the format states them.
    int32_t bits = 0;
    uint8_t transparency = 0;
    const char* name = nullptr;
    const char* extension = nullptr;
    const char* mime = nullptr;
};

// The sniffing result handed to callers. formatIndex: 1 JPEG, 2 PNG, 3 GIF,
// 4 BMP, 5 WebP, 6 TIFF, 7 ICO, 0 for anything else (AVIF, HEIC and JPEG XL
// included, and for bytes that were not recognised).
struct ImageInfo {
    const char* name = nullptr;
    const char* mime = nullptr;
    int32_t formatIndex = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;
    uint8_t transparency = 0;
};

// Sniffs the image held in bytes. Never throws: bytes that are not
// recognised, break a header rule, or a sniff cancelled through the calling
// thread's aborter all give the empty ImageInfo.
ImageInfo SniffImage(const uint8_t* bytes, size_t length);

// True when the headers of the image held in bytes state more pixels than a
// decode accepts (XImage::SizeAllowed): such a picture is no album art, since
// whoever decodes it (we, or a renderer it is handed to) would need gigabytes
// for it. False for a size within the bound and for bytes whose size cannot be
// read, which are left to the decoders.
bool DeclaresTooManyPixels(const uint8_t* bytes, size_t length);

// Sniffs a seekable stream from its start. Throws KT::invalid_input when the
// format is not recognised or its header breaks a rule, KT::user_abort when
// the calling thread's aborter is signalled.
ImageSniffRecord SniffImageStream(KT::fileIn& stream);

// Copies name, media type and numbers, and sets the format index from the name.
ImageInfo MakeImageInfo(const ImageSniffRecord& record);

// The readers for one format each; each is called with the stream standing
// where SniffImageStream left it after identifying the format.
ImageSniffRecord SniffIsoBmffImage(KT::streamIn& stream);
ImageSniffRecord SniffTiff(KT::fileIn& stream, uint8_t firstByte);
ImageSniffRecord SniffIco(KT::streamIn& stream);
ImageSniffRecord SniffGif(KT::streamIn& stream);
ImageSniffRecord SniffJpeg(KT::streamIn& stream);
ImageSniffRecord SniffJpegXl(KT::streamIn& stream);
