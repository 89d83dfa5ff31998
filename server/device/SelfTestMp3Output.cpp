// The MP3 encode check on the transcoding stream's output stage.
#include "server/device/internal/SelfTestMp3Output.h"

#include "foundation/audio/WaveFormat.h"
#include "server/device/SelfTest.h"
#include "server/device/StreamConversion.h"

namespace selftest {

class Mp3Output {
public:
    StreamOutput output;
};

void Mp3OutputDeleter::operator()(Mp3Output* output) const
{
    delete output;
}

std::unique_ptr<Mp3Output, Mp3OutputDeleter> StartMp3Output(const WaveFormat& format)
{
    std::unique_ptr<Mp3Output, Mp3OutputDeleter> stage(new Mp3Output);
    WaveFormat target;
    target.Set(format);
    // The stream's own settings do not apply: the encoder runs at its default
    // bit rate.
    // The self-test reports its own failures; the encoder writes no debug lines.
    XStr failure;
    if (!SetupMp3Encoder(stage->output, target, SourceKind::File, OutputMode::Mp3, StreamSettings{},
                         GetSelfTestSources().programFolder, nullptr, failure))
        return nullptr;
    return stage;
}

uint32_t EncodeMp3Block(Mp3Output& stage, DecodedBlock& block)
{
    stage.output.ProcessBlock(block);
    return block.data ? block.length : 0;
}

} // namespace selftest
