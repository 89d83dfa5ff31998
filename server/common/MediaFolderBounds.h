#pragma once

#include "foundation/core/XStr.h"

#include <functional>
#include <optional>
#include <vector>

class XFindFiles;
class XStrList;

// Where the library ends: the real paths (every symlink resolved) of the
// media folders. A file reached through a symlink belongs to the library only
// when the file it leads to lies inside one of them, so a link placed in a
// music folder cannot make the scanner index, or the server hand out, a file
// from anywhere else on the machine. Paths compare without case folding: the
// file system tells "Music" from "music".
//
// A folder's real path is looked up only when a question needs it, and then
// kept: first the folders whose path as listed holds the path asked about,
// and the others only when none of those holds it. So a file of one media
// folder is placed at once while another media folder, on a network share
// that stopped answering, cannot be looked up; and a link from one media
// folder into another is still followed and admitted. Used by one thread at
// a time.
class MediaFolderBounds {
public:
    // The bounds of these folders; a folder whose real path cannot be found
    // (missing, unreadable) bounds nothing.
    explicit MediaFolderBounds(const XStrList& folders);
    // The bounds of the current instance's "MediaFoldersWatch.txt".
    static MediaFolderBounds OfListedFolders();

    // Whether a real path is one of the media folders or lies below one.
    // listedPath (optional) is the path the real path was found for, as the
    // library lists it: the folders that hold it are looked up first.
    bool HoldsRealPath(const XStr& realPath, const XStr& listedPath = XStr()) const;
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
    // The real path of folder i, looked up on first use; empty when it has
    // none.
    const XStr& Root(size_t i) const;

    std::vector<XStr> folders_;
    mutable std::vector<std::optional<XStr>> roots_;
};

// A point at which a test can hold the look-up of a media folder's real path,
// as a network share that hangs holds it. Called, when set, on the looking-up
// thread with the folder's text, before the look-up. Set it before the
// look-ups start and clear it after they end; unset outside tests.
std::function<void(const XStr& folder)>& TestMediaFolderLookupHook();
