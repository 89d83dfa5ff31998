// The folder browser of the folders page on a folder of 10,000 entries, half
// of them folders: the listing (on its bounded worker), the natural sort and
// the page with a hidden form per folder, from the request to the bytes sent.
#include "server/common/DataFolder.h"
#include "server/webconfig/FoldersPage.h"
#include "server/webconfig/PinAccess.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

long PeakResidentKiB()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::unique_ptr<NPT_HttpRequest> BrowseRequest(const std::string& folder)
{
    auto request = std::make_unique<NPT_HttpRequest>(NPT_HttpUrl("/folders"), "POST");
    auto* entity = new NPT_HttpEntity();
    (void)entity->SetInputStream(NPT_String("Browsing=" + folder + "&Browsing-What=Media"));
    entity->SetContentType("application/x-www-form-urlencoded");
    request->SetEntity(entity);
    return request;
}

void BM_FolderBrowser10000Entries(benchmark::State& state)
{
    // A private home, so the page reads and writes no real lists.
    const fs::path home = fs::temp_directory_path() / ("tundo-bench-folders-" + std::to_string(::getpid()));
    const fs::path big = home / "library";
    fs::create_directories(big);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    SetTonewrightAppDataFolder(GetAppDataRoot());
    fs::create_directories(GetDataFolder().ToUtf8());
    char name[64];
    for (int i = 0; i < 5000; ++i) {
        std::snprintf(name, sizeof name, "Album %04d", i);
        fs::create_directory(big / name);
        std::snprintf(name, sizeof name, "Track %04d.flac", i);
        ::close(::open((big / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }

    PinAuthority pins(XStr((home / "PIN.txt").c_str(), true), 1000, [] { return std::chrono::steady_clock::now(); });
    NetworkFolderList network([] { return std::string(); });
    CPageFolders page(pins, network, [] { return std::string(); });
    const NPT_HttpRequestContext context;

    // The peak memory one page adds, measured on the first.
    const long before = PeakResidentKiB();
    size_t bytes = 0;
    {
        auto request = BrowseRequest(big.string());
        NPT_HttpResponse response(200, "OK");
        response.SetEntity(new NPT_HttpEntity());
        page.SetupResponse(*request, context, response);
        bytes = response.GetEntity()->GetContentLength();
    }
    const long peak = PeakResidentKiB() - before;

    for (auto _ : state) {
        auto request = BrowseRequest(big.string());
        NPT_HttpResponse response(200, "OK");
        response.SetEntity(new NPT_HttpEntity());
        page.SetupResponse(*request, context, response);
        bytes = response.GetEntity()->GetContentLength();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
    state.counters["peak_growth_KiB"] = static_cast<double>(peak);
    fs::remove_all(home);
}
BENCHMARK(BM_FolderBrowser10000Entries)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
