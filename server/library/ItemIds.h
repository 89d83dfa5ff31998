#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

// Item object ids: a kind letter ("d" library track, "f" fixed URL, "r" radio
// station, "w" capture input, "_" of "_ignore" for a text line), a decimal
// number, and optionally "-" and the short id of the item's parent container
// ("d1234-co00A1B2C3D4E5F607"). The same id ends every stream URL, followed
// by the format suffix.

struct ItemIdParts {
    char16_t Prefix = 0; // the first character
    // "d": the signed iId; other letters: the unsigned row id, as its bits.
    int64_t Number = 0;
    // The text from the "co" of the first "-co" to the end; empty when none.
    XStr ParentId;
};

// Reads an item id: the first character is the kind letter; the number
// follows it (blanks skipped, for "d" an optional sign, digits up to the
// first other character, which ends it). False for an empty id.
bool ParseItemId(const XStr& id, ItemIdParts& parts);
