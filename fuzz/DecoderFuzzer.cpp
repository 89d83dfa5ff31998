#include "plugins/dsd/DsdDecoder.h"
#include "plugins/ffmpeg/FfmpegDecoder.h"
#include "plugins/wavpack/WavpackDecoder.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Audio files come from the user's folders and from radio stations. The
// first byte picks a decoder and the extension the file gets; the rest is
// the file. It is opened, decoded for a bounded number of blocks, moved by
// SetPosition and decoded a little more: no input may crash a decoder, read
// outside its buffers or hand out a block that is not whole frames.
namespace {

struct Choice {
    const char* extension;
    int decoder; // 0 FFmpeg, 1 DSD, 2 WavPack
    bool dop;
};

constexpr Choice kChoices[] = {
    {".flac", 0, false}, {".mp3", 0, false}, {".m4a", 0, false}, {".aac", 0, false}, {".wav", 0, false},
    {".aiff", 0, false}, {".w64", 0, false}, {".ogg", 0, false}, {".opus", 0, false}, {".ape", 0, false},
    {".mpc", 0, false}, {".wma", 0, false}, {".dsf", 1, false}, {".dff", 1, true}, {".wv", 2, false},
    {".wv", 2, true},
};

std::unique_ptr<DecoderInstance> Make(int decoder)
{
    switch (decoder) {
    case 0:
        return std::make_unique<FfmpegDecoder>(nullptr);
    case 1:
        return std::make_unique<DsdFileDecoder>(nullptr);
    default:
        return std::make_unique<WavpackDecoder>(nullptr);
    }
}

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

int DecodeSome(DecoderInstance& decoder, int blocks)
{
    int decoded = 0;
    for (int i = 0; i < blocks; ++i) {
        DecodedBlock block{};
        if (decoder.DecodeBlock(block) == 0)
            break;
        const uint16_t align = block.format.Format.nBlockAlign;
        Check(align != 0 && block.length % align == 0);
        ++decoded;
        if (block.last)
            break;
    }
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const Choice& choice = kChoices[data[0] % (sizeof kChoices / sizeof kChoices[0])];
    const std::string path = "/tmp/decoder-fuzzer-" + std::to_string(getpid()) + choice.extension;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

    std::unique_ptr<DecoderInstance> decoder = Make(choice.decoder);
    if (choice.dop) {
        CodecProperty property{};
        decoder->Set(kPropertyForceDop, property);
    }
    const XStr wide(path.c_str(), true);
    DecoderOpenRequest request{};
    request.path = wide.GetText();
    request.flags = kDecoderOpenForDecoding;
    if (decoder->Open(request) != 0) {
        DecodeSome(*decoder, 64);
        decoder->SetPosition(size > 4 ? data[size / 2] * 97 : 0);
        DecodeSome(*decoder, 8);
    }
    decoder.reset();
    std::remove(path.c_str());
    return 0;
}
