// The codec plug-ins on one thread, loaded as the server loads them (the
// plug-ins of this build's bin/ folder): the FFmpeg decoder turning a FLAC
// file into PCM, and the LAME encoder turning that PCM into 320 kbit/s MP3.
//
//   bench_codec <file.flac> [--references] [benchmark flags]
//
// The file is the 180 s stream-test FLAC of the benchmark corpus
// (python3 ../shared/bench/corpus.py OUT -n 10 makes it as "Bench Stream/2000 -
// Loopback Stream Test/01 - Long Noise 180 s.flac"). With --references the
// program also times "ffmpeg -threads 1 -i in.flac -f s16le -y /dev/null" and
// "lame -b 320 --cbr --strictly-enforce-ISO in.wav out.mp3" on the same
// audio, pinned to the same core. Figures are x real time: seconds of audio
// per second of CPU.

#include "bench/BenchPrograms.h"
#include "foundation/audio/CodecWrappers.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string flacPath;

struct Pcm {
    WaveFormat format;
    std::vector<uint8_t> bytes;
    double seconds = 0;
};

// Decodes the whole file through the decoder plug-in; false on a failure.
bool DecodeFile(const std::string& path, Pcm* keep, double& seconds)
{
    clTwDecoder decoder;
    if (!FindDecoderForFile(XStr(path.c_str(), true), decoder, nullptr, false))
        return false;
    const XStr wide(path.c_str(), true);
    DecoderOpenRequest request{};
    request.path = wide.GetText();
    request.flags = kDecoderOpenForDecoding;
    if (decoder.Open(decoder.instance, &request) == 0)
        return false;
    uint64_t bytes = 0;
    uint32_t rate = 0;
    uint32_t frameBytes = 1;
    for (;;) {
        DecodedBlock block{};
        if (decoder.DecodeBlock(decoder.instance, &block) == 0)
            break;
        bytes += block.length;
        rate = block.format.Format.nSamplesPerSec;
        frameBytes = block.format.Format.nBlockAlign;
        if (keep) {
            if (keep->bytes.empty())
                keep->format.Set(&block.format.Format, sizeof block.format);
            keep->bytes.insert(keep->bytes.end(), block.data, block.data + block.length);
        }
        if (block.last)
            break;
    }
    seconds = rate ? static_cast<double>(bytes / frameBytes) / rate : 0;
    return bytes > 0;
}

const Pcm& DecodedPcm()
{
    static Pcm pcm;
    if (pcm.bytes.empty() && !DecodeFile(flacPath, &pcm, pcm.seconds))
        std::fprintf(stderr, "cannot decode %s\n", flacPath.c_str());
    return pcm;
}

// Encodes PCM at 320 kbit/s through the encoder plug-in; the MP3 byte count.
uint64_t EncodeMp3(const Pcm& pcm)
{
    clTwEncoder encoder;
    if (!clTwCodecHandler::LoadEncoder(encoder, nullptr))
        return 0;
    WAVEFORMATEXTENSIBLE format{};
    std::memcpy(&format, pcm.format.Get(), std::min(pcm.format.GetSize(), sizeof format));
    EncoderConversion conversion{};
    conversion.source = u"-";
    conversion.destination = u"[memory]";
    conversion.settings = u" -b 320 -cbr_only -force_iso=\"1\"";
    conversion.format = &format.Format;
    if (encoder.ENC_BeginConversion(encoder.instance, &conversion) == 0)
        return 0;
    uint64_t made = 0;
    const size_t step = 4096u * pcm.format->nBlockAlign;
    for (size_t at = 0; at < pcm.bytes.size(); at += step) {
        DecodedBlock block{};
        block.data = pcm.bytes.data() + at;
        block.length = static_cast<uint32_t>(std::min(step, pcm.bytes.size() - at));
        block.format = format;
        block.last = at + step >= pcm.bytes.size() ? 1 : 0;
        encoder.ENC_EncodeBlock(encoder.instance, &block);
        made += block.length;
    }
    return made;
}

void BM_DecodeFlacToPcm(benchmark::State& state)
{
    double seconds = 0;
    for (auto _ : state) {
        if (!DecodeFile(flacPath, nullptr, seconds)) {
            state.SkipWithError("the FLAC file does not decode");
            return;
        }
    }
    state.counters["x_real_time"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFlacToPcm)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_EncodeMp3At320(benchmark::State& state)
{
    const Pcm& pcm = DecodedPcm();
    for (auto _ : state) {
        if (EncodeMp3(pcm) == 0) {
            state.SkipWithError("the encoder does not load or refuses the PCM");
            return;
        }
    }
    state.counters["x_real_time"] =
        benchmark::Counter(pcm.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeMp3At320)->Unit(benchmark::kMillisecond)->MinTime(3);

void RunReferences()
{
    const Pcm& pcm = DecodedPcm();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("codec-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string wav = (folder / "in.wav").string();
    const std::string mp3 = (folder / "out.mp3").string();
    WriteWav(wav, pcm.format, pcm.bytes);

    const double decode = BestCpuSeconds(
        {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", flacPath, "-f", "s16le", "-y", "/dev/null"});
    const double encode = BestCpuSeconds({"lame", "--quiet", "-b", "320", "--cbr", "--strictly-enforce-ISO", wav, mp3});
    std::printf("\nReferences, pinned to CPU %d; CPU seconds, best of three, on %.1f s of audio\n", sched_getcpu(),
        pcm.seconds);
    std::printf("| work | reference | x real time |\n|---|---|---|\n");
    std::printf("| FLAC to PCM | ffmpeg -threads 1 | %.0f |\n", decode > 0 ? pcm.seconds / decode : 0.0);
    std::printf("| PCM to MP3 320 kbit/s | lame --cbr --strictly-enforce-ISO | %.0f |\n",
        encode > 0 ? pcm.seconds / encode : 0.0);
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv)
{
    return RunBenchmarkProgram(argc, argv, RunReferences, &flacPath);
}
