#pragma once

#include "foundation/core/XStr.h"
#include "scanner/ShareCalls.h"

#include <cstdint>
#include <optional>
#include <vector>

class XBuffer;
struct LibraryContext;
struct PendingTrack;

// The walk of one folder tree of a scan: every folder is listed once
// (breadth-first), each audio file is judged new, changed or unchanged
// against the rows the scan found at its start, new and changed files have
// their tags read and mapped and are queued with their art, and the queues
// are written whenever they grow too large. Every file met marks its row as
// seen, so the scan can remove the rows of files that have gone.

// A file of a listed folder with its last-write and creation times (100 ns
// units since 1601-01-01 UTC; 0 when unknown) and its size, as the listing
// found them (those of the file a symlink leads to).
struct ListedFile {
    XStr path;
    XStr name;
    int64_t lastWriteTime = 0;
    int64_t creationTime = 0;
    std::optional<uint64_t> size; // of a regular file
};

// What a walk found besides its files.
struct WalkResult {
    // The folder the walk was given listed nothing at all, without error.
    bool startListedEmpty = false;
    // Folders whose rows must stay whatever the walk met below them: their
    // listing failed (after its retries), or they are mount points that list
    // nothing (a disk not mounted, an empty mount over a folder).
    std::vector<XStr> unavailableFolders;
    // A listing did not answer in time (its share hangs): the walk stopped
    // there, so what it did not meet is unknown, never gone. call is the
    // listing left behind (null when it ended meanwhile).
    bool notAnswered = false;
    CallLeftBehind call;
};

// Walks the tree under folder (a root's text, or a root's text joined with a
// changed sub-folder; '/' between parts) whose real path is realFolder (the
// root's as ShareCalls::LookUpRealPath found it, or RealPathBelow it; empty:
// taken for folder's text). rootFolderId is the PathHash of the root's text; trackCounter counts the audio files met during the whole scan
// (every 500th shows "Scanning Library...Track <n>"). New and changed files
// are read by the context's TagReaderPool (made on first use) and queued in
// the order they were met; the walk has taken every read back when it
// returns. A listing that fails and finds nothing is tried
// again, 5 listings in all, the context's listing pause apart. Symlinks to
// folders are never entered; only regular files are indexed, and symlinks to
// regular files whose real path lies inside a media folder of the context
// (rootFolders). A track of a disc folder ("Album/Disc 1") without a picture
// of its own in its folder takes the album folder's (FindAlbumFolderArt),
// while the scan options fold disc folders into their album. Throws
// KT::user_abort when the scan is to stop; what was queued stays queued.
//
// Every listing is a call on the user's files (ShareCalls) under the root
// and the share of the folder's real path, the first one too: a walk whose
// listing does not answer in time stops there (notAnswered), and so does one
// whose root or share is known not to answer; the other roots of that share
// are then held back at once. A new or changed file whose
// share does not answer is not handed to a reader (counted in filesNotRead);
// reads in flight on such a share are not waited for, and a read that ran
// out of its time on a share found not to answer is no failure of its file
// (TagReaderPool): both count as not read too. Either way the root is noted
// in the context's rootsNotAnswered.
WalkResult WalkFolder(LibraryContext& context, const XStr& folder, const XStr& realFolder, int64_t rootFolderId,
                      int32_t& trackCounter);

// The real path of folder, which lies at or below start (whose real path is
// realStart) and is reached from it without a symlink, as the walk and the
// folder watchers reach their folders: realStart with the rest of folder's
// text.
XStr RealPathBelow(const XStr& start, const XStr& realStart, const XStr& folder);

// The picture of a folder that stands for an audio file: among the folder's
// images, in listing order, the first whose name without its extension
// equals (A to Z without case) the audio file's own name without its
// extension, else "folder", else "cover".
std::optional<ListedFile> FindFolderArt(const XStr& audioPath, const std::vector<ListedFile>& images);

// The picture of an album folder that stands for the tracks of its disc
// folders: among its images, in listing order, the first whose name without
// its extension is "folder", else "cover" (A to Z without case).
std::optional<ListedFile> FindAlbumFolderArt(const std::vector<ListedFile>& images);

// Whether a file name's extension is one of the image extensions the walk
// collects (".jpg", ".jpeg", ".png", ".webp", ".bmp", ".gif", any case).
bool IsImageFileName(const XStr& name);

// The track's art from a picture of its own tags: the keys of the stored
// images and "{self}". True whenever a picture was given.
bool AttachEmbeddedArt(LibraryContext& context, PendingTrack& track, XBuffer& picture);
// The track's art from a folder picture: its keys, its file name and its
// last-write time. True whenever an image was given. readBefore: the
// picture's bytes when a tag reader read them (AddFolderArtwork).
bool AttachFolderArt(LibraryContext& context, PendingTrack& track, const ListedFile& image,
                     XBuffer* readBefore = nullptr);

// Whether the queues are to be written now: when the images waiting add up
// to more than 0x400000 bytes, or the queued tracks plus 5 times the queued
// images are more than 200.
bool IsFlushDue(const LibraryContext& context);
// Writes the queued images and then the queued tracks in one write
// operation; both queues are emptied once it is committed. False, with both
// queues kept for the next flush, when it could not be written.
bool FlushPendingQueues(LibraryContext& context);
