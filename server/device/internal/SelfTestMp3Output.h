#pragma once

#include "foundation/audio/CodecAbi.h"

#include <cstdint>
#include <memory>

class WaveFormat;

// The MP3 encode check's use of the transcoding stream's output stage: the
// stage set up for a file source in MP3 mode, and one block through it.
namespace selftest {

class Mp3Output;
struct Mp3OutputDeleter {
    void operator()(Mp3Output* output) const;
};

// The output stage for PCM in format; null when the encoder could not be
// created.
std::unique_ptr<Mp3Output, Mp3OutputDeleter> StartMp3Output(const WaveFormat& format);
// Encodes the block in place; the count of MP3 bytes it now holds.
uint32_t EncodeMp3Block(Mp3Output& output, DecodedBlock& block);

} // namespace selftest
