#pragma once

#include "foundation/audio/CodecAbi.h"
#include "foundation/core/XStr.h"
#include "foundation/formats/XTagList.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TagLib {
class IOStream;
}

// A tag item holds at most this many bytes of UTF-8 text, cut at a character
// boundary, and at most kMaxTagValues values: the database, the listings and
// searches never carry more than that of one tag, whatever a file holds.
inline constexpr size_t kMaxTagValueBytes = 64 * 1024;
inline constexpr size_t kMaxTagValues = 256;
// The embedded pictures of one file keep at most this many bytes in all, as
// much as a folder picture may hold: a picture that would pass it is left out
// (a later, smaller one may still fit), and so is one whose header states more
// pixels than the image kit decodes (DeclaresTooManyPixels).
inline constexpr size_t kMaxPictureBytes = 64 * 1024 * 1024;

// What the tag-reader program learns of one audio file.
struct TagFileResult {
    // The tags, under the names the tag mapping reads ("title", "artist",
    // "album artist", "album", "genre", "composer", "conductor", "style",
    // "work", "movement name", "movement number", "year" (the date as
    // written), "track" and "disc" as "n/total", "compilation", "rating" (0 to
    // 10), the four ReplayGain tags and "<field> Sort"); every other tag under
    // its own name. Several values of one tag stand in one item, separated by
    // carriage returns. Then the pictures (within kMaxPictureBytes) in file
    // order, each an item "_albumart_<n>_<kind>" (with "<subdesc>" and the
    // description when it has one; MP4 cover art, which has no kind, as
    // "_albumart_<n>") holding the picture's bytes.
    XTagList tags;
    // "codec" and "encoder", where known.
    XTagList properties;
    // Channels, sample rate, bits per sample (0 for lossy formats, 1 for DSD),
    // bitrate in bits per second, length in milliseconds and the file's size.
    AudioInfo info{};
};

// Reads one audio file from a stream. The extension (".flac", any case)
// picks the format; when it names none we know, or the content is no such
// file, the formats are tried by their content. False, with the reasons in
// errors, when the stream holds no readable audio file.
bool ReadTagFile(TagLib::IOStream& stream, const XStr& extension, TagFileResult& result,
    std::vector<std::string>& errors);
// The same over an open descriptor, which stays the caller's.
bool ReadTagFileFromDescriptor(int fd, const XStr& extension, TagFileResult& result, std::vector<std::string>& errors);
// The same over bytes in memory.
bool ReadTagFileFromBytes(const uint8_t* bytes, size_t size, const XStr& extension, TagFileResult& result,
    std::vector<std::string>& errors);

// The TagLib property name that holds a tag of ours when it is written back:
// "album artist" is "ALBUMARTIST", "year" "DATE", "track" "TRACKNUMBER";
// any other name in upper case. A-Z compared without case.
std::string TagLibPropertyOf(const XStr& name);

// The rating (0 to 10) of an ID3v2 popularimeter byte (1 to 255; 0 means
// unrated and gives -1).
int RatingFromPopularimeter(int value);
// The rating (0 to 10) of a "RATING" or "rate" text on the 0 to 100 scale,
// rounded; -1 when the text is no whole number in that range.
int RatingFromPercent(const std::string& text);
