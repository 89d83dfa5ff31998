#pragma once

#include "foundation/core/XStr.h"

#include <vector>

class XStrList;

// Container paths ("0\Album Artist\", backslash-separated, case as written in
// the browse-tree file) and option texts ("+*+"-separated items such as
// "streamasmp3" and "nodisplay=<path>"), as the builders read them.

// The last backslash-separated part of path. Trailing backslashes are not
// parts: "0\Album Artist\" gives "Album Artist". With pop the part is cut
// from path, which then ends with the backslash before it ("0\"); without,
// several trailing backslashes become one. A path without a backslash gives
// the empty part.
XStr SplitLastPathPart(XStr& path, bool pop);

// A file name cut at its last dot ("song.one.mp3" gives "song.one"); a name
// without a dot stays whole.
XStr NameWithoutExtension(const XStr& name);

// The path with one backslash appended when it does not end with one.
XStr WithTrailingBackslash(const XStr& path);

// Whether a backslash-separated part of path, from the last towards the
// first and stopping at the first empty part, equals an item of names (A to
// Z case ignored).
bool PathHasPartInList(const XStrList& names, const XStr& path);

// The paths named by the "nodisplay=" items of an option text, each without
// its trailing backslashes: menus the tree below does not offer again.
std::vector<XStr> NoDisplayPaths(const XStr& optionText);
