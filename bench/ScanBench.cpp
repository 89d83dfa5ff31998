// The scanner program on large libraries: cold scans and an unchanged rescan,
// timed from the status "Scanning Library..." to "Library Contains ...", with
// the peak memory (VmHWM) of the scanner and of the tag-reader programs it
// starts, the sizes of the database and of the art store, and the load
// average.
//
//   python3 <shared>/bench/corpus.py ~/.cache/tundo-bench/corpus-10000 -n 10000
//   python3 <shared>/bench/corpus.py ~/.cache/tundo-bench/corpus-50000 -n 50000
//   bench_scan ~/.cache/tundo-bench/corpus-10000 ~/.cache/tundo-bench/corpus-50000
//
// Each library gets a fresh home (its own data folder) and a cold scan; the
// last library is then scanned again unchanged by a fresh start of the
// program. The scanner program is the Ferndex built beside this benchmark,
// with its Ferndex-ReadTags and decoder plug-ins; it stores the libraries'
// album art (a folder.jpg per album, embedded pictures in some) with the
// default settings (main images as found, 250-pixel JPEG browse copies).
#include "bench/BenchFiles.h"
#include "foundation/core/XRandom.h"
#include "foundation/core/XStr.h"
#include "platform/ChildProcess.h"
#include "platform/Mutex.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// VmHWM of a process in kB; 0 when it is gone.
long PeakKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// The processes that the threads of pid started, as its tasks' "children"
// files list them.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (!folder)
        return children;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::istringstream list(ReadFile(tasks + "/" + entry->d_name + "/children"));
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    closedir(folder);
    return children;
}

struct ScanFigures {
    double seconds = 0;
    long tracks = 0;
    long scannerPeakKb = 0;
    long readerPeakKb = 0;
    int readers = 0;
    uint64_t databaseBytes = 0;
    uint64_t artStoreBytes = 0;
    std::string loadAverage;
};

// One start of the scanner in home on library, until its start-up scan has
// shown the library statistics.
bool RunScan(const fs::path& program, const fs::path& home, ScanFigures& figures)
{
    const fs::path instance = home / "data" / "Tonewright" / "Ferndex-r8";
    const fs::path status = instance / "TundoStatus.bin";
    std::error_code ignored;
    fs::remove(status, ignored);
    const std::string name = NewGuidText().ToUtf8();
    platform::Mutex quit;
    if (!platform::Mutex::Create(name, quit) || quit.Acquire() != platform::Mutex::WaitResult::acquired) {
        std::fprintf(stderr, "cannot make the quit mutex\n");
        return false;
    }
    platform::ChildProcess scanner;
    if (!platform::ChildProcess::Spawn({program.string(), "--tundoid", "0", "--mutex", name, "--ferndex-param", "u"},
                                       scanner)) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return false;
    }
    std::set<pid_t> readers;
    Clock::time_point started{};
    bool scanning = false;
    const auto limit = Clock::now() + std::chrono::minutes(30);
    for (;;) {
        const std::string text = ReadFile(status);
        if (!scanning && text.rfind("Scanning Library...", 0) == 0) {
            scanning = true;
            started = Clock::now();
        } else if (scanning && text.rfind("Library Contains ", 0) == 0) {
            figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            figures.tracks = std::strtol(text.c_str() + 17, nullptr, 10);
            break;
        }
        if (Clock::now() > limit || scanner.HasExited()) {
            std::fprintf(stderr, "the scan did not end (status \"%s\")\n", text.c_str());
            return false;
        }
        figures.scannerPeakKb = std::max(figures.scannerPeakKb, PeakKb(scanner.Pid()));
        for (pid_t reader : ChildrenOf(scanner.Pid())) {
            // A child that has not yet replaced itself by the tag reader still
            // shows the scanner's memory.
            if (ReadFile("/proc/" + std::to_string(reader) + "/comm").rfind("Ferndex-ReadTag", 0) != 0)
                continue;
            readers.insert(reader);
            figures.readerPeakKb = std::max(figures.readerPeakKb, PeakKb(reader));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    figures.scannerPeakKb = std::max(figures.scannerPeakKb, PeakKb(scanner.Pid()));
    figures.readers = static_cast<int>(readers.size());
    std::ifstream("/proc/loadavg") >> figures.loadAverage;
    quit.Release();
    scanner.StopWithin(10000);
    figures.databaseBytes = fs::file_size(instance / "FerndexMainDBv8.bin", ignored);
    figures.artStoreBytes = fs::file_size(instance / "ArtStorev7.bin", ignored);
    return true;
}

void Report(const std::string& what, const ScanFigures& f)
{
    std::printf("%-40s %7ld tracks %8.2f s %8.0f tracks/s  scanner %6ld kB  reader %6ld kB (%d runs)  "
                "database %6.1f MB  art store %6.1f MB  load %s\n",
                what.c_str(), f.tracks, f.seconds, f.seconds > 0 ? f.tracks / f.seconds : 0.0, f.scannerPeakKb,
                f.readerPeakKb, f.readers, f.databaseBytes / 1e6, f.artStoreBytes / 1e6, f.loadAverage.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBRARY...\n", argv[0]);
        return 2;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    const fs::path program = fs::path(self).parent_path() / "Ferndex";
    const fs::path scratch = fs::temp_directory_path() / ("tundo-scan-bench-" + std::to_string(getpid()));
    const fs::path runtimes = fs::path("/dev/shm") / ("tundo-scan-bench-" + std::to_string(getpid()));
    fs::path home;
    for (int i = 1; i < argc; ++i) {
        const fs::path library = fs::absolute(argv[i]);
        home = scratch / std::to_string(i);
        const fs::path instance = home / "data" / "Tonewright" / "Ferndex-r8";
        fs::create_directories(instance);
        fs::create_directories(home / "config");
        WriteLineList(instance / "MediaFoldersWatch.txt", {library.string()});
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        // A runtime folder of its own, in memory as the system's is: the
        // database's write lock is a named mutex that any other scanner of
        // this user would share otherwise.
        const fs::path runtime = runtimes / std::to_string(i);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ScanFigures cold;
        if (!RunScan(program, home, cold))
            return 1;
        Report("cold scan of " + library.filename().string(), cold);
        if (i == argc - 1) {
            ScanFigures again;
            if (!RunScan(program, home, again))
                return 1;
            Report("unchanged rescan of " + library.filename().string(), again);
        }
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    fs::remove_all(runtimes, ignored);
    return 0;
}
