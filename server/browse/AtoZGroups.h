#pragma once

#include "foundation/core/XStr.h"

// The A-to-Z group containers of a menu: "[All Album Artists]" (letter '*'),
// one per run of AtoZGroupCount letters ("[A..]" or "[ABC..]", letter 'a'),
// then "[0-9]" (letter '.'); see clsDBInterface::AddAtoZGroupContainers and
// MatchesAtoZGroup.

// The label of the group of all values: "[All Folders & Files]" for folder
// browsing, else "[All " + field + "s]", without the "s" when the field name
// begins with "S" or "s".
XStr MakeAllItemsLabel(const XStr& fieldName);
