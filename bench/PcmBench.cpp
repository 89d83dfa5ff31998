// The PCM core in memory on one thread: the sample-rate converter on a
// 120 s stereo sweep, sample format conversion beside a memcpy of the same
// bytes, and the channel remixer.
//
// With --references the program also times SoX's "rate -v" and libsoxr at
// 28 bits (through FFmpeg) on the same sweep written to WAV files, each minus
// the same command without resampling, all pinned to the core the program
// starts on, and measures the attenuation of ours and theirs by the tone test
// (the residue of tones beyond the output band). Both need sox and ffmpeg.

#include "foundation/audio/ChannelRemixer.h"
#include "foundation/audio/PcmBuffer.h"
#include "foundation/audio/PcmConverter.h"
#include "foundation/audio/SampleRateConverter.h"
#include "bench/BenchPrograms.h"
#include "foundation/core/XByteOrder.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kSweepSeconds = 120;
constexpr uint32_t kBlockFrames = 8192;

WaveFormat Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    return WaveFormat(&f);
}

// A logarithmic sweep from 20 Hz to 0.45 x rate at -1 dBFS, the same in
// both channels.
std::vector<uint8_t> Sweep(uint32_t rate, uint16_t bits, int seconds)
{
    const WaveFormat format = Format(1, 2, rate, bits);
    const size_t frames = static_cast<size_t>(rate) * seconds;
    const uint32_t size = bits / 8u;
    std::vector<uint8_t> bytes(frames * 2 * size);
    const double f0 = 20.0, f1 = 0.45 * rate, k = std::log(f1 / f0);
    const double amplitude = std::pow(10.0, -1.0 / 20);
    for (size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        const double phase = 2 * std::numbers::pi * f0 * seconds / k * (std::exp(k * t / seconds) - 1.0);
        const double x = amplitude * std::sin(phase);
        pcm::WriteSample(LayoutOf(format), bytes.data() + (2 * n) * size, x);
        pcm::WriteSample(LayoutOf(format), bytes.data() + (2 * n + 1) * size, x);
    }
    return bytes;
}

const std::vector<uint8_t>& CachedSweep(uint32_t rate, uint16_t bits)
{
    static std::map<std::pair<uint32_t, uint16_t>, std::vector<uint8_t>> sweeps;
    auto& sweep = sweeps[{rate, bits}];
    if (sweep.empty())
        sweep = Sweep(rate, bits, kSweepSeconds);
    return sweep;
}

// Resamples a whole stereo stream in blocks of kBlockFrames; false on a failure.
bool ResampleStream(SampleRateConverter& converter, const WaveFormat& format, const std::vector<uint8_t>& bytes)
{
    const size_t frameBytes = format.FrameBytes();
    const size_t blockBytes = kBlockFrames * frameBytes;
    for (size_t at = 0; at < bytes.size(); at += blockBytes) {
        const size_t n = std::min(blockBytes, bytes.size() - at);
        PcmBuffer block;
        if (!block.Attach(const_cast<uint8_t*>(bytes.data() + at), static_cast<uint32_t>(n), format,
                          PcmBuffer::Borrow::Yes) ||
            !converter.Process(block, at + n == bytes.size()))
            return false;
        benchmark::DoNotOptimize(converter.output.GetData());
    }
    return true;
}

void BM_Resample(benchmark::State& state, uint32_t from, uint32_t to, uint16_t bits)
{
    const WaveFormat format = Format(1, 2, from, bits);
    const std::vector<uint8_t>& sweep = CachedSweep(from, bits);
    for (auto _ : state) {
        state.PauseTiming();
        SampleRateConverter converter;
        if (!converter.Init(format, to)) {
            state.SkipWithError("Init failed");
            return;
        }
        state.ResumeTiming();
        if (!ResampleStream(converter, format, sweep)) {
            state.SkipWithError("Process failed");
            return;
        }
    }
    // Seconds of audio per second of CPU: times real time.
    state.counters["x_realtime"] = benchmark::Counter(kSweepSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(BM_Resample, 96k_s24_to_44k1, 96000, 44100, 24)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Resample, 44k1_s16_to_48k, 44100, 48000, 16)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ResamplerDesign(benchmark::State& state, uint32_t from, uint32_t to)
{
    const WaveFormat format = Format(1, 2, from, 16);
    for (auto _ : state) {
        SampleRateConverter converter;
        if (!converter.Init(format, to))
            state.SkipWithError("Init failed");
    }
}
BENCHMARK_CAPTURE(BM_ResamplerDesign, 96k_to_44k1, 96000, 44100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResamplerDesign, 44k1_to_48k, 44100, 48000)->Unit(benchmark::kMillisecond);

// Sample format conversion of range(0) stereo frames, beside a memcpy of the
// source's bytes; bytes per second count the source.
void BM_ConvertSampleFormat(benchmark::State& state, uint16_t fromBits, uint16_t toBits, bool toFloat)
{
    const auto frames = static_cast<uint32_t>(state.range(0));
    const WaveFormat format = Format(1, 2, 96000, fromBits);
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * format.FrameBytes(), 0x35);
    PcmBuffer source, destination;
    if (!source.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()), format, PcmBuffer::Borrow::Yes)) {
        state.SkipWithError("Attach failed");
        return;
    }
    for (auto _ : state) {
        // Narrowing rewrites the source in place: the same work every round.
        if (!ConvertSampleFormat(destination, source, toBits, toFloat)) {
            state.SkipWithError("conversion failed");
            return;
        }
        benchmark::DoNotOptimize(destination.GetData());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_Memcpy(benchmark::State& state, uint16_t bits)
{
    const size_t size = static_cast<size_t>(state.range(0)) * 2 * (bits / 8);
    std::vector<uint8_t> from(size, 0x35), to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// A decoder's block, and 4 Mi frames that no cache holds.
#define SIZES Arg(8192)->Arg(4 << 20)
BENCHMARK_CAPTURE(BM_ConvertSampleFormat, s24_to_s16_in_place, 24, 16, false)->SIZES;
BENCHMARK_CAPTURE(BM_Memcpy, s24_bytes, 24)->SIZES;
BENCHMARK_CAPTURE(BM_ConvertSampleFormat, s16_to_s24, 16, 24, false)->SIZES;
BENCHMARK_CAPTURE(BM_ConvertSampleFormat, s16_to_f32, 16, 32, true)->SIZES;
BENCHMARK_CAPTURE(BM_Memcpy, s16_bytes, 16)->SIZES;

void BM_Remix(benchmark::State& state, int nin, int nout, uint16_t bits)
{
    const WaveFormat format = Format(1, static_cast<uint16_t>(nin), 48000, bits);
    std::vector<uint8_t> bytes(static_cast<size_t>(kBlockFrames) * format.FrameBytes(), 0x21);
    ChannelRemixer remixer;
    remixer.BuildMatrices();
    for (auto _ : state) {
        // In place: the block holds other samples after the first round,
        // which costs the same.
        PcmBuffer block;
        if (!block.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()), format, PcmBuffer::Borrow::Yes) ||
            !remixer.Remix(block, nout)) {
            state.SkipWithError("Remix failed");
            return;
        }
        benchmark::DoNotOptimize(remixer.output.GetData());
        benchmark::ClobberMemory();
    }
    state.counters["frames"] = benchmark::Counter(kBlockFrames, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(BM_Remix, 6_to_2_s16, 6, 2, 16);
BENCHMARK_CAPTURE(BM_Remix, 6_to_2_s24, 6, 2, 24);
BENCHMARK_CAPTURE(BM_Remix, 2_to_1_s16, 2, 1, 16);
BENCHMARK_CAPTURE(BM_Remix, 2_to_1_s24, 2, 1, 24);

// ---- References -----------------------------------------------------------


// Runs a command (no shell) and returns its CPU seconds, or -1 when it fails.

// The least of three runs.


struct Pair {
    uint32_t from;
    uint32_t to;
    uint16_t bits;
    std::vector<double> tones;      // input tones beyond the output band, or whose image is
    std::vector<double> measuredAt; // where their residue falls
};

std::vector<double> ToneF64(double frequency, uint32_t rate)
{
    std::vector<double> x(rate);
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = std::pow(10.0, -1.0 / 20) * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / rate);
    return x;
}

// Residue in dB (relative to the -1 dBFS tone) at frequency, measured in the
// middle 8192 samples through a Kaiser window of beta 24.
double ResidueDb(const std::vector<double>& y, double frequency, uint32_t rate)
{
    const size_t length = 8192;
    if (y.size() < length)
        return 0;
    const size_t start = (y.size() - length) / 2;
    std::complex<double> acc = 0.0;
    double sum = 0.0;
    for (size_t n = 0; n < length; ++n) {
        const double r = 2.0 * static_cast<double>(n) / (length - 1) - 1.0;
        const double w = std::cyl_bessel_i(0.0, 24.0 * std::sqrt(1.0 - r * r)) / std::cyl_bessel_i(0.0, 24.0);
        sum += w;
        acc += w * y[start + n] * std::polar(1.0, -2 * std::numbers::pi * frequency * static_cast<double>(n) / rate);
    }
    return 20 * std::log10(std::max(2.0 * std::abs(acc) / sum, 1e-300) / std::pow(10.0, -1.0 / 20));
}

std::vector<double> ReadF64(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> y(bytes.size() / 8);
    std::memcpy(y.data(), bytes.data(), y.size() * 8);
    return y;
}

std::vector<double> OursF64(const std::vector<double>& x, uint32_t from, uint32_t to)
{
    const WaveFormat format = Format(3, 1, from, 64);
    SampleRateConverter converter;
    PcmBuffer block(x.data(), static_cast<uint32_t>(x.size() * 8), format);
    if (!converter.Init(format, to) || !converter.Process(block, true))
        return {};
    std::vector<double> y(converter.output.GetLength() / 8);
    std::memcpy(y.data(), converter.output.GetData(), y.size() * 8);
    return y;
}

void RunReferences()
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("pcm-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const Pair pairs[] = {
        {96000, 44100, 24, {22200, 30000, 47000}, {21900, 14100, 2900}},
        {44100, 48000, 16, {21000}, {23100}},
    };
    std::printf("\nReferences, pinned to CPU %d; CPU seconds, best of three; x real time = %d s / (resampling - plain)\n",
                sched_getcpu(), kSweepSeconds);
    std::printf("| conversion | engine | x real time | worst residue of the tone test |\n|---|---|---|---|\n");
    for (const Pair& p : pairs) {
        const WaveFormat format = Format(1, 2, p.from, p.bits);
        const std::vector<uint8_t>& sweep = CachedSweep(p.from, p.bits);
        const std::string in = (folder / ("sweep-" + std::to_string(p.from) + ".wav")).string();
        WriteWav(in, format, sweep);
        const std::string rate = std::to_string(p.to);
        const std::string label = std::to_string(p.from) + " to " + rate + " Hz, " + std::to_string(p.bits) + "-bit stereo";

        // Ours, on the same sweep in memory.
        double ours = 1e300;
        for (int i = 0; i < 3; ++i) {
            SampleRateConverter converter;
            if (!converter.Init(format, p.to))
                return;
            const double t0 = ProcessCpuSeconds();
            if (!ResampleStream(converter, format, sweep))
                return;
            ours = std::min(ours, ProcessCpuSeconds() - t0);
        }

        // -V1: no warnings about the plain fmt chunk of 24-bit and float files.
        const std::vector<std::string> soxPlain = {"sox", "-V1", "-D", in, "-t", "raw", "/dev/null"};
        std::vector<std::string> soxRate = soxPlain;
        soxRate.insert(soxRate.end(), {"rate", "-v", rate});
        const std::vector<std::string> ffPlain = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                                  "-threads", "1", "-i", in, "-f", "s32le", "-y", "/dev/null"};
        std::vector<std::string> ffRate = ffPlain;
        ffRate.insert(ffRate.begin() + 9, {"-af", "aresample=resampler=soxr:precision=28:osr=" + rate});
        const double sox = BestCpuSeconds(soxRate) - BestCpuSeconds(soxPlain);
        const double soxr = BestCpuSeconds(ffRate) - BestCpuSeconds(ffPlain);

        // The tone test on each engine's output (64-bit float in and out).
        double worst[3] = {-1e300, -1e300, -1e300};
        for (size_t t = 0; t < p.tones.size(); ++t) {
            const std::vector<double> x = ToneF64(p.tones[t], p.from);
            const std::string tone = (folder / "tone.wav").string(), raw = (folder / "tone.raw").string();
            std::vector<uint8_t> bytes(x.size() * 8);
            std::memcpy(bytes.data(), x.data(), bytes.size());
            WriteWav(tone, Format(3, 1, p.from, 64), bytes);
            worst[0] = std::max(worst[0], ResidueDb(OursF64(x, p.from, p.to), p.measuredAt[t], p.to));
            if (RunCpuSeconds({"sox", "-V1", "-D", tone, "-t", "f64", raw, "rate", "-v", rate}) >= 0)
                worst[1] = std::max(worst[1], ResidueDb(ReadF64(raw), p.measuredAt[t], p.to));
            if (RunCpuSeconds({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", tone,
                               "-af", "aresample=resampler=soxr:precision=28:osr=" + rate, "-f", "f64le", "-y", raw}) >= 0)
                worst[2] = std::max(worst[2], ResidueDb(ReadF64(raw), p.measuredAt[t], p.to));
        }
        const char* names[3] = {"Tundo (this library)", "SoX rate -v", "libsoxr 28 bits (FFmpeg)"};
        const double seconds[3] = {ours, sox, soxr};
        for (int e = 0; e < 3; ++e) {
            if (seconds[e] > 0)
                std::printf("| %s | %s | %.0f | %.1f dB |\n", label.c_str(), names[e], kSweepSeconds / seconds[e],
                            worst[e]);
            else
                std::printf("| %s | %s | failed | %.1f dB |\n", label.c_str(), names[e], worst[e]);
        }
    }
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv)
{
    return RunBenchmarkProgram(argc, argv, RunReferences);
}
