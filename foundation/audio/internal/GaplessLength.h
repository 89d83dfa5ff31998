#pragma once

#include <cstdint>

// Only TagLib::File is named here: TagLib's frame header and atom readers
// take a TagLib::File, and a declaration of MPEG::File or MP4::File seen
// before their headers would change which File those headers mean.
namespace TagLib {
class File;
}

// The length that a decoder which honours a lossy file's gapless marks
// plays, as TagLib's own length counts whole coded frames: the encoder delay
// and the padding at the end are left out. That is the length the server's
// decoder streams, so the length stored for a track is the one its streams
// are sized by.

// An MP3 with a Xing or Info frame that counts its frames and a LAME (or
// FFmpeg) extension that records the delay and padding: the frames times the
// samples per frame, less the delay and the padding (at least the decoder's
// own delay, which goes at the end as well), in milliseconds rounded to
// nearest. -1 when the file records no such marks.
// firstFrame is the offset of the first MPEG frame (MPEG::File::firstFrameOffset).
int64_t Mp3GaplessLengthMs(TagLib::File& file, long firstFrame);

// An MP4 whose sound track's edit list has one edit that plays from a media
// time (AAC's priming is skipped so): that edit's duration in milliseconds
// rounded to nearest. -1 when the file has no such edit list.
int64_t Mp4EditedLengthMs(TagLib::File& file);
