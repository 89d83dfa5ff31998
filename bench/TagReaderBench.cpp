// The tag-reader program through the scanner's client: one ReadFile per
// file, the real Ferndex-ReadTags reading the files of a library that
// ../shared/bench/corpus.py made, per format, files without embedded art.
//
//   python3 <shared>/bench/corpus.py /tmp/library -n 2000
//   TUNDO_BENCH_LIBRARY=/tmp/library build/bench/bin/bench_tagreader
#include "foundation/audio/CodecAbi.h"
#include "foundation/formats/XTagList.h"
#include "scanner/TagReaderClient.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::vector<XStr>> filesByFormat;

bool HasPicture(const XTagList& tags)
{
    for (int64_t i = 0; i < tags.GetCount(); ++i) {
        if (tags.At(i)->name.StartsWith(u"_albumart_", true))
            return true;
    }
    return false;
}

// Every audio file of the library that reads and has no embedded picture,
// by extension, at most 2000 per format.
void CollectFiles(const fs::path& library, TagReaderClient& client)
{
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(library)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".flac" || extension == ".mp3" || extension == ".m4a"))
            paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        std::vector<XStr>& files = filesByFormat[path.extension().string().substr(1)];
        if (files.size() >= 2000)
            continue;
        const XStr text(path.c_str(), true);
        XTagList tags;
        XTagList properties;
        AudioInfo info{};
        if (client.ReadFile(text, tags, properties, info) && !HasPicture(tags))
            files.push_back(text);
    }
}

void BM_ReadFile(benchmark::State& state, const std::string& format)
{
    const std::vector<XStr>& files = filesByFormat[format];
    if (files.empty()) {
        state.SkipWithError("no files of this format");
        return;
    }
    TagReaderClient client;
    XTagList tags;
    XTagList properties;
    AudioInfo info{};
    (void)client.ReadFile(files[0], tags, properties, info); // starts the program
    size_t next = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        if (!client.ReadFile(files[next], tags, properties, info))
            ++failed;
        next = (next + 1) % files.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["files"] = static_cast<double>(files.size());
    if (failed > 0)
        state.SkipWithError("a file failed");
}

} // namespace

int main(int argc, char** argv)
{
    const char* library = std::getenv("TUNDO_BENCH_LIBRARY");
    if (!library || !fs::is_directory(library)) {
        std::fprintf(stderr, "Set TUNDO_BENCH_LIBRARY to a library made by corpus.py.\n");
        return 2;
    }
    // Failed files are logged into the data folder: a scratch one, never the user's.
    const fs::path scratch = fs::temp_directory_path() / "tundo-bench-tagreader";
    fs::create_directories(scratch);
    ::setenv("XDG_DATA_HOME", scratch.c_str(), 1);
    {
        TagReaderClient client;
        CollectFiles(library, client);
    }
    for (const auto& [format, files] : filesByFormat)
        benchmark::RegisterBenchmark(("BM_ReadFile/" + format).c_str(), BM_ReadFile, format)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(scratch);
    return 0;
}
