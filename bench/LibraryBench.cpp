// The server child's library object on a library of 50,000 tracks: loading the
// sort tables when the scanner raised the generation, and registering
// containers as a large browse tree does.
#include "bench/BenchHome.h"
#include "server/common/DataFolder.h"
#include "server/common/SettingsStore.h"
#include "server/library/clsDBInterface.h"
#include "tests/server/library/LibraryFixture.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;

namespace {

// The counts of the benchmark corpus (corpus.py -n 50000 --seed 1, from its
// plan): albums, album artists, track artists (with "feat." pairs), genres,
// composers and the tracks that name a composer, and the tagless files.
constexpr int kTracks = 50000;
constexpr int kAlbums = 3666;
constexpr int kAlbumArtists = 1352;
constexpr int kTrackArtists = 3757;
constexpr int kGenres = 26;
constexpr int kComposers = 1650;
constexpr int kComposerTracks = 14428;
constexpr int kTagless = 250;

std::u16string Name(const char16_t* prefix, int n)
{
    return std::u16string(prefix) + u" " + std::u16string(XStr::FromInt64(n).View());
}

// A private home with one instance whose media database holds the corpus's
// counts, written once per process.
class Corpus {
public:
    Corpus()
    {
        std::string templ = (fs::temp_directory_path() / "tundo-library-bench-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            std::abort();
        root_ = templ;
        UseBenchHome(root_);
        const fs::path instance = root_ / "data" / "Tonewright" / "Ferndex-r8";
        LibraryFixture library(instance);
        library.Begin();
        uint32_t seed = 50000;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<int>((seed >> 8) % n);
        };
        const int albumTracks = kTracks - kTagless;
        for (int t = 0; t < kTracks; ++t) {
            if (t >= albumTracks) {
                FixtureTrack tagless(u"/music/Unsorted/track_" + std::u16string(XStr::FromInt64(t).View()) + u".flac");
                for (const char16_t* field : {u"artist", u"album artist", u"album", u"genre"})
                    tagless.Set(field, {u"(Unknown " + std::u16string(field) + u")"});
                library.AddTrack(tagless);
                continue;
            }
            const int album = t * kAlbums / albumTracks;
            const int albumArtist = album % kAlbumArtists;
            // Most tracks carry their album artist; the rest of the track
            // artists appear on compilations and as guests.
            const int artist = t % 5 == 0 ? kAlbumArtists + next(kTrackArtists - kAlbumArtists) : albumArtist;
            FixtureTrack track(u"/music/" + Name(u"Artist", albumArtist) + u"/" + Name(u"Album", album) + u"/" +
                               Name(u"Track", t) + u".flac");
            track.Set(u"artist", {Name(u"Artist", artist)})
                .Set(u"album artist", {Name(u"Artist", albumArtist)})
                .Set(u"album", {Name(u"Album", album)})
                .Set(u"genre", {Name(u"Genre", album % kGenres)})
                .Typed(u"title", Name(u"Title", t))
                .Typed(u"year", std::u16string(XStr::FromInt64(1958 + album % 68).View()))
                .Typed(u"track", std::u16string(XStr::FromInt64(1 + t % 14).View()));
            if (t % 100 < kComposerTracks * 100 / kTracks)
                track.Set(u"composer", {Name(u"Composer", next(kComposers))});
            library.AddTrack(track);
        }
        library.FinishScan();
        library.Commit();
    }
    ~Corpus() { fs::remove_all(root_); }

private:
    fs::path root_;
};

const Corpus& TheCorpus()
{
    static const Corpus corpus;
    return corpus;
}

// One reload of every value and link table, as the first browse after a scan
// does: the generation read and all tables copied in one read transaction.
void LoadSortTablesOf50000Tracks(benchmark::State& state)
{
    TheCorpus();
    clsDBInterface db;
    std::lock_guard lock(BrowseMutex);
    size_t copies = 0;
    size_t heap = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.SortTables = ::SortTables();
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        state.ResumeTiming();

        if (!db.OpenMainDB(true) || db.SortTables.LinkTables.empty())
            state.SkipWithError("the sort tables were not loaded");

        state.PauseTiming();
        copies = db.SortTables.MemoryBytes();
        heap = mallinfo2().uordblks - before;
        state.ResumeTiming();
    }
    size_t links = 0;
    for (const auto& table : db.SortTables.LinkTables)
        links += table->Records.size();
    state.counters["copies_MB"] = static_cast<double>(copies) / 1e6;
    state.counters["heap_MB"] = static_cast<double>(heap) / 1e6;
    state.counters["link_rows"] = static_cast<double>(links);
}
BENCHMARK(LoadSortTablesOf50000Tracks)->Unit(benchmark::kMillisecond)->Iterations(5);

// Registrations of distinct containers: the values of large menus under a
// few hundred parents, as a browse tree of a big library registers them.
void RegisterContainers(benchmark::State& state)
{
    TheCorpus();
    const int count = static_cast<int>(state.range(0));
    std::vector<std::u16string> names;
    names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        names.push_back(Name(u"Album", i));
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<clsDBInterface>();
        state.ResumeTiming();

        for (int i = 0; i < count; ++i)
            benchmark::DoNotOptimize(db->ContainerAddToCache({
                .parent = db->RootContainer + i % 300, .name = names[i].c_str(), .path = u"0\\Album Artist / Album\\",
                .sql = u"album = ?"}));

        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(RegisterContainers)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
