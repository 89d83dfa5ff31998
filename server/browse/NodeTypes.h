#pragma once

#include "foundation/core/XStr.h"

class XStrList;

// The names the browse-tree editor offers for a menu level, and how a field
// name is shown.

// Appends the 44 fixed node names ("Additional" ... "root"), then the display
// form of every field of the instance's "MediaDatabaseFieldsv7a.txt" whose
// name is not one of the names already listed (A to Z case ignored).
void ListBrowseTreeNodeTypes(XStrList& list);

// The name with its first character and every character after a blank
// upper-cased and every other one lower-cased (A to Z only); "Lengthms"
// becomes "LengthMS".
XStr FieldDisplayName(const XStr& name);
