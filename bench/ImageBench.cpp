// Resizing a 3000 by 3000 JPEG to 300 by 300, as album art requests do,
// against ImageMagick's `convert -resize` on the same file. Both sides read
// the file and write the result, so the comparison covers the same work;
// `convert` also pays for starting a process, which the server does not.

#include "foundation/core/XBuffer.h"
#include "foundation/image/ImageReencode.h"
#include "foundation/image/XImage.h"
#include "tests/foundation/image/ImageBombs.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string Dir = [] {
    char path[] = "/tmp/tundo-image-bench-XXXXXX";
    return std::string(mkdtemp(path));
}();
const std::string Input = Dir + "/in.jpg";

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
        static_cast<std::streamsize>(bytes.size()));
}

// A photo-like picture: smooth gradients with fine detail, so the JPEG has
// realistic entropy. Written once, quality 90.
bool MakeInput()
{
    static bool made = [] {
        XImage image;
        if (!image.Create(3000, 3000, 24))
            return false;
        for (uint32_t y = 0; y < 3000; ++y) {
            uint8_t* row = image.GetBits(y);
            for (uint32_t x = 0; x < 3000; ++x) {
                uint32_t noise = (x * 2654435761u ^ y * 40503u) >> 27;
                row[3 * x] = static_cast<uint8_t>(x / 12 + noise);
                row[3 * x + 1] = static_cast<uint8_t>(y / 12 + noise);
                row[3 * x + 2] = static_cast<uint8_t>((x + y) / 24 + ((x / 50 + y / 50) % 2) * 40);
            }
        }
        image.SetJpegQuality(90);
        std::vector<uint8_t> jpeg;
        if (!image.Encode(jpeg, XImage::TypeJpeg))
            return false;
        WriteFile(Input, jpeg);
        return true;
    }();
    return made;
}

int Run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ResizeImageBuffer(benchmark::State& state)
{
    if (!MakeInput()) {
        state.SkipWithError("could not make the input JPEG");
        return;
    }
    for (auto _ : state) {
        std::vector<uint8_t> bytes = ReadFile(Input);
        XBuffer buffer;
        if (!buffer.Assign(bytes.data(), bytes.size()) || !ResizeImageBuffer(buffer, 300, XImage::TypeJpeg, 80)) {
            state.SkipWithError("resize failed");
            return;
        }
        WriteFile(Dir + "/ours.jpg", std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetSize()));
    }
}
BENCHMARK(BM_ResizeImageBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same picture as a PNG, which has no reduced decode: full decode and
// area averaging of all nine million pixels.
void BM_ResizeImageBufferFromPng(benchmark::State& state)
{
    if (!MakeInput()) {
        state.SkipWithError("could not make the input JPEG");
        return;
    }
    static std::vector<uint8_t> png = [] {
        std::vector<uint8_t> jpeg = ReadFile(Input);
        XImage image;
        std::vector<uint8_t> out;
        if (image.Decode(jpeg.data(), jpeg.size(), XImage::TypeUnknown))
            (void)image.Encode(out, XImage::TypePng);
        return out;
    }();
    for (auto _ : state) {
        XBuffer buffer;
        if (!buffer.Assign(png.data(), png.size()) || !ResizeImageBuffer(buffer, 300, XImage::TypeJpeg, 80)) {
            state.SkipWithError("resize failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.GetData());
    }
}
BENCHMARK(BM_ResizeImageBufferFromPng)->Unit(benchmark::kMillisecond)->UseRealTime();

// An 81-byte run-length BMP of 4,194,519 by 2 pixels (the image fuzz
// target's seed "seed-wide-rle4.bmp"): a picture far wider than it is tall,
// which a resampler that blends the whole source width once per output row
// takes about a second to resize.
const std::vector<uint8_t> WideBmp = {
    0x42, 0x4d, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,
    0xd7, 0x00, 0x40, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0a, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x0a, 0x0a, 0x0a, 0x00, 0x14, 0x14, 0x14, 0x26, 0x00, 0x1e, 0x1e, 0x1f, 0x00, 0x04,
    0x12, 0x00, 0x00, 0x00, 0x03, 0x30, 0x20, 0x00, 0x01,
};

// Decoding it and resampling it to 16 by 16, as the image fuzz target once did.
void BM_ResampleWideBmpTo16x16(benchmark::State& state)
{
    for (auto _ : state) {
        XImage image;
        if (!image.Decode(WideBmp.data(), WideBmp.size(), XImage::TypeUnknown) || !image.Resample(16, 16)) {
            state.SkipWithError("decode or resample failed");
            return;
        }
        benchmark::DoNotOptimize(image.GetBits(0));
    }
}
BENCHMARK(BM_ResampleWideBmpTo16x16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file through ResizeImageBuffer to 16 pixels as PNG, as album art
// requests resize (the aspect kept: 16 by 1).
void BM_ResizeImageBufferWideBmp(benchmark::State& state)
{
    for (auto _ : state) {
        XBuffer buffer;
        if (!buffer.Assign(WideBmp.data(), WideBmp.size()) || !ResizeImageBuffer(buffer, 16, XImage::TypePng, 80)) {
            state.SkipWithError("resize failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.GetData());
    }
}
BENCHMARK(BM_ResizeImageBufferWideBmp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertResize(benchmark::State& state)
{
    if (!MakeInput()) {
        state.SkipWithError("could not make the input JPEG");
        return;
    }
    for (auto _ : state) {
        if (Run({"convert", Input, "-resize", "300x300", "-quality", "80", Dir + "/convert.jpg"}) != 0) {
            state.SkipWithError("convert failed (is ImageMagick installed?)");
            return;
        }
    }
}
BENCHMARK(BM_ConvertResize)->Unit(benchmark::kMillisecond)->UseRealTime();

// ImageMagick with its own reduced JPEG decode switched on, for reference.
void BM_ConvertResizeWithJpegSizeHint(benchmark::State& state)
{
    if (!MakeInput()) {
        state.SkipWithError("could not make the input JPEG");
        return;
    }
    for (auto _ : state) {
        if (Run({"convert", "-define", "jpeg:size=600x600", Input, "-resize", "300x300", "-quality", "80",
                Dir + "/convert-hint.jpg"})
            != 0) {
            state.SkipWithError("convert failed (is ImageMagick installed?)");
            return;
        }
    }
}
BENCHMARK(BM_ConvertResizeWithJpegSizeHint)->Unit(benchmark::kMillisecond)->UseRealTime();

// Hostile pictures: a 1 x 1 PNG with 1 GB of zeros deflated into its IDAT
// after the row, one with an iCCP profile inflating to 50 MB, and a TIFF
// that claims 46,340 x 768 pixels over a 180-byte strip.
void BM_DecodeHostileImage(benchmark::State& state, ImageBombs::Bytes (*make)(), int32_t type)
{
    const ImageBombs::Bytes bytes = make();
    for (auto _ : state) {
        XImage image;
        benchmark::DoNotOptimize(image.Decode(bytes.data(), bytes.size(), type));
    }
}
ImageBombs::Bytes PngIdatBomb() { return ImageBombs::PngWithIdatBomb(uint64_t{1} << 30); }
ImageBombs::Bytes PngIccpBomb() { return ImageBombs::PngWithIccpBomb(50u << 20); }
ImageBombs::Bytes TiffShortStrip() { return ImageBombs::TiffWithShortStrip(46340, 768, 180); }
BENCHMARK_CAPTURE(BM_DecodeHostileImage, PngIdatBomb1GB, PngIdatBomb, XImage::TypePng)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeHostileImage, PngIccpBomb50MB, PngIccpBomb, XImage::TypePng)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeHostileImage, TiffShortStrip, TiffShortStrip, XImage::TypeTiff)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove((Dir + "/ours.jpg").c_str());
    std::remove((Dir + "/convert.jpg").c_str());
    std::remove((Dir + "/convert-hint.jpg").c_str());
    std::remove(Input.c_str());
    rmdir(Dir.c_str());
    return 0;
}
