#pragma once

#include <cstdint>

class XBuffer;
class XStr;
class XTagList;
struct LibraryContext;

// The album art of the tracks the walk queues: embedded pictures and folder
// pictures become a main and a small browse image, each named by its art key
// (its byte length in the upper 32 bits, its CRC-32 in the lower), queued in
// the context's pendingArt and appended to "ArtStorev7.bin" with their Art
// rows when the queues are flushed, before the tracks that use them.
//
// The store itself is not written yet: no picture is kept, every key comes
// back 0 (no art), and nothing is ever queued. The walk and the track writer
// already call these at the points where art is taken, stored and ranked.

struct ArtKeys {
    uint64_t main = 0;
    uint64_t browse = 0;
};

// The keys of one embedded picture (the bytes may be changed in place).
ArtKeys AddArtwork(LibraryContext& context, XBuffer& bytes);
// The keys of a folder picture given by its full path; read at most once
// per scan.
ArtKeys AddFolderArtwork(LibraryContext& context, const XStr& imagePath);
// Appends the images of pendingArt to the art store and writes their Art
// rows, inside the flush's write operation. The flush empties pendingArt once
// the operation is committed; a rolled-back operation keeps it for the next.
void StorePendingAlbumArt(LibraryContext& context);
// Ranks a track's browse picture for the up-stream art of its values
// (artists, genres...); called for every written track that has art.
void UpdateUpStreamArt(LibraryContext& context, XTagList& tags, uint64_t browseKey);
// Forgets what this scan learned of pictures; at the end of every scan.
void ForgetScanArt(LibraryContext& context);
