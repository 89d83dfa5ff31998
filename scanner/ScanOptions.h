#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

class XStrList;

// The settings a scan works with, read once at its start.
struct ScanOptions {
    int32_t TheHandling = 0;            // 0, 1 or 2: how a leading "The " is stored and sorted
    bool CombineArtist = false;         // split "A feat. B" credits into several values
    int32_t MultiDiscToAlbum = 0;       // 0 discs as one album, 1 one album per disc, 3 album names untouched
    bool AutoAlbumArtist = false;       // fill a missing album artist from the artist or "Various Artists"
    bool ArtistFromAlbumArtist = false; // fill a missing artist from the album artist
    int32_t UseAlbumFolderHashINV = 0;  // 0, 1 or 2: whether albums are told apart by folder
    int32_t MainArtworkSize = 0;        // longer side of stored main art in pixels
    int32_t BrowseArtworkSize = 0;      // longer side of browse art in pixels
    int32_t ArtworkFormat = 3;          // image type of stored art: 3 JPEG, 21 WebP
};

// Reads the nine options from the current settings: "TheHandling",
// "TundoCombineArtistINV" (0 means combine), "TundoMultiDiscToAlbum",
// "TundoAutoAlbumArtist", "ArtistFromAlbumArtistINV" (0 means on),
// "TundoUseAlbumFolderHashINV", "MainArtworkSize", "BrowseArtworkSize" and
// "ArtworkFormat" ("webp" in any case gives 21, anything else 3). A key that
// is absent or empty reads as 0.
ScanOptions ReadScanOptions();

// The 25 disc-name suffixes: each of ", %", " - %", " %", " (%)", " [%]" with
// its "%" replaced by each of "Disc %", "Disc%", "CD %", "CD%", "Vol. %", in
// that order (the first ", Disc %", the last " [Vol. %]"). In a pattern "%"
// stands for a disc number.
XStrList DiscSuffixPatterns();
// Matches pattern against the end of text, both read backwards: a "%" needs a
// digit at the current end and takes the whole run of digits and "/" before
// it ("2" and "1/2"); letters compare without ASCII case, other characters
// exactly. True when the pattern is used up; cutLength is then the length of
// the text before the match without its trailing spaces, and number the run
// that "%" took.
bool MatchSuffixPattern(const XStr& text, const XStr& pattern, int& cutLength, XStr& number);
// The same, true only when the whole text is used up with the pattern.
bool MatchWholePattern(const XStr& text, const XStr& pattern, XStr& number);
