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
// Puts iId at the front of the list, keeping at most maxCount records (and
// dropping a short last record): unless it is already the first one, the file
// is rewritten whole through a temporary file that replaces it, so a crash
// leaves the old list or the new one. Only the first record is compared: a
// track played again after others also keeps its older place. False, with
// the file unchanged, when it exists but cannot be read or the new one cannot
// be written.
bool AddRecentlyPlayed(int64_t iId, size_t maxCount);
