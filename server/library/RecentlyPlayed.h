#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <vector>

// The recently played list "TundoPrevPlayedv5.bin" of the current instance:
// no header, 8-byte records each holding a track's iId (little-endian), the
// most recently played first. Play tracking writes it; the recent-albums and
// recent-tracks lists read it.

// The list's path in the current instance's folder.
XStr GetPrevPlayedFilePath();
// Up to maxCount iIds from the start of the list, newest first; none when
// the file is missing. A short last record is not read.
std::vector<int64_t> ReadRecentlyPlayedIds(size_t maxCount);
