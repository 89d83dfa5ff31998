#pragma once

// Test support: small DSF and DSDIFF files written byte by byte, with an
// optional ID3v2 tag (the DSF metadata block, or a DSDIFF "ID3 " chunk).

#include <cstdint>
#include <string>

// One-bit samples per channel, stored as blocks of 4096 bytes per channel.
std::string MakeDsf(uint32_t channels, uint32_t sampleRate, uint64_t samplesPerChannel, const std::string& id3);
// Uncompressed DSD sound data, or (dstFrames > 0) a "DST " chunk whose frame
// table says dstFrames frames at 75 frames per second.
std::string MakeDff(uint16_t channels, uint32_t sampleRate, uint64_t samplesPerChannel, const std::string& id3,
    uint32_t dstFrames = 0);
