// The folder watcher on large libraries: how long the scanner's watcher of a
// root takes to watch every folder of the tree, and the memory it takes.
//
//   bench_watch ~/.cache/tundo-bench/corpus-10000 ~/.cache/tundo-bench/corpus-50000
//
// For each library the watcher is made five times (the tree's folders are in
// the kernel's caches after the first time, as they are for a scanner that
// has just scanned them); the median time is shown, with the number of
// folders watched and the heap the watcher holds (mallinfo2). The kernel's
// own cost is one mark per watch and the watched folder's inode kept in
// memory; it budgets about 1.3 kB per watch for that (INOTIFY_WATCH_COST,
// which sizes the default fs.inotify.max_user_watches).
#include "scanner/FolderWatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <malloc.h>
#include <string>
#include <vector>

namespace {

// The bytes of heap in use.
long HeapBytes()
{
    return static_cast<long>(mallinfo2().uordblks);
}

template <typename T>
T Median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBRARY...\n", argv[0]);
        return 2;
    }
    constexpr int kRuns = 5;
    for (int i = 1; i < argc; ++i) {
        std::vector<double> seconds;
        std::vector<long> heapBytes;
        size_t folders = 0;
        for (int run = 0; run < kRuns; ++run) {
            const long heapBefore = HeapBytes();
            const auto start = std::chrono::steady_clock::now();
            std::unique_ptr<DirectoryFolderWatcher> watcher;
            try {
                watcher = std::make_unique<DirectoryFolderWatcher>(argv[i]);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s: %s\n", argv[i], error.what());
                return 1;
            }
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            heapBytes.push_back(HeapBytes() - heapBefore);
            folders = watcher->WatchCount();
        }
        std::printf("%-40s %7zu folders  set-up %7.1f ms  heap %7.1f kB (%4.0f bytes a folder)\n", argv[i], folders,
                    Median(seconds) * 1000, Median(heapBytes) / 1024.0,
                    static_cast<double>(Median(heapBytes)) / static_cast<double>(folders));
    }
    return 0;
}
