#pragma once

// What the benchmarks that compare us with reference programs share: running
// a program and reading its CPU time, our own CPU time, one core for all, and
// WAV files for the programs to read.

#include "foundation/audio/WaveFormat.h"

#include <cstdint>
#include <string>
#include <vector>

// Binds this process, and the programs it starts, to the core it runs on.
void PinToOneCore();
// The CPU seconds (user and system) of a program run to its end (found on
// PATH); -1 when it cannot be started or fails.
double RunCpuSeconds(const std::vector<std::string>& args);
// The least of three runs; -1 when one fails.
double BestCpuSeconds(const std::vector<std::string>& args);
// The CPU seconds this process has used.
double ProcessCpuSeconds();
// A WAV file of PCM bytes in format (its first 16 bytes make the "fmt " chunk).
void WriteWav(const std::string& path, const WaveFormat& format, const std::vector<uint8_t>& data);

// The main of a benchmark program: pins to one core, runs the benchmarks
// (Google Benchmark's flags pass through), then references() when the
// arguments hold "--references". With positional set, the first argument
// that is no flag is taken out into it (false, after a usage line, when
// there is none).
int RunBenchmarkProgram(int argc, char** argv, void (*references)(), std::string* positional = nullptr);
