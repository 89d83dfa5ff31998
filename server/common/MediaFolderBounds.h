#pragma once

#include "foundation/core/XStr.h"

#include <functional>
#include <vector>

class XFindFiles;
class XStrList;

// Where the library ends: the real paths (every symlink resolved) of the
// media folders. A file reached through a symlink belongs to the library only
// when the file it leads to lies inside one of them, so a link placed in a
// music folder cannot make the scanner index, or the server hand out, a file
// from anywhere else on the machine. Paths compare without case folding: the
// file system tells "Music" from "music".
class MediaFolderBounds {
public:
    // The bounds of these folders; a folder whose real path cannot be found
    // (missing, unreadable) bounds nothing.
    explicit MediaFolderBounds(const XStrList& folders);
    // The bounds of the current instance's "MediaFoldersWatch.txt".
    static MediaFolderBounds OfListedFolders();

    // Whether a real path is one of the media folders or lies below one.
    bool HoldsRealPath(const XStr& realPath) const;
    // Whether path, followed through every symlink on the way, leads to a
    // place inside the media folders; realPath (optional) receives that
    // place. False when the path leads nowhere.
    bool Holds(const XStr& path, XStr* realPath = nullptr) const;

    // Whether the entry a listing stands on is a file of the library: a
    // regular file, and one reached through a symlink only when the file it
    // leads to lies inside the media folders. FIFOs, sockets, devices and
    // symlinks that lead to no regular file never are.
    bool HoldsListedFile(const XFindFiles& listing) const;

private:
    std::vector<XStr> roots_;
};

// A point at which a test can hold the look-up of a media folder's real path,
// as a network share that hangs holds it. Called, when set, on the looking-up
// thread with the folder's text, before the look-up. Set it before the
// look-ups start and clear it after they end; unset outside tests.
std::function<void(const XStr& folder)>& TestMediaFolderLookupHook();
