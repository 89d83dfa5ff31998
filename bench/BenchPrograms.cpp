/*
 * Measures child programs by CPU time and runs a benchmark executable around such measurements.
 * RunBenchmarkProgram pins the process first, since spawned children inherit the affinity mask,
 * then sorts the arguments, runs the registered benchmarks and last calls the references callback.
 * BestCpuSeconds repeats RunCpuSeconds, which spawns one program and waits for it; a negative
 * result carries failure through both.
 */
#include "bench/BenchPrograms.h"

#include "foundation/core/XByteOrder.h"

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

extern char** environ;

void PinToOneCore()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

void WriteWav(const std::string& path, const WaveFormat& format, const std::vector<uint8_t>& data)
{
    uint8_t header[44];
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data, so
    // 1000 data bytes give 1036 here and 1000 at offset 40.
    WriteUInt32LE(header + 4, static_cast<uint32_t>(36 + data.size()));
    std::memcpy(header + 8, "WAVEfmt ", 8);
    WriteUInt32LE(header + 16, 16);
    std::memcpy(header + 20, format.Get(), 16); // the record's first 16 bytes, little-endian
    std::memcpy(header + 36, "data", 4);
    WriteUInt32LE(header + 40, static_cast<uint32_t>(data.size()));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

double RunCpuSeconds(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp needs the closing null, and argv[0] names the program, so args must not be
    // empty.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this child alone, not a sum over earlier runs. Death by a signal
    // counts as failure too.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double BestCpuSeconds(const std::vector<std::string>& args)
{
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        const double t = RunCpuSeconds(args);
        if (t < 0)
            return -1;
        // The negative start means no run yet; a plain minimum would keep -1.
        best = best < 0 ? t : std::min(best, t);
    }
    return best;
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int RunBenchmarkProgram(int argc, char** argv, void (*references)(), std::string* positional)
{
    PinToOneCore();
    bool runReferences = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // argv[0] reaches the last branch because Initialize expects the program name first. A
        // second plain argument also stays in args, as positional is then filled.
        if (std::strcmp(argv[i], "--references") == 0)
            runReferences = true;
        else if (positional && i > 0 && argv[i][0] != '-' && positional->empty())
            *positional = argv[i];
        else
            args.push_back(argv[i]);
    }
    if (positional && positional->empty()) {
        std::fprintf(stderr, "usage: %s <input> [--references] [benchmark flags]\n", argv[0]);
        return 2;
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (runReferences && references)
        references();
    return 0;
}
