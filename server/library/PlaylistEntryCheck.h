#pragma once

#include "foundation/core/XStr.h"

class XStrList;

// The one test of what a playlist entry outside the library may be, applied
// both when a playlist item is made and when its stream is looked up, so no
// playlist can make the server read anything but an audio file.
//
// Accepted: an "http://" or "https://" address (the player fetches it
// itself), or a local path whose name ends with one of decoderExtensions (A
// to Z case ignored) and which is a regular file or is not there at all;
// through a symlink, the file it finally leads to must be a regular file
// whose name ends with one of them too. Refused: every other scheme
// ("file://", "rtsp://"), folders, devices, FIFOs, sockets, symlinks that
// lead nowhere and every other extension. reason (optional) receives why an
// entry was refused.
bool IsAcceptedPlaylistEntry(const XStrList& decoderExtensions, const XStr& entry, XStr* reason = nullptr);
