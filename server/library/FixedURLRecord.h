#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

// One row of the cache database's FixedURLs table in memory: an item that is
// not a library track (an internet-radio station, a sound-card capture input,
// a playlist entry outside the library), served under the row's iId.
struct FixedURLRecord {
    XStr ShownText;
    int64_t FileSize = 0;
    int32_t LengthMS = 0;
    XStr URL;              // station address, capture-input name or file path
    XStr ArtWorkURL;       // may be empty
    XStr RadioAudioFormat; // may be empty
    bool IsRadioTime = false;
    // A row was read; without one every text is empty and the callers treat
    // the item as unknown (and do not count it).
    bool Loaded = false;

    // Empties the texts and numbers and clears Loaded.
    void Clear();
};
