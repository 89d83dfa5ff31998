#pragma once

#include "foundation/audio/PcmBuffer.h"
#include "foundation/audio/WaveFormat.h"

#include <cstdint>
#include <vector>

// Formats and blocks the audio tests build, and their samples read back.
namespace pcmtest {

// A plain format (block align and byte rate left 0 for Set to fill in).
WaveFormat Plain(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits);
// An extensible format with its sub-format, valid bits and channel mask;
// cbSize as given (22 for the bare extensible part).
WaveFormat Extensible(const GUID& subFormat, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t validBits,
                      uint32_t channelMask, uint16_t cbSize = 22);

// A block owning a copy of bytes.
PcmBuffer Block(const WaveFormat& format, const std::vector<uint8_t>& bytes);
// A block of interleaved samples written by the format's layout.
PcmBuffer BlockOf(const WaveFormat& format, const std::vector<double>& samples);
// Every whole sample of the block, read by its layout.
std::vector<double> SamplesOf(const PcmBuffer& block);
std::vector<uint8_t> BytesOf(const PcmBuffer& block);

} // namespace pcmtest
