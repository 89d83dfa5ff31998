#pragma once

#include "foundation/core/XStr.h"

class XTagList;

// Folder art: the picture that stands for a folder of the music folders, an
// image file named "folder" or "cover" (".jpg" or ".jpeg", any letter case)
// in it, else the front cover embedded in its first audio file (as the
// scanner gives a track its own cover first), else, for a disc folder of an
// album ("Album/Disc 1", while the scanner folds disc folders into their
// album), that image of the album folder above it; a folder with an audio
// file and no picture so far has none, and one without an audio file gets
// the same search in its first sub-folder, and so on down. Folder
// containers show it (clsDBInterface::HasFolderArt) and the album-art
// requests serve it (clsDBInterface::ReadFolderArt), only when its bytes are
// those of a picture.
//
// Only folders of the media folders list ("MediaFoldersWatch.txt") and the
// folders below them have folder art: the folder's real path (symlinks
// resolved) must be a listed folder's real path or lie below it, so a request
// cannot read the pictures of any other folder of the machine. A file that
// is a symlink counts only when the file it leads to lies inside the media
// folders too. The search never enters a symlinked folder and goes at most
// kMaxFolderArtDepth levels below the folder.

// How many sub-folder levels the search descends at most.
inline constexpr int kMaxFolderArtDepth = 8;

// The file that holds a folder's art.
struct FolderArtFile {
    XStr Path;            // empty when the folder has none
    bool IsAudio = false; // an audio file whose embedded front cover is the art
};

// The tags of an audio file read through its decoder plug-in (the tags alone,
// no audio: open flags 8); false when no plug-in takes the file or it cannot
// be opened.
bool ReadEmbeddedTags(const XStr& file, XTagList& tags);
