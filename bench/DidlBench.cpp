// The DIDL-Lite writer on a Browse answer of 50 tracks with every property
// and two resources each, under the Filter "*".
#include "server/didl/DidlText.h"
#include "server/didl/MediaObject.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Sets both how many tracks are built and the factor given to SetItemsProcessed, so the reported
// item rate counts tracks, not whole answers.
constexpr int kItemsPerAnswer = 50;

// The number n goes into the id, titles, track number, URIs, duration and FLAC size, so no two
// tracks yield the same text. For n = 1 the id is "1$12$1" and the duration 206.
PLT_MediaItem Track(int n)
{
    const std::string number = std::to_string(n);
    PLT_MediaItem item;
    item.Reset();
    item.objectClass = "object.item.audioItem.musicTrack";
    item.id = "1$12$" + number;
    item.parentID = "1$12";
    // The ampersand and quotes give the writer characters that XML reserves, and the UTF-8 bytes
    // give it non-ASCII text.
    item.title = "Caf\xC3\xA9 & Cr\xC3\xA8me (Live at the \"Blue Note\") " + number;
    item.sortTitle = "Cafe & Creme " + number;
    item.creator = "The Artist";
    item.date = "2001-05-06";
    item.AddPersonWithRole("The Artist", "");
    item.AddPersonWithRole("The Band", "AlbumArtist");
    item.AddPersonWithRole("A. Composer", "Composer");
    item.actors.Add("An Actor", "");
    item.authors.Add("A Writer", "Lyricist");
    item.publisher = "Label Records";
    item.genres = {"Jazz", "Live"};
    item.album = "Live at the Blue Note";
    item.longDescription = "Recorded live, remastered in 2020.";
    item.albumArtURI = "http://192.168.1.20:26125/aa/12.jpg?size=160";
    item.albumArtProfileID = "JPEG_TN";
    item.originalTrackNumber = static_cast<uint32_t>(n);
    item.originalDiscNumber = 1;
    item.originalDiscCount = 2;
    item.toc = "1+150+17850+35000";
    DidlResource flac;
    flac.uri = "http://192.168.1.20:26125/content/" + number + ".flac";
    flac.protocolInfo = "http-get:*:audio/x-flac:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    flac.duration = 205 + static_cast<uint32_t>(n);
    flac.size = 31457280 + static_cast<uint64_t>(n);
    flac.protection = "none";
    flac.resolution = "1x1";
    // Bytes per second, not bits: 44100 samples x 2 channels x 2 bytes = 176400.
    flac.bitrate = 176400;
    flac.bitsPerSample = 16;
    flac.sampleFrequency = 44100;
    flac.nrAudioChannels = 2;
    item.resources.push_back(flac);
    // Copied only once the FLAC fields are filled, so duration and sample details carry over and
    // just the URI, protocol info and size differ. For n = 1 the URI ends in "1.flac.forced.wav".
    DidlResource wav = flac;
    wav.uri += ".forced.wav";
    wav.protocolInfo = "http-get:*:audio/wav:DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    wav.size = 36164044;
    item.resources.push_back(wav);
    return item;
}

void BM_DidlWriteFullTracks(benchmark::State& state)
{
    // Built before the timed loop, so the figures cover writing the tracks, not filling them in.
    std::vector<PLT_MediaItem> items;
    for (int i = 0; i < kItemsPerAnswer; ++i)
        items.push_back(Track(i + 1));
    size_t bytes = 0;

    for (auto _ : state) {
        // A new string per iteration keeps the cost of growing the answer inside the measurement.
        std::string result(kDidlLiteOpen);
        for (PLT_MediaItem& item : items)
            item.ToDidlFiltered("*", result);
        result.append(kDidlLiteClose);
        bytes += result.size();
        benchmark::DoNotOptimize(result.data());
    }

    state.SetItemsProcessed(state.iterations() * kItemsPerAnswer);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DidlWriteFullTracks);

} // namespace

BENCHMARK_MAIN();
