// Browsing a large library: the pages of a 50,000-track "[All Titles]" (the
// output stage alone, and whole requests that reuse the listing), the first
// page that lists it again, and a walk through every menu of a 10,000-track
// library.
//
// The 50,000-track library is written once by the scanner's track writer from
// seeded tags in several scripts (the vocabulary of the benchmark corpus);
// the walk's library is a scan of a corpus.py library of 10,000 tracks
// (TUNDO_BENCH_WALK_LIBRARY names its folder). Both are kept between runs in
// ${TUNDO_BENCH_DATA:-/tmp}/tundo-browse-bench-v2.
#include "bench/LibraryHome.h"
#include "server/browse/BrowseWorker.h"
#include "server/browse/ChildrenDispatch.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/TrackLists.h"
#include "server/didl/DidlText.h"
#include "server/didl/ServerAddresses.h"
#include "server/library/clsDBInterface.h"
#include "tests/server/browse/ScannerWrites.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;
using browsetest::ScannedTrack;

namespace {

constexpr uint32_t kPage = 50;

// ---------------------------------------------------------------- names

constexpr const char16_t* kWords[] = {
    u"Midnight", u"River",   u"Shadow",  u"Glass",   u"Summer",  u"Echo",      u"Paper",    u"Silver",  u"Northern",
    u"Velvet",   u"Engine",  u"Harbor",  u"Lantern", u"Falling", u"Golden",    u"Static",   u"Winter",  u"Orchard",
    u"Signal",   u"Ocean",   u"Hollow",  u"Crimson", u"Little",  u"Electric",  u"Wild",     u"Quiet",   u"Broken",
    u"Distant",  u"Morning", u"Fever",   u"Garden",  u"Machine", u"Stone",     u"Feather",  u"Neon",    u"Rain",
    u"Desert",   u"Mirror",  u"Thunder", u"Candle",  u"Satellite", u"Violet",  u"Copper",   u"Island",  u"Circle",
    u"Horizon",  u"Paradise", u"Tiger",  u"Ghost",   u"Honey",   u"Train",     u"City",     u"Heart",   u"Light",
    u"Dream",    u"Fire",    u"Night",   u"Love",    u"Road",    u"Song",      u"Blue",     u"Dance",   u"Moon"};
constexpr const char16_t* kLatinSyllables[] = {u"ka", u"lo", u"mi", u"ra", u"ven", u"dor", u"sel", u"tha", u"ri",
                                               u"mon", u"bel", u"cor", u"dan", u"el", u"fa", u"gar", u"hul", u"ix",
                                               u"jo", u"ker", u"lun", u"mar", u"nor", u"ost", u"pel", u"quin"};
constexpr const char16_t* kAccented[] = {u"\u00E1", u"\u00F6", u"\u00E9", u"\u00FC", u"\u00F1", u"\u00E7", u"\u0161",
                                         u"\u0142"};
struct Script {
    std::vector<const char16_t*> syllables;
    const char16_t* separator;
};
const Script kScripts[] = {
    {{u"\u043A\u0430", u"\u043B\u043E", u"\u043C\u0438", u"\u0440\u0430", u"\u0432\u0435\u043D", u"\u0434\u043E\u0440",
      u"\u0441\u0435\u043B", u"\u0436\u0443"},
     u" "},
    {{u"\u03BA\u03B1", u"\u03BB\u03BF", u"\u03BC\u03B9", u"\u03C1\u03B1", u"\u03B8\u03B5", u"\u03C8\u03C5"}, u" "},
    {{u"\u30AB", u"\u30ED", u"\u30DF", u"\u30E9", u"\u30B5", u"\u30C8", u"\u30CA", u"\u30FC", u"\u30F3"}, u"\u30FB"},
    {{u"\u5C71", u"\u5DDD", u"\u6708", u"\u98A8", u"\u82B1", u"\u96EA", u"\u591C", u"\u5149"}, u""},
    {{u"\uD558", u"\uB298", u"\uBCC4", u"\uBC14", u"\uB2E4", u"\uC0AC", u"\uB791"}, u" "},
};
constexpr const char16_t* kGenres[] = {u"Rock",    u"Pop",    u"Jazz",  u"Classical", u"Electronic", u"Hip-Hop",
                                       u"Folk",    u"Blues",  u"Metal", u"Country",   u"Soul",       u"Reggae",
                                       u"Ambient", u"Soundtrack", u"Punk", u"Indie",  u"R&B",        u"Latin",
                                       u"World",   u"Funk",   u"House", u"Techno",    u"Chanson",    u"J-Pop",
                                       u"K-Pop",   u"Bossa Nova"};

// A seeded generator of the corpus's kinds of names.
class Namer {
public:
    explicit Namer(uint32_t seed) : state_(seed) {}

    uint32_t Next(uint32_t n)
    {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<uint32_t>((static_cast<uint64_t>(state_ >> 8) * n) >> 24);
    }
    bool Chance(uint32_t percent) { return Next(100) < percent; }

    std::u16string Word() { return kWords[Next(std::size(kWords))]; }
    std::u16string Latin(bool accent)
    {
        std::u16string word;
        for (uint32_t i = 0, n = 1 + Next(3); i < n; ++i)
            word += kLatinSyllables[Next(std::size(kLatinSyllables))];
        word[0] = static_cast<char16_t>(word[0] - u'a' + u'A');
        if (accent)
            word += kAccented[Next(std::size(kAccented))];
        return word;
    }
    std::u16string ScriptWords(uint32_t count)
    {
        const Script& script = kScripts[Next(std::size(kScripts))];
        std::u16string text;
        for (uint32_t w = 0; w < count; ++w) {
            if (w > 0)
                text += script.separator;
            for (uint32_t i = 0, n = 1 + Next(3); i < n; ++i)
                text += script.syllables[Next(static_cast<uint32_t>(script.syllables.size()))];
        }
        return text;
    }
    std::u16string Person()
    {
        if (Chance(7))
            return ScriptWords(2);
        const bool accent = Chance(8);
        return Latin(accent) + u" " + Latin(false);
    }
    std::u16string Artist()
    {
        const uint32_t u = Next(100);
        if (u < 45)
            return Person();
        if (u < 60)
            return u"The " + Word() + u" " + Word() + u"s";
        if (u < 85)
            return Word() + u" " + Word();
        return ScriptWords(1 + Next(2));
    }
    std::u16string Phrase()
    {
        if (Chance(8))
            return ScriptWords(1 + Next(3));
        std::u16string text = Word();
        for (uint32_t i = 0, n = Next(4); i < n; ++i)
            text += u" " + Word();
        return text;
    }

private:
    uint32_t state_;
};

std::u16string Number(int64_t n)
{
    return std::u16string(XStr::FromInt64(n).View());
}

// The tracks of a library of `count` tracks in albums of 8 to 16 (some on two
// discs, some compilations), in the formats of the corpus, as the walk would
// queue them after tag mapping.
std::vector<ScannedTrack> CorpusTracks(int count, uint32_t seed)
{
    std::vector<ScannedTrack> tracks;
    Namer names(seed);
    std::vector<std::u16string> artists;
    for (int i = 0; i < count / 12; ++i)
        artists.push_back(names.Artist());
    const auto anyArtist = [&] { return artists[names.Next(static_cast<uint32_t>(artists.size()))]; };
    int64_t made = 1700000000;
    for (int album = 0; static_cast<int>(tracks.size()) < count; ++album) {
        const bool compilation = names.Chance(6);
        const std::u16string albumArtist = compilation ? u"Various Artists" : anyArtist();
        const std::u16string title = names.Phrase();
        const std::u16string year = Number(1958 + names.Next(68));
        const std::u16string genre = kGenres[names.Next(std::size(kGenres))];
        const bool twoDiscs = names.Chance(7);
        const std::u16string composer = names.Chance(25) ? names.Person() : u"";
        const uint32_t format = names.Next(100);
        const int inAlbum = std::min<int>(8 + static_cast<int>(names.Next(9)), count - static_cast<int>(tracks.size()));
        const uint64_t art = (static_cast<uint64_t>(600000 + album) << 32) | names.Next(1u << 24);
        const bool hiRes = names.Chance(10);
        for (int t = 0; t < inAlbum; ++t) {
            const std::u16string song = names.Phrase();
            const std::u16string extension = format < 78 ? u".flac" : format < 92 ? u".mp3" : u".m4a";
            ScannedTrack& track = tracks.emplace_back();
            track.path = u"/music/" + albumArtist + u"/" + year + u" - " + title + u"/" + Number(t + 1) + u" - " + song +
                         extension;
            track.fileCreateTime = ++made;
            track.artKey = art;
            const int perDisc = twoDiscs ? (inAlbum + 1) / 2 : inAlbum;
            track.tags = {{u"artist", compilation ? anyArtist() : albumArtist},
                          {u"album artist", albumArtist},
                          {u"album", title},
                          {u"genre", genre},
                          {u"title", song},
                          {u"year", year},
                          {u"track", Number(t % perDisc + 1) + u"/" + Number(perDisc)},
                          {u"disc", twoDiscs ? Number(t / perDisc + 1) + u"/2" : u"1/1"},
                          {u"compilation", compilation ? u"1" : u"0"},
                          {u"lengthms", Number(120000 + names.Next(240000))},
                          {u"channels", u"2"}};
            if (!composer.empty())
                track.tags.emplace_back(u"composer", composer);
            if (extension == u".flac") {
                track.tags.emplace_back(u"frequency", hiRes ? u"96000" : u"44100");
                track.tags.emplace_back(u"bits", hiRes ? u"24" : u"16");
                track.tags.emplace_back(u"size", Number(20000000 + names.Next(30000000)));
            } else {
                track.tags.emplace_back(u"frequency", u"44100");
                track.tags.emplace_back(u"bits", u"16");
                track.tags.emplace_back(u"bitrate", u"256000");
                track.tags.emplace_back(u"size", Number(5000000 + names.Next(5000000)));
            }
        }
    }
    return tracks;
}

// The default tree without the lines that lead outside the library or back
// to its top: "root", dynamic browsing, Stream As, radio, playlists, capture.
std::vector<std::u16string> WalkTree()
{
    std::vector<std::u16string> tree;
    for (const std::u16string& line : DefaultTreeLines()) {
        bool keep = true;
        for (const char16_t* word : {u"root", u"Dynamic Browsing", u"Stream As", u"TuneIn Internet Radio",
                                     u"Playlists", u"PC Sound Capture"}) {
            if (line.find(word) != std::u16string::npos)
                keep = false;
        }
        if (keep)
            tree.push_back(line);
    }
    return tree;
}

// The 50,000-track library; null when it could not be written.
const LibraryHome* LargeHome()
{
    static const LibraryHome* home = [] {
        static LibraryHome made("large", DefaultTreeLines());
        const std::vector<ScannedTrack> tracks = CorpusTracks(50000, 50000);
        return made.Make(&tracks, "corpus tracks 50000 seed 50000") ? &made : nullptr;
    }();
    return home;
}

// The scan of the corpus.py library TUNDO_BENCH_WALK_LIBRARY names; null
// without one.
const LibraryHome* WalkHome()
{
    static const LibraryHome* home = []() -> const LibraryHome* {
        const char* library = std::getenv("TUNDO_BENCH_WALK_LIBRARY");
        if (!library || !*library)
            return nullptr;
        static LibraryHome made("walk", WalkTree());
        made.WriteLines("MediaFoldersWatch.txt", {std::u16string(XStr(library, true).View())});
        return made.Make(nullptr, std::string("scan of ") + library) ? &made : nullptr;
    }();
    return home;
}

// A folder of the media folders that holds kFolderLevelEntries album
// folders (each with a "folder.jpg" and one audio file) and as many audio
// files that are no library tracks, in an empty library; null when it could
// not be made.
constexpr int kFolderLevelEntries = 2000;
const LibraryHome* FolderLevelHome()
{
    static const LibraryHome* home = []() -> const LibraryHome* {
        static LibraryHome made("folder-level", DefaultTreeLines());
        const fs::path big = LibraryHome::BenchData() / "folder-level-tree" / "big";
        const std::string madeFrom = "empty library; folder of " + std::to_string(kFolderLevelEntries) + " and " +
                                     std::to_string(kFolderLevelEntries) + " entries";
        if (!fs::exists(big / "zz.done")) {
            std::error_code error;
            fs::remove_all(big, error);
            for (int i = 0; i < kFolderLevelEntries; ++i) {
                const fs::path album = big / ("Album " + std::to_string(10000 + i));
                fs::create_directories(album);
                std::ofstream(album / "folder.jpg") << "jpeg";
                std::ofstream(album / "01.flac") << "fLaC";
                std::ofstream(big / ("track " + std::to_string(10000 + i) + ".flac")) << "fLaC";
            }
            std::ofstream(big / "zz.done") << "made\n";
        }
        made.WriteLines("MediaFoldersWatch.txt", {big.parent_path().u16string()});
        const std::vector<ScannedTrack> none;
        return made.Make(&none, madeFrom) ? &made : nullptr;
    }();
    return home;
}

struct Answer {
    int result = 0;
    std::string didl;
    uint32_t returned = 0;
    uint32_t total = 0;
};

Answer Browse(clsDBInterface& db, const std::string& id, uint32_t start, uint32_t count)
{
    Answer answer;
    answer.didl = kDidlLiteOpen;
    int32_t updateId = 0;
    answer.result = db.OnBrowseDirectChildren(answer.didl, "*", id, start, count, answer.returned, answer.total,
                                              BenchRequestContext(), false, XStr(), updateId);
    return answer;
}

// The listing the worker kept for container id; null when none.
const BrowseResult* Kept(clsDBInterface& db, const std::string& id)
{
    std::lock_guard lock(BrowseMutex);
    XStr text;
    text.SetFromUtf8(id);
    const int32_t index = db.ResolveShortContainerId(text);
    const DidlResultList* list = db.DidlCache.CurrentList;
    if (!list)
        return nullptr;
    for (auto it = list->Records.rbegin(); it != list->Records.rend(); ++it) {
        if ((*it)->ContainerIndex == index)
            return it->get();
    }
    return nullptr;
}

// The object id of the child of a kept listing named name.
std::string Child(clsDBInterface& db, const std::string& id, std::u16string_view name)
{
    (void)Browse(db, id, 0, 0);
    const BrowseResult* listing = Kept(db, id);
    std::lock_guard lock(BrowseMutex);
    for (int32_t index : listing ? listing->Containers : std::vector<int32_t>()) {
        if (db.GetContainer(index).Name.View() == name)
            return db.GetShortContainerId(index).ToUtf8();
    }
    return "";
}

// The browse worker's writer for the items of one window.
class ItemWriter final : public BrowseWindowWriter {
public:
    ItemWriter(clsDBInterface& db, DidlBuffer& out, const std::vector<std::string>& addresses,
               const ControlPointProfile& profile, const BrowseRequestContext& context)
        : db_(db), out_(out), addresses_(addresses), profile_(profile), context_(context),
          settings_(ReadItemFormatSettings())
    {
    }
    bool WriteContainer(int32_t) override { return true; }
    // A listed track is read back from its row, as the browse worker does.
    bool WriteItem(const BrowseResult& record, const ChildRef& child) override
    {
        const std::shared_ptr<ChildEntry> entry = entries_.Read(record, child).entry;
        return entry && BuildDidlItem(db_, *entry, out_, addresses_, "*", context_.artBaseUrl, settings_,
                                      context_.contentBaseUrl, profile_);
    }

private:
    clsDBInterface& db_;
    DidlBuffer& out_;
    const std::vector<std::string>& addresses_;
    const ControlPointProfile& profile_;
    const BrowseRequestContext& context_;
    ItemFormatSettings settings_;
    ListedTrackReader entries_{db_};
};

// One library object that lists "[All Titles]" of the large library.
struct ListedTitles {
    ListedTitles()
    {
        if (!LargeHome())
            return;
        db = LargeHome()->MakeDb();
        id = Child(*db, Child(*db, "0", u"Title"), u"[All Titles]");
    }
    // The kept listing, listed again when the cache no longer holds it.
    const BrowseResult* Listing()
    {
        if (!db)
            return nullptr;
        if (const BrowseResult* listing = Kept(*db, id))
            return listing;
        (void)Browse(*db, id, 0, kPage);
        return Kept(*db, id);
    }
    std::unique_ptr<clsDBInterface> db;
    std::string id;
};

ListedTitles& Titles()
{
    static ListedTitles titles;
    return titles;
}

// While it lives, the sort tables hold no track of the library object: every
// track's values are read from the media database, as they are for the
// tracks a scan under way has committed since the tables were read (here
// the whole library, as when a tagger has rewritten every file). The caller
// holds BrowseMutex.
class TablesHoldingNoTrack {
public:
    explicit TablesHoldingNoTrack(clsDBInterface& db) : db_(db), last_(db.SortTables.LastTrackRowId)
    {
        db.SortTables.LastTrackRowId = 0;
    }
    ~TablesHoldingNoTrack() { db_.SortTables.LastTrackRowId = last_; }
    TablesHoldingNoTrack(const TablesHoldingNoTrack&) = delete;
    TablesHoldingNoTrack& operator=(const TablesHoldingNoTrack&) = delete;

private:
    clsDBInterface& db_;
    int32_t last_;
};

enum class DuringAScan { No, Yes };

void BrowsePage(benchmark::State& state, DuringAScan scan)
{
    ListedTitles& titles = Titles();
    const BrowseResult* listing = titles.Listing();
    if (!listing || listing->Order.size() < 50000) {
        state.SkipWithError("[All Titles] was not listed whole");
        return;
    }
    clsDBInterface& db = *titles.db;
    std::lock_guard lock(BrowseMutex);
    std::optional<TablesHoldingNoTrack> noTrack;
    if (scan == DuringAScan::Yes)
        noTrack.emplace(db);
    const ControlPointProfile profile = db.ResolveControlPointOptions();
    const BrowseRequestContext context = BenchRequestContext();
    std::vector<std::string> addresses;
    GetServerAddresses(addresses, BenchRequestContext().localAddress);
    const uint32_t start = static_cast<uint32_t>(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        DidlBuffer out;
        ItemWriter writer(db, out, addresses, profile, context);
        uint32_t returned = 0;
        uint32_t total = 0;
        WriteBrowseWindow(*listing, start, kPage, returned, total, writer);
        if (returned != kPage)
            state.SkipWithError("a short window");
        bytes = out.GetLength();
        benchmark::DoNotOptimize(out.Text().data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kPage);
}

void BM_BrowsePage(benchmark::State& state)
{
    BrowsePage(state, DuringAScan::No);
}
BENCHMARK(BM_BrowsePage)->Arg(0)->Arg(24975)->Arg(49950)->Unit(benchmark::kMillisecond);

// The same pages while a scan writes: each track's values read from the
// database instead of the sort tables.
void BM_BrowsePageWhileAScanWrites(benchmark::State& state)
{
    BrowsePage(state, DuringAScan::Yes);
}
BENCHMARK(BM_BrowsePageWhileAScanWrites)->Arg(0)->Arg(49950)->Unit(benchmark::kMillisecond);

void BM_BrowseNextPage(benchmark::State& state)
{
    ListedTitles& titles = Titles();
    if (!titles.Listing()) {
        state.SkipWithError("[All Titles] was not listed");
        return;
    }
    const uint32_t start = static_cast<uint32_t>(state.range(0));
    // Two windows in turn, so every answer is cut from the kept listing
    // rather than copied from the last one.
    bool other = false;
    for (auto _ : state) {
        const Answer answer = Browse(*titles.db, titles.id, other ? start - kPage : start, kPage);
        other = !other;
        if (answer.result != 0 || answer.returned != kPage)
            state.SkipWithError("the page was not answered");
        benchmark::DoNotOptimize(answer.didl.data());
    }
    state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_BrowseNextPage)->Arg(24975)->Arg(49950)->Unit(benchmark::kMillisecond);

void BM_BrowseFirstPage(benchmark::State& state)
{
    ListedTitles& titles = Titles();
    if (!titles.Listing()) {
        state.SkipWithError("[All Titles] was not listed");
        return;
    }
    uint32_t total = 0;
    for (auto _ : state) {
        const Answer answer = Browse(*titles.db, titles.id, 0, kPage);
        total = answer.total;
        benchmark::DoNotOptimize(answer.didl.data());
    }
    // The memory one listing takes, per entry.
    clsDBInterface& db = *titles.db;
    std::lock_guard lock(BrowseMutex);
    XStr id;
    id.SetFromUtf8(titles.id);
    const int32_t index = db.ResolveShortContainerId(id);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    auto listing = std::make_unique<BrowseResult>();
    GetChildren(db, index, *listing, db.ResolveControlPointOptions());
    const size_t after = mallinfo2().uordblks;
    state.counters["entries"] = static_cast<double>(listing->Entries.size());
    state.counters["bytes_per_entry"] =
        listing->Entries.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(listing->Entries.size());
    state.counters["total"] = total;
}
BENCHMARK(BM_BrowseFirstPage)->Unit(benchmark::kMillisecond)->Iterations(5);

// The listing a first page of "[All Titles]" makes when none is kept: the
// 50,000 tracks listed as the worker lists them (GetChildren, then the
// listing completed), under BrowseMutex. bytes_per_track is the heap the
// complete listing keeps, per listed track.
void ListAllTitles(benchmark::State& state, DuringAScan scan)
{
    ListedTitles& titles = Titles();
    if (!titles.Listing()) {
        state.SkipWithError("[All Titles] was not listed");
        return;
    }
    clsDBInterface& db = *titles.db;
    std::lock_guard lock(BrowseMutex);
    std::optional<TablesHoldingNoTrack> noTrack;
    if (scan == DuringAScan::Yes)
        noTrack.emplace(db);
    XStr id;
    id.SetFromUtf8(titles.id);
    const int32_t index = db.ResolveShortContainerId(id);
    const ControlPointProfile profile = db.ResolveControlPointOptions();
    size_t tracks = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        auto listing = std::make_unique<BrowseResult>();
        GetChildren(db, index, *listing, profile);
        listing->FinishListing();
        bytes = mallinfo2().uordblks - before;
        tracks = listing->GetEntryCount();
        benchmark::DoNotOptimize(listing->Order.data());
    }
    state.counters["tracks"] = static_cast<double>(tracks);
    state.counters["bytes_per_track"] = tracks == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(tracks);
}

void BM_ListAllTitles(benchmark::State& state)
{
    ListAllTitles(state, DuringAScan::No);
}
BENCHMARK(BM_ListAllTitles)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same listing while a scan writes: the first artist of every track (its
// title's decoration) read from the database instead of the sort tables.
void BM_ListAllTitlesWhileAScanWrites(benchmark::State& state)
{
    ListAllTitles(state, DuringAScan::Yes);
}
BENCHMARK(BM_ListAllTitlesWhileAScanWrites)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first page (50 children) of a folder level of the folder browsing
// node that nothing is kept for: the folder's listing (its entries, whether
// each sub-folder holds an entry) and the folder art of the page's folders,
// in a fresh library object each time.
void BM_BrowseFolderLevel(benchmark::State& state)
{
    const LibraryHome* home = FolderLevelHome();
    if (!home) {
        state.SkipWithError("the folder level's library could not be made");
        return;
    }
    uint32_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = home->MakeDb();
        const std::string folder = Child(*db, Child(*db, Child(*db, "0", u"Additional"), u"Folders & Filename Browsing"),
                                         u"folder-level-tree");
        const std::string big = Child(*db, folder, u"big");
        state.ResumeTiming();

        const Answer answer = Browse(*db, big, 0, kPage);
        if (answer.result != 0 || answer.returned != kPage)
            state.SkipWithError("the folder level was not answered");
        total = answer.total;

        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.counters["total"] = total;
}
BENCHMARK(BM_BrowseFolderLevel)->Unit(benchmark::kMillisecond)->Iterations(20);

// Every container reachable from "0", each paged by 200 to its end.
void BM_WholeTreeWalk(benchmark::State& state)
{
    const LibraryHome* home = WalkHome();
    if (!home) {
        state.SkipWithError("set TUNDO_BENCH_WALK_LIBRARY to a corpus.py library (see bench/README.md)");
        return;
    }
    size_t containers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = home->MakeDb();
        {
            std::lock_guard lock(BrowseMutex);
            (void)db->OpenMainDB(true);
        }
        state.ResumeTiming();

        containers = 0;
        std::deque<std::string> queue = {"0"};
        std::unordered_set<std::string> seen = {"0"};
        while (!queue.empty()) {
            const std::string id = queue.front();
            queue.pop_front();
            ++containers;
            uint32_t total = 0;
            for (uint32_t start = 0; start == 0 || start < total; start += 200) {
                const Answer answer = Browse(*db, id, start, 200);
                if (answer.result != 0)
                    break;
                total = answer.total;
                if (start != 0)
                    continue;
                // The children of a listing kept for paging (smart lists
                // and shuffles are not kept, and their children not walked).
                const BrowseResult* listing = Kept(*db, id);
                if (!listing)
                    continue;
                std::lock_guard lock(BrowseMutex);
                for (int32_t child : listing->Containers) {
                    const std::string childId = db->GetShortContainerId(child).ToUtf8();
                    if (seen.insert(childId).second)
                        queue.push_back(childId);
                }
            }
        }

        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.counters["containers"] = static_cast<double>(containers);
    state.counters["containers_per_s"] =
        benchmark::Counter(static_cast<double>(containers), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WholeTreeWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
