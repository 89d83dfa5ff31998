#pragma once

#include "foundation/core/XStr.h"

class XFile;

// Creates "MediaFoldersWatch.txt" at path when nothing exists there: the mark
// FF FE and, on a home or small-office server product, the server's music
// share. An existing file, even an empty one, is left alone.
void CreateMediaFoldersFile(const XStr& path);
// Appends the default music folder line, if any, to an open file.
void WriteDefaultMediaFolders(XFile& file);
// The first of the music folder names ("Music", "Musique", "Musik", "música",
// "musica", "muzyka") that exists as a folder below shareRoot (which ends with
// '/'), else shareRoot + "Music"; with a trailing '/'.
XStr ChooseShareMusicFolder(const XStr& shareRoot);

// The server products of Windows are never present on Linux: these look for
// their program files below the Program Files folder, which has no place here.
bool IsWindowsHomeServer();
bool IsWindowsServerEssentials();
// The media-streaming folder of a server essentials system, read from the
// machine registry; empty when the entry is missing or not a text.
XStr GetMediaStreamingFolder();
