#pragma once

#include "foundation/core/XStr.h"
#include "foundation/formats/XTagList.h"

// The tags of audio files as the plug-ins hand them over: text tags under
// the names the library maps ("title", "artist", "album artist", "album",
// "genre", "composer", "conductor", "year", "track" and "disc" as
// "n/total", "compilation", the ReplayGain tags, "<field> Sort"; any other
// tag under its own name in lower case), several values of one tag joined
// by carriage returns; then the pictures in file order as items
// "_albumart_<n>_<kind>" (with "<subdesc>" and the description when there is
// one) holding the picture's bytes, or "_albumart_<n>" in MP4 files, whose
// pictures have no kind.

// Reads the tags of the file at path into list (emptied first). False when
// the file cannot be read as any tagged format (the list is then empty).
bool ReadFileTags(const XStr& path, XTagList& list);

// Replaces every tag and picture of the file at path by list's items (items
// with data and an "_albumart_" name are pictures). The audio bytes are not
// changed; the new file replaces the old one in one step. False when the
// file's format cannot carry tags here or the file cannot be written.
bool WriteFileTags(const XStr& path, const XTagList& list);
