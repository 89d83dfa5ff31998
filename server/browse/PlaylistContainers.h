#pragma once

#include "foundation/core/XStr.h"

// Whether an extension (dot included) is one of a playlist file: ".m3u",
// ".m3u8" or ".pls", A to Z case ignored.
bool IsPlaylistExtension(const XStr& extension);

// The builders of the "Playlists  " menu and of the playlist store are
// declared with the other node builders (NodeBuilders.h).
