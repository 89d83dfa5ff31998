#pragma once

#include "foundation/core/XStr.h"

#include <atomic>
#include <cstdint>

// The paths of the data folder and the instance folders of every program.
//
// The data folder is ${XDG_DATA_HOME:-$HOME/.local/share}/Tonewright/
// Ferndex-r8; instance 0 keeps its files there, instance n in the sub-folder
// named n. When the user's data folder cannot be named, every path here is
// empty, so opens and writes in it fail instead of landing somewhere else.
// None of the path routines creates a folder.

// The current instance number of the process: 0 in the supervisor, the
// instance of a server child, of the page being served, or of a scanner.
extern std::atomic<int32_t> CurrentCollection;

// The application-data root (the user's data folder, then "Tonewright"),
// computed anew; empty when it cannot be named.
XStr GetAppDataRoot();
// Keeps the root computed at program start; GetTonewrightAppDataFolder
// returns a copy of it.
void SetTonewrightAppDataFolder(const XStr& root);
XStr GetTonewrightAppDataFolder();
// The data folder: the application-data root, then "Ferndex-r8".
XStr GetDataFolder();
// The folder of instance n: the data folder for 0, its sub-folder n otherwise.
XStr GetCollectionFolder(int32_t n);
// A file of the current instance's folder.
XStr GetCollectionFilePath(const char16_t* name);
