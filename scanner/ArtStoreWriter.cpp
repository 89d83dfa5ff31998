#include "scanner/ArtStoreWriter.h"

#include "scanner/LibraryContext.h"

ArtKeys AddArtwork(LibraryContext&, XBuffer&)
{
    return {};
}

ArtKeys AddFolderArtwork(LibraryContext&, const XStr&)
{
    return {};
}

void StorePendingAlbumArt(LibraryContext&) {}

void UpdateUpStreamArt(LibraryContext&, XTagList&, uint64_t) {}

void ForgetScanArt(LibraryContext&) {}
