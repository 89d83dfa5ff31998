#pragma once

#include "foundation/core/XStr.h"

class XStrList;

// The identity of a folder path in a folder list: the path without its trailing
// '/' separators (the root "/" keeps its one). Linux paths are case-sensitive,
// so the case is kept.
XStr MakeFolderKey(const XStr& path);

// Drops repeated folders and folders lying inside another listed folder,
// matching whole path components ("/music2" is not inside "/music"). The first
// of several forms of one folder survives, with its text as it was and tag 0.
// Returns whether the list changed; an unchanged list keeps its items and tags.
bool RemoveDuplicateAndNestedFolders(XStrList& folders);
