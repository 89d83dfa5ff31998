// A helper program of the browse tests and benchmark: the scanner's own code
// at work on instance 0 of the data folder its environment names.
//
//     browse_test_scanner write TRACKS-FILE
//         writes the tracks of a tracks file (ScannerWrites.h) with the track
//         writer, in batches of 1000, and ends as a changing scan ends;
//     browse_test_scanner scan
//         scans every root of "MediaFoldersWatch.txt" as the scanner's first
//         scan does, its tags read by the real Ferndex-ReadTags beside it,
//         with FLAC, MP3, Ogg Vorbis, M4A and WAV taken for audio;
//     browse_test_scanner hold-write
//         opens the media database as the scanner does and, in one write
//         transaction, gives every track a long new title, far enough that
//         its journal and changed pages are in the files (as in a large
//         flush), then prints "in transaction" on its standard output and
//         waits, for ever, to be killed in the middle of it.
//
// Exit code 0 on success. The scanner's report lines go to "scanner.log" in
// the instance folder, not into the caller's output (hold-write's line
// excepted).
#include "ScannerWrites.h"

#include "foundation/core/XStrList.h"
#include "foundation/formats/XTagList.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/FolderWalker.h"
#include "scanner/FolderWatcher.h"
#include "scanner/LibraryContext.h"
#include "scanner/MainLoop.h"
#include "scanner/PendingTrack.h"
#include "scanner/ScanDriver.h"
#include "scanner/TrackWriter.h"
#include "server/common/DataFolder.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

int WriteTracks(const char* file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<browsetest::ScannedTrack> tracks = browsetest::ParseTracksFile(text.str());

    LibraryContext context;
    if (!OpenMainDatabase(context)) {
        std::cerr << "the media database does not open\n";
        return 1;
    }
    CheckDatabaseSchema(context);
    if (context.schemaCheckPending) {
        std::cerr << "the schema was not made\n";
        return 1;
    }
    constexpr size_t kBatch = 1000;
    for (const browsetest::ScannedTrack& scanned : tracks) {
        auto track = std::make_unique<PendingTrack>();
        track->FileName = XStr(std::u16string_view(scanned.path));
        track->FileCreateTime = scanned.fileCreateTime;
        track->FileWriteTime = scanned.fileCreateTime;
        track->MainArtSizeCRC = track->QuickBrowseArtSizeCRC = scanned.artKey;
        for (const auto& [name, value] : scanned.tags)
            track->tags.Add(XStr(std::u16string_view(name)), XStr(std::u16string_view(value)));
        context.pendingTracks.push_back(std::move(track));
        if (context.pendingTracks.size() >= kBatch && !FlushPendingQueues(context)) {
            std::cerr << "a batch was not written\n";
            return 1;
        }
    }
    if (!FlushPendingQueues(context) || !CountAlbumTracks(context)) {
        std::cerr << "the last batch or the album counts were not written\n";
        return 1;
    }
    std::cerr << tracks.size() << " tracks written\n";
    return 0;
}

int Scan()
{
    ScannerServices services;
    services.listDecoderExtensions = [](XStrList& extensions) {
        for (const char16_t* extension : {u".flac", u".mp3", u".ogg", u".m4a", u".wav"})
            extensions.Add(extension);
    };
    services.listingRetryPauseMs = 10;
    LibraryContext context(std::move(services));
    // The tag readers run at the lowest priority, as the scanner's do: on a
    // loaded machine one may need more than the scanner's minute for a file,
    // and a file given up would be missing from the library the tests read.
    // The limit itself is the tag-reader client's tests' concern.
    context.tagReader.timeoutMs = 10 * 60 * 1000;
    StartFolderWatchers(context, false);
    QueueFullRescan(context);
    ScanLibrary(context);
    return 0;
}

int HoldWrite()
{
    LibraryContext context;
    if (!OpenMainDatabase(context)) {
        std::cerr << "the media database does not open\n";
        return 1;
    }
    // A page cache of a few pages: the changed pages go into the file long
    // before the transaction would end, as those of a flush of thousands of
    // tracks do.
    for (const char16_t* sql : {u"PRAGMA cache_size = 4;", u"BEGIN;",
                                u"UPDATE QuarnTable SET title = 'Rewritten ' || hex(randomblob(1500));"}) {
        XStr error;
        if (!ExecSQL(context.db, XStr(sql), error)) {
            std::cerr << "the write did not begin: " << error.ToUtf8() << "\n";
            return 1;
        }
    }
    std::cout << "in transaction" << std::endl;
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (!((mode == "write" && argc == 3) || ((mode == "scan" || mode == "hold-write") && argc == 2))) {
        std::cerr << "usage: browse_test_scanner write TRACKS-FILE | scan | hold-write\n";
        return 2;
    }
    CurrentCollection = 0;
    const std::string log = GetCollectionFilePath(u"scanner.log").ToUtf8();
    if ((mode != "hold-write" && !std::freopen(log.c_str(), "a", stdout)) || !std::freopen(log.c_str(), "a", stderr))
        return 1;
    if (mode == "hold-write")
        return HoldWrite();
    return mode == "write" ? WriteTracks(argv[2]) : Scan();
}
