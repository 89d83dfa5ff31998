// Search: OnSearch in-process, as the device calls it (StartingIndex 0,
// RequestedCount 50), on corpus.py libraries scanned by the scanner's own walk
// and track writer.
//
//     bench_search <corpus folder>... [benchmark flags]
//
// Each folder's manifest (<folder>.manifest.json, written by corpus.py) names
// the searched word and artist and how many tracks they match. Four searches
// per library: the title contains the word; the artist equals the artist; the
// audio-item class and the title contains the word; the album contains the
// word. Every iteration is one Search of a library object whose sort tables
// are loaded; the answer's TotalMatches is checked against the manifest.
// The scans are kept in ${TUNDO_BENCH_DATA:-/tmp}/tundo-browse-bench-v2.
#include "bench/LibraryHome.h"
#include "foundation/core/KTException.h"
#include "foundation/formats/KTJson.h"
#include "server/library/clsDBInterface.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Times clsDBInterface::OnSearch for every pair of a corpus library and an entry of kSearches.
// main separates folders from benchmark flags, then for each folder reads the manifest, prepares
// the home and database, runs one untimed search and registers the benchmarks. All libraries are
// ready before the first benchmark runs. BM_Search receives plain pointers to a library and a
// search kind, so both must outlive the run; it times the calls itself and compares the last
// answer with the manifest.
constexpr uint32_t kRequestedCount = 50;

// A scanned corpus library and what its manifest says about it.
struct CorpusLibrary {
    // Absolute and without a trailing slash, because the manifest's path is made by appending to
    // this text.
    std::string folder;
    int64_t tracks = 0;
    std::string titleWord;
    int64_t titleWordTracks = 0;
    std::string artist;
    int64_t artistTracks = 0;
    std::unique_ptr<LibraryHome> home;
    // Declared after home, from which it is made, so it is destroyed first.
    std::unique_ptr<clsDBInterface> db;
};

// One of the measured searches: its name, its criteria for a library, and
// the least TotalMatches the library's manifest allows.
struct SearchKind {
    const char* name;
    std::function<std::string(const CorpusLibrary&)> criteria;
    // A lower bound: a larger TotalMatches passes too.
    std::function<int64_t(const CorpusLibrary&)> leastMatches;
};

// The first entry also serves as main's warm-up search. The manifest has no count for album
// matches, so that search only has to find one. The class search keeps the plain title search's
// bound, so its class condition must not exclude any title match.
const SearchKind kSearches[] = {
    {"title_contains", [](const CorpusLibrary& l) { return "dc:title contains \"" + l.titleWord + "\""; },
     [](const CorpusLibrary& l) { return l.titleWordTracks; }},
    {"artist_equals", [](const CorpusLibrary& l) { return "upnp:artist = \"" + l.artist + "\""; },
     [](const CorpusLibrary& l) { return l.artistTracks; }},
    {"class_and_title_contains",
     [](const CorpusLibrary& l) {
         return "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"" + l.titleWord + "\"";
     },
     [](const CorpusLibrary& l) { return l.titleWordTracks; }},
    {"album_contains", [](const CorpusLibrary& l) { return "upnp:album contains \"" + l.titleWord + "\""; },
     [](const CorpusLibrary&) { return int64_t{1}; }},
};

// A file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The manifest's facts about a corpus folder; false when it cannot be read.
bool ReadManifest(CorpusLibrary& library)
{
    // The manifest lies beside the folder, not in it: /c/corpus-10000 has
    // /c/corpus-10000.manifest.json.
    const std::string text = ReadFile(fs::path(library.folder).string() + ".manifest.json");
    try {
        size_t position = 0;
        const KT::jsonValue manifest = KT::jsonParse(text.c_str(), position);
        // The fallback for missing keys, which lets the lookups be chained without a null check
        // after each. The test below then rejects a field that is absent or has the wrong type.
        const KT::jsonValue none;
        const KT::jsonValue* search = manifest.member("search", &none);
        const KT::jsonValue* n = manifest.member("n", &none);
        const KT::jsonValue* word = search->member("title_word", &none);
        const KT::jsonValue* wordTracks = search->member("title_word_tracks", &none);
        const KT::jsonValue* artist = search->member("artist", &none);
        const KT::jsonValue* artistTracks = search->member("artist_tracks", &none);
        if (!n->number() || !word->string() || !wordTracks->number() || !artist->string() || !artistTracks->number())
            return false;
        // Copied only once all five values have passed the test, so a rejected manifest leaves the
        // library's fields as they were.
        library.tracks = static_cast<int64_t>(*n->number());
        library.titleWord = std::string(*word->string());
        library.titleWordTracks = static_cast<int64_t>(*wordTracks->number());
        library.artist = std::string(*artist->string());
        library.artistTracks = static_cast<int64_t>(*artistTracks->number());
        return true;
    } catch (const std::runtime_error&) {
        // A runtime_error from the parse or the lookups ends the same way as a missing field: main
        // reports the folder and stops.
        return false;
    }
}

struct Answer {
    int result = 0;
    uint32_t returned = 0;
    uint32_t total = 0;
    size_t bytes = 0;
};

// The answer's text is created and freed inside this call, so both costs are part of the measured
// time; only its length is kept.
Answer Search(clsDBInterface& db, const std::string& criteria)
{
    Answer answer;
    std::string didl;
    int32_t updateId = 0;
    answer.result = db.OnSearch(didl, "*", "0", criteria, 0, kRequestedCount, answer.returned, answer.total,
                                BenchRequestContext(), updateId);
    answer.bytes = didl.size();
    return answer;
}

double Milliseconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_Search(benchmark::State& state, CorpusLibrary* library, const SearchKind* kind)
{
    const std::string criteria = kind->criteria(*library);
    clsDBInterface& db = *library->db;
    // Needed in each run, since main has prepared every library by now and the runs move from one
    // home to another.
    library->home->Use();
    std::vector<double> times;
    Answer answer;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        answer = Search(db, criteria);
        const auto took = std::chrono::steady_clock::now() - start;
        // The benchmarks are registered with UseManualTime, so this interval is what gets
        // reported; storing it in times stays outside the measurement.
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        times.push_back(Milliseconds(took));
    }
    // Checks the answer of the last iteration, outside the timing. The returned count must be the
    // total capped at the requested 50: a total of 1200 needs 50 returned, a total of 7 needs 7.
    if (answer.result != 0 || answer.total < kind->leastMatches(*library) ||
        answer.returned != std::min<uint32_t>(answer.total, kRequestedCount)) {
        state.SkipWithError(("unexpected answer to " + criteria + ": result " + std::to_string(answer.result) +
                             ", TotalMatches " + std::to_string(answer.total))
                                .c_str());
        return;
    }
    std::sort(times.begin(), times.end());
    // With an even number of times this takes the upper of the two middle ones: of four, the third
    // smallest.
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["matches"] = answer.total;
    state.counters["bytes"] = static_cast<double>(answer.bytes);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    // Must live until the benchmarks have run, because each registration holds a bare pointer to
    // its library.
    std::vector<std::unique_ptr<CorpusLibrary>> libraries;
    for (int i = 0; i < argc; ++i) {
        // Whatever does not start with a dash is a folder, so a flag's value has to be joined to
        // it with an equals sign. The program's name goes to args, as benchmark::Initialize
        // expects it first.
        if (i > 0 && argv[i][0] != '-') {
            auto library = std::make_unique<CorpusLibrary>();
            library->folder = fs::absolute(argv[i]).lexically_normal().string();
            // lexically_normal keeps a trailing slash, which would put the manifest's name inside
            // the folder and leave filename() empty below. The size test preserves a bare "/".
            while (library->folder.size() > 1 && library->folder.back() == '/')
                library->folder.pop_back();
            libraries.push_back(std::move(library));
        } else {
            args.push_back(argv[i]);
        }
    }
    if (libraries.empty()) {
        std::fprintf(stderr, "usage: %s <corpus.py folder>... [benchmark flags]\n", argv[0]);
        return 2;
    }

    for (auto& library : libraries) {
        if (!ReadManifest(*library)) {
            std::fprintf(stderr, "cannot read the manifest of %s\n", library->folder.c_str());
            return 1;
        }
        // Only the last path component is used, so two folders that share it get the same home
        // name.
        const std::string name = "search-" + fs::path(library->folder).filename().string();
        library->home = std::make_unique<LibraryHome>(name.c_str(), DefaultTreeLines());
        const XStr root(library->folder.c_str(), true);
        // Written before Make, so that the scan finds the corpus folder in the list.
        library->home->WriteLines("MediaFoldersWatch.txt", {std::u16string(root.View())});
        std::fprintf(stderr, "%s: scanning unless scanned before...\n", library->folder.c_str());
        if (!library->home->Make(nullptr, "scan of " + library->folder)) {
            std::fprintf(stderr, "the scan of %s failed\n", library->folder.c_str());
            return 1;
        }
        library->db = library->home->MakeDb();
        // The first Search loads the sort tables; it is not timed.
        const auto start = std::chrono::steady_clock::now();
        const Answer first = Search(*library->db, kSearches[0].criteria(*library));
        const double firstMs = Milliseconds(std::chrono::steady_clock::now() - start);
        // Read after the first search, which is what loads the titles.
        const TrackTitles& titles = *library->db->SearchTitles;
        // Estimates memory from the capacity of the UTF-16 text, four bytes per title and the
        // capacity of the row ids. With no spare capacity, 10,000 titles of 20 units take 400,000
        // + 40,000 + 40,000 bytes, printed as 0.5 MB.
        const double titleBytes = static_cast<double>(titles.Titles.GetCapacity()) * sizeof(char16_t) +
                                  static_cast<double>(titles.Titles.GetCount()) * sizeof(uint32_t) +
                                  static_cast<double>(titles.RowIds.capacity()) * sizeof(int32_t);
        std::fprintf(stderr, "%s: first search (sort tables and titles loaded) %.1f ms, %u matches; %zu titles kept "
                     "in %.1f MB\n", library->folder.c_str(), firstMs, first.total, titles.RowIds.size(),
                     titleBytes / 1e6);
        for (const SearchKind& kind : kSearches) {
            // The track count tells the libraries apart in the results, as in
            // BM_Search/10000/title_contains.
            const std::string benchmarkName = "BM_Search/" + std::to_string(library->tracks) + "/" + kind.name;
            // kind refers to the element of kSearches itself, so its address stays valid after
            // this loop.
            benchmark::RegisterBenchmark(benchmarkName.c_str(), BM_Search, library.get(), &kind)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }

    // Initialize takes the count by pointer and lowers it as it removes the flags it recognizes.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
