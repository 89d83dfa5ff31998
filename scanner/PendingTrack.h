#pragma once

#include "foundation/core/XStr.h"
#include "foundation/formats/XTagList.h"

#include <cstdint>

// One new or changed audio file as the walk queues it for the track writer:
// where it lies, its mapped tags (embedded pictures and every other item
// whose name begins with "_" already removed), its art keys and the times
// that tell at the next scan whether it changed.
struct PendingTrack {
    // PathHash of the root folder's text as "MediaFoldersWatch.txt" lists it.
    int64_t RootFolderID = 0;
    // The path as the library shows it: the root's text joined with the
    // folders below it and the file name; PathHash(FileName) is the track id.
    XStr FileName;
    XTagList tags;
    uint64_t MainArtSizeCRC = 0;        // 0: no art
    uint64_t QuickBrowseArtSizeCRC = 0; // 0: no art
    int64_t FileCreateTime = 0;         // file times: 100 ns units since 1601-01-01 UTC
    int64_t FileWriteTime = 0;
    // "{self}" when the art came from the file's own tags, the name (without
    // folder) of the folder picture used, or empty.
    XStr ArtFileName;
    int64_t ArtFileWriteTime = 0; // of that folder picture; 0 otherwise
};
