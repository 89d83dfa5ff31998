#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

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

// Reads the nine options from the current settings: TheHandling,
// TundoCombineArtistINV (0 means combine), TundoMultiDiscToAlbum,
// TundoAutoAlbumArtist, ArtistFromAlbumArtistINV (0 means on),
// TundoUseAlbumFolderHashINV, MainArtworkSize, BrowseArtworkSize and
// ArtworkFormat ("webp" in any case gives 21, anything else 3). A key that
// is absent or empty reads as 0.
ScanOptions ReadScanOptions();
