#pragma once

#include "foundation/core/XStr.h"

class XStrList;
struct XFindData;

// Library data that older versions of the program left in the application
// data folder (the parent of the data folder): their data folders
// "Ferndex-r0" to "Ferndex-r7". The status page offers to delete them and the
// prune page deletes exactly these.

// Whether an entry of the application data folder is such a folder: a real
// folder (never a symbolic link) named "Ferndex-r" and a decimal number below
// 8, letter case as written.
bool IsOldLibraryEntry(const XStr& name, const XFindData& entry);
// The full paths of the old library folders directly in appDataFolder, in
// listing order; none when the folder cannot be listed.
XStrList FindOldLibraryEntries(const XStr& appDataFolder);
