// Album-art requests through the library object, in this process: serving a
// size that is already in the cache of resized copies, and filling that cache
// from many threads at random sizes, where it must stay within its byte cap
// and the process must not grow with the number of requests.
#include "bench/BenchHome.h"
#include "foundation/image/XImage.h"
#include "server/library/AlbumArtRequest.h"
#include "server/library/clsDBInterface.h"
#include "tests/server/library/LibraryFixture.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using libraryfixture::LibraryFixture;

namespace {

// A photo-like picture of side x side pixels: smooth gradients with fine
// detail, so that the JPEG has realistic entropy. Quality 90.
std::string Photo(uint32_t side)
{
    XImage image;
    if (!image.Create(side, side, 24))
        std::abort();
    for (uint32_t y = 0; y < side; ++y) {
        uint8_t* row = image.GetBits(y);
        for (uint32_t x = 0; x < side; ++x) {
            const uint32_t noise = (x * 2654435761u ^ y * 40503u) >> 27;
            row[3 * x] = static_cast<uint8_t>(x * 250 / side + noise);
            row[3 * x + 1] = static_cast<uint8_t>(y * 250 / side + noise);
            row[3 * x + 2] = static_cast<uint8_t>((x + y) * 125 / side + ((x / 50 + y / 50) % 2) * 40);
        }
    }
    image.SetJpegQuality(90);
    std::vector<uint8_t> jpeg;
    if (!image.Encode(jpeg, XImage::TypeJpeg))
        std::abort();
    return std::string(jpeg.begin(), jpeg.end());
}

// A private home whose art store holds a 600 and a 3000 pixel JPEG, made
// once per process.
class ArtHome {
public:
    ArtHome()
    {
        std::string templ = (fs::temp_directory_path() / "tundo-art-bench-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            std::abort();
        root_ = templ;
        UseBenchHome(root_);
        LibraryFixture library(root_ / "data" / "Tonewright" / "Ferndex-r8");
        small = library.AddArt(Photo(600));
        large = library.AddArt(Photo(3000));
    }
    ~ArtHome() { fs::remove_all(root_); }

    uint64_t small = 0;
    uint64_t large = 0;

private:
    fs::path root_;
};

const ArtHome& TheHome()
{
    static const ArtHome home;
    return home;
}

std::string ArtPath(uint64_t key)
{
    return "/aa/" + std::to_string(static_cast<int64_t>(key)) + "/cover.jpg";
}

// The resident set of this process in bytes.
double ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The peak resident set (VmHWM) in bytes.
double PeakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) * 1024.0;
    }
    return 0;
}

// A request for a size that is in the cache: the Art row looked up, the copy
// found and copied out, the content type sniffed.
void ServeCachedSize(benchmark::State& state)
{
    const ArtHome& home = TheHome();
    clsDBInterface db;
    const std::string path = ArtPath(home.small);
    AlbumArtAnswer answer;
    if (!db.ServeAlbumArt(path, "size=160", answer)) {
        state.SkipWithError("the art was not served");
        return;
    }
    for (auto _ : state) {
        if (!db.ServeAlbumArt(path, "size=160", answer)) {
            state.SkipWithError("the art was not served");
            return;
        }
        benchmark::DoNotOptimize(answer.Bytes.GetData());
    }
    state.counters["bytes"] = static_cast<double>(answer.Bytes.GetSize());
}
BENCHMARK(ServeCachedSize)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// 1,000 requests from 8 threads, each for one of the two pictures at a random
// size of 1 pixel to the argument: most make a new copy, and the large ones
// push older copies out of the cache by its byte cap. Up to 1000 pixels the
// 3000 pixel JPEG is decoded at half its size or less; above 1500 it is
// decoded whole (27 MB of pixels) before it is scaled.
void FillTheCache(benchmark::State& state)
{
    const ArtHome& home = TheHome();
    constexpr int kThreads = 8;
    constexpr int kRequests = 1000;
    const int largest = static_cast<int>(state.range(0));
    double cacheBytes = 0;
    double grown = 0;
    double peakGrown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<clsDBInterface>();
        // Forget the peak so far (writing 5 to clear_refs resets VmHWM).
        std::ofstream("/proc/self/clear_refs") << "5";
        const double before = ResidentBytes();
        state.ResumeTiming();

        std::vector<std::thread> threads;
        std::atomic<int> failed = 0;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<uint32_t>(t + 1));
                std::uniform_int_distribution<int> size(1, largest);
                AlbumArtAnswer answer;
                for (int i = 0; i < kRequests / kThreads; ++i) {
                    const uint64_t key = random() % 2 == 0 ? home.small : home.large;
                    const std::string query = "size=" + std::to_string(size(random));
                    if (!db->ServeAlbumArt(ArtPath(key), query, answer))
                        ++failed;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        state.PauseTiming();
        if (failed > 0)
            state.SkipWithError("some art was not served");
        cacheBytes = static_cast<double>(db->ArtStore.CachedBytes());
        grown = ResidentBytes() - before;
        peakGrown = PeakResidentBytes() - before;
        db.reset();
        state.ResumeTiming();
    }
    state.counters["cache_MiB"] = cacheBytes / (1024.0 * 1024.0);
    state.counters["rss_growth_MiB"] = grown / (1024.0 * 1024.0);
    state.counters["peak_rss_growth_MiB"] = peakGrown / (1024.0 * 1024.0);
    state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(FillTheCache)->Arg(1000)->Arg(2000)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
