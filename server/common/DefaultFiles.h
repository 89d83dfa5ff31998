#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

class XStrList;

// Fills a line list with the built-in default browse-tree lines. The browse
// tree module provides it (GetDefaultBrowseTree); the supervisor library takes
// it from its caller so that it does not depend on that module.
using DefaultBrowseTreeSource = void (*)(XStrList& lines);

// Run once by the supervisor at start: when the data folder does not exist
// yet, makes it and copies the user's files over from the older data folder
// ("Ferndex" beside it), for instance 0 and for every listed instance whose
// older sub-folder exists.
void MigrateDataFolder();
// The older data folder when something exists there, else the empty text.
XStr FindOlderDataFolder();
// Copies the data files of one instance folder (and its
// "TundoUserUpstreamImages" sub-folder); returns whether that sub-folder
// existed in the source.
bool CopyDataFiles(const XStr& sourceFolder, const XStr& targetFolder);
// Copies the files of source/subFolder into target/subFolder (made when
// missing); false when the source sub-folder is not a folder.
bool CopyFolderFiles(const XStr& sourceFolder, const XStr& targetFolder, const char16_t* subFolder);

// Writes the missing or empty default files of instance n and converts its
// older settings forms ("TundoConfig.bin" and the five per-format lists) into
// "TundoConfigV2.bin". The older files are deleted only once
// "TundoConfigV2.bin" exists. Ids outside 0..65534 are refused.
void WriteDefaultConfigFiles(int32_t n, DefaultBrowseTreeSource defaultBrowseTree);

// "Tundo UPnP", ": " and the host name when it has 1 to 14 characters, and
// " #n" for n > 0.
XStr DefaultServerName(int32_t n);
// The same with a given computer name.
XStr DefaultServerName(int32_t n, const XStr& computerName);

// Appends the 39 lines of the default control-point override list.
void DefaultControlPointOverrides(XStrList& lines);
