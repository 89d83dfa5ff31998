#pragma once

#include "foundation/formats/XTagList.h"

struct ChildEntry;

// The tags of a track item for the file-name template of folder browsing,
// each only when it has a value: "title" (the plain title), "year", "disc"
// ("n" or "n/total"), "track", then "artist", "album", "album artist",
// "composer", "conductor" and "genre" (several values joined by carriage
// returns).
XTagList MakeItemTagList(const ChildEntry& entry);
