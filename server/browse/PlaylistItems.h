#pragma once

#include "foundation/core/XStr.h"

struct ChildEntry;

// Items that are no library track: playlist entries outside the library and
// the sound card's capture inputs (the builders are clsDBInterface methods:
// AddPlaylistItems, AddPlaylistItem, AddCaptureInputs).

// Reads the tags and audio properties of a file outside the library into
// entry through the decoder plug-in of its type (those of programFolder's
// "decoder/"): the title ("artist - title", with the album artist when
// there is no artist, and the file name when there is no title), the format,
// length and size, year, track and disc numbers and the six people and
// value lists (no genre: "(Unknown Genre)"). False for an http or https
// address, a type no plug-in takes and a file the plug-in cannot open.
bool ReadFileTagsIntoEntry(const XStr& path, ChildEntry& entry, const XStr& programFolder);
