// The MP3 encode check: the reference wave decoded and passed block by block
// through the stream's MP3 output stage.
#include "server/device/SelfTest.h"

#include "foundation/audio/CodecWrappers.h"
#include "foundation/audio/WaveFormat.h"
#include "server/device/internal/SelfTestDecode.h"
#include "server/device/internal/SelfTestMp3Output.h"

XStr TestEncodeMp3()
{
    const XStr local = AcquireTestVector(u"Wave.wav");
    if (local.IsEmpty())
        return u"Could not get test vector";
    clTwDecoder decoder;
    XStr error = selftest::OpenForDecoding(local, local, decoder);
    if (!error.IsEmpty())
        return error;
    // Lives outside the callback so that one encoder serves all blocks.
    std::unique_ptr<selftest::Mp3Output, selftest::Mp3OutputDeleter> output;
    uint64_t encoded = 0;
    selftest::DecodeRun run;
    error = selftest::DecodeAllBlocks(decoder, local, run, [&](DecodedBlock& block) {
        // The output is started on the first block, because the format is taken from the block
        // itself. If it cannot start, the returned text ends the decode loop and becomes the row's
        // error.
        if (!output) {
            WaveFormat format;
            // The size covers the whole extended format, not just its leading Format member.
            format.Set(&block.format.Format, sizeof block.format);
            output = selftest::StartMp3Output(format);
            if (!output)
                return XStr(u"Could not create enocder");
        }
        encoded += selftest::EncodeMp3Block(*output, block);
        return XStr();
    });
    if (!error.IsEmpty())
        return error;
    // A run without an error still fails if no block left any bytes after encoding.
    if (encoded == 0)
        return u"No MP3 data returned by encoder";
    return {};
}
