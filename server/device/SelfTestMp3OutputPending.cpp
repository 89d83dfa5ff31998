// The MP3 encode check while this build has no transcoding output stage:
// no encoder can be set up.
#include "server/device/internal/SelfTestMp3Output.h"

namespace selftest {

class Mp3Output {};

void Mp3OutputDeleter::operator()(Mp3Output* output) const
{
    delete output;
}

std::unique_ptr<Mp3Output, Mp3OutputDeleter> StartMp3Output(const WaveFormat&)
{
    return nullptr;
}

uint32_t EncodeMp3Block(Mp3Output&, DecodedBlock&)
{
    return 0;
}

} // namespace selftest
