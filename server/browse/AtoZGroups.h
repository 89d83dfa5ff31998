#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

// The A-to-Z group containers of a menu: "[All Album Artists]" (letter '*'),
// one per run of AtoZGroupCount letters ("[A..]" or "[ABC..]", letter 'a'),
// then "[0-9]" (letter '.'); see clsDBInterface::AddAtoZGroupContainers and
// MatchesAtoZGroup.

// The label of the group of all values: "[All Folders & Files]" for folder
// browsing, else "[All " + field + "s]", without the "s" when the field name
// begins with "S" or "s".
XStr MakeAllItemsLabel(const XStr& fieldName);

// Whether text belongs to the A-to-Z group of letter when a group spans
// groupCount letters (clsDBInterface::MatchesAtoZGroup with its own
// AtoZGroupCount): 0 or '*' every text, '.' a text whose first character is
// no letter a to z, a letter the texts that start with one of the groupCount
// letters from it (A to Z case ignored), never past z.
bool MatchesAtoZGroupOf(int32_t letter, int32_t groupCount, const XStr& text);
