#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

class XBuffer;
class XSqlStatementCache;
class XStr;
class XStrList;
class XTagList;
class TrackStatements;
struct LibraryContext;

// The album art of the tracks the walk queues. A picture embedded in a
// file's tags or lying in its folder becomes a main image (as found, resized
// or converted as MainArtworkSize and ArtworkFormat say) and a small browse
// image (BrowseArtworkSize), each named by its art key SizeCRC (length in the
// upper 32 bits, CRC-32 in the lower). Each distinct image is stored once:
// appended to the art store "ArtStorev7.bin" (images one after another, no
// header) with its row in Art (SizeCRC, OffsetInArtStore), always in the
// write operation of the flush that writes the first tracks using it, before
// them. UpStreamArt gives the values of the fields of "UpStreamArtFor.txt"
// (artists, genres...) the browse picture of their best-ranked track.
//
// The store never holds a half image that a row names: an image whose write
// or Art row fails is cut off again, and the tracks of that flush that use it
// get no art and are read again by the next scan; the user is warned until an
// image is stored again. At the first scan of a process, rows naming bytes
// beyond the store's end are deleted (their tracks read again) and bytes after
// the last image a row names, left by a crash during an append, are cut off;
// track and up-stream art keys that name no Art row are cleared.

struct ArtKeys {
    uint64_t main = 0;
    // 0 with a main key: the browse copy of the main image is being made;
    // the flush fills it in (FinishBrowseArt).
    uint64_t browse = 0;
};

// What a scan knows of one folder picture.
struct FolderArt {
    ArtKeys keys;
    bool read = false; // the picture was read (keys (0, 0): it could not be)
};

// The keys of one picture (the bytes may be changed in place, or taken over
// by the browse copy being made: the caller no longer uses them); (0, 0) when
// there is no usable art, as for a picture whose header states more pixels
// than the image kit decodes (DeclaresTooManyPixels). A picture met before in
// this scan costs no image work; a main image that the database already uses
// is not stored again.
ArtKeys AddArtwork(LibraryContext& context, XBuffer& bytes);
// The keys of a folder picture given by its full path, read at most once per
// scan: a file from 17 to 67,108,863 bytes long read whole; any other file
// gives (0, 0) for every track of the scan that uses it. readBefore, when
// given, holds the file's bytes as ReadFolderArtFile read them beforehand
// (on a tag reader); they are used, and taken, at the first meeting only.
ArtKeys AddFolderArtwork(LibraryContext& context, const XStr& imagePath, XBuffer* readBefore = nullptr);
// Reads a folder picture as AddFolderArtwork does; false when it is not
// read (missing, unreadable, shorter than 17 bytes or 64 MiB and longer).
bool ReadFolderArtFile(const XStr& imagePath, XBuffer& bytes);
// The same as a call on the user's files (ShareCalls) under the share key
// share: the picture's bytes, empty when it is not read, or nothing when the
// share did not answer in time.
std::optional<XBuffer> ReadFolderArtOnShare(LibraryContext& context, const std::string& share, const XStr& imagePath);

// Waits for the browse copies being made, queues them, and gives the queued
// tracks whose browse key was waiting their key. Every flush runs it before
// its write operation.
void FinishBrowseArt(LibraryContext& context);
// How many browse copies are being made (they count as queued images).
size_t BrowseArtBeingMade(const LibraryContext& context);

// Appends the images of pendingArt to the art store and writes their Art
// rows, inside the flush's write operation, before the tracks. An image that
// cannot be stored leaves pendingArt, the scan forgets its key, and the
// queued tracks that use it get keys 0 and FileWriteTime 0. The flush
// empties pendingArt once the operation is committed; a rolled-back
// operation keeps it for the next.
void StorePendingAlbumArt(LibraryContext& context);
// Ranks a track's browse picture for the up-stream art of its values;
// called for every written track that has art, inside the flush's write
// operation.
void UpdateUpStreamArt(LibraryContext& context, TrackStatements& statements, XTagList& tags, uint64_t browseKey);
// Forgets what this scan learned of pictures (browse copies still being made
// are dropped); at the end of every scan.
void ForgetScanArt(LibraryContext& context);

// Fills upStreamArtFields from "UpStreamArtFor.txt"; when the file has no
// non-empty line, with "artist", "genre", "style", "composer", "conductor",
// which are then written to the file.
void LoadUpStreamArtFields(LibraryContext& context);
// Writes the field names to "UpStreamArtFor.txt" (UTF-16LE with its mark, a
// line each, through a safe rewrite).
void WriteUpStreamArtFields(const XStrList& fields);

// Once per process, and again at the scan after a batch was rolled back,
// before the first write of a scan: in one write operation, deletes the Art
// rows whose image would end beyond the art store's end, gives the tracks
// whose art keys name no remaining Art row keys 0 and FileWriteTime 0 (read
// again by the scan) and deletes the UpStreamArt rows naming no Art row;
// then cuts off the bytes after the last image a row names. Tried again at
// the next scan when it could not be written.
void RecoverArtStore(LibraryContext& context);

// Internal steps, public for their tests.

// Queues an image for the art store (an entry of the same key is replaced).
void QueueArtBytes(LibraryContext& context, uint64_t key, const XBuffer& bytes);
// The browse key of a main image met in this scan or used by a track of the
// database; false when neither knows it. The database's pairs are read once
// per scan, the first row of a main key winning.
bool FindBrowseKey(LibraryContext& context, uint64_t main, uint64_t& browse);
// Appends one image and writes its Art row, or finds the row there already;
// its offset in the store, or -1 when it could not be stored (nothing of it
// is left in the store then).
int64_t StoreArtBytes(LibraryContext& context, XSqlStatementCache& statements, uint64_t key,
                      std::span<const uint8_t> bytes);
