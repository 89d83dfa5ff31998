#pragma once

#include "foundation/core/XStr.h"

struct ControlPointProfile;

// The DIDL item writer (BuildDidlItem, declared with the other builders in
// NodeBuilders.h) and the rules it shares: which formats an item offers and
// the stream URLs that name them.
//
// A stream URL is the content base URL for one server address, then
// "/c<channels>/b<bits>/f<rate>/", the item's object id and a format suffix:
// the source's own extension (the file as stored), ".forced.wav",
// ".forced.l16", ".forced.l24", ".forced.mp3", ".forced.wavdop" (DSD over PCM
// in WAV), ".m3u" (a station as a playlist) or ".txt" (a text line). The
// file handler and the transcoding stream take every decision from it.

// The format a control point's profile forces for an extension.
struct ForcedStreamFormat {
    bool single = false; // only the stored file
    bool wave = false;
    bool lpcm = false;
    bool mp3 = false;
    bool dop = false;
};

// The profile's "Stream-" value for extension (dot included): "single",
// "wave", "lpcm", "mp3" or "dop", compared whole without ASCII case; any other
// value forces nothing.
ForcedStreamFormat GetForcedStreamFormat(const XStr& extension, const ControlPointProfile& profile);
