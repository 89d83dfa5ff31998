#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

// Folder kinds: the shell folder numbers that have a place on Linux, and the
// kinds of the program's own.
inline constexpr int CSIDL_PERSONAL = 0x05; // the user's documents (xdg-user-dir DOCUMENTS)
inline constexpr int CSIDL_MYMUSIC = 0x0D;  // the user's music (xdg-user-dir MUSIC)
inline constexpr int CSIDL_APPDATA = 0x1A;  // per-user application data: ${XDG_DATA_HOME:-$HOME/.local/share}
inline constexpr int kFolderProgramFiles = 0x5000;
inline constexpr int kFolderWindows = 0x5001;
inline constexpr int kFolderSystem = 0x5002;
inline constexpr int kFolderTemp = 0x5003; // $TMPDIR or /tmp
inline constexpr int kFolderProgramFiles64 = 0x5004;

// The folder of a shell folder number, without a trailing '/'; empty when it
// cannot be found (or has no place on Linux).
XStr GetSpecialFolderPath(int number);
// The folder of a kind with a trailing '/'; empty when it cannot be found,
// never a made-up path. The Program Files, Windows and System kinds have no
// place on Linux and are never found.
XStr GetSystemFolderPath(int kind);
