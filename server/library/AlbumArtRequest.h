#pragma once

#include "foundation/core/XBuffer.h"

#include <cstdint>
#include <string>
#include <string_view>

// Album-art URLs as the server reads them back: the art base URL ("/aa"),
// "/", an argument, "/" and a last part, and for library art a query:
//
//   last part (A to Z case ignored)  argument
//   "userart.jpg"                    a user image key, hexadecimal (8 digits written)
//   "userupart.jpg"                  an up-stream user image key, hexadecimal
//   "folderimg.jpg"                  a folder path: its UTF-8 bytes in base64
//                                    with '=' padding, '/' written as '-'
//   anything else ("cover.jpg")      an art key (SizeCRC) in signed decimal,
//                                    with the query "size=<pixels>" (0 or none:
//                                    the stored image)
//
// The browse answers write these URLs (MakeAlbumArtUri, the container
// objects); nothing else is taken.

enum class AlbumArtForm {
    Invalid,      // not an art URL this server wrote: answered 404
    Library,      // an image of the art store (or an outside file its Art row names)
    User,         // a user image
    UpstreamUser, // an up-stream user image
    Folder,       // the folder art of a folder
};

// What an art request asks for.
struct AlbumArtRequest {
    AlbumArtForm Form = AlbumArtForm::Invalid;
    int64_t ArtKey = 0;     // Library: the art key, never 0
    uint32_t UserKey = 0;   // User, UpstreamUser: the user image key
    std::string FolderPath; // Folder: the folder path's bytes, never empty
    // Library: the longer side asked for, clamped to 1..4096 (ArtStore's
    // limit); 0 for the stored image (no "size" field, 0, a negative value or
    // no number).
    int32_t Size = 0;
};

// Reads an art request from its percent-decoded path and its raw query.
// The path is split at every '/' (empty pieces kept); fewer than three pieces
// give Invalid; the last piece chooses the form and the one before it is the
// argument. Arguments are read strictly: an art key is an optional '-' and
// decimal digits that fit in 64 bits and are not 0; a user key 1 to 8
// hexadecimal digits; a folder path whole base64 groups ('-' for '/', '=' only
// as padding at the end) of bytes without a zero byte. Anything else is
// Invalid. The size comes from the first query field named exactly "size"
// (names and values percent-decoded, '+' a blank): leading blanks, a sign,
// then decimal digits up to the first other character.
AlbumArtRequest ParseAlbumArtRequest(std::string_view path, std::string_view query);

// What the device sends for an art request that was found.
struct AlbumArtAnswer {
    std::string ContentType; // "image/jpeg", "image/png", "image/gif", "image/x-bmp" or "image/webp"
    XBuffer Bytes;           // the image, never empty
    // Set with no image when the folder of a folder's art lies on a share
    // that did not answer in time (see CallOnUserFiles).
    bool Unanswered = false;
};

// The content type of an image by the kind its header bytes show: PNG, GIF,
// BMP and WebP their own types; JPEG, TIFF, ICO and anything unknown
// "image/jpeg".
const char* AlbumArtContentType(const uint8_t* bytes, size_t length);
