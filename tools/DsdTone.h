#pragma once

// A DSD test tone and its DSF file, for the build's self-test reference files
// (make-test-dsf) and the codec tests: a second-order delta-sigma modulator of
// a 1 kHz sine at -6 dBFS, and the DSF container around its bits.

#include <cmath>
#include <cstdint>
#include <vector>

namespace dsdtone {

// The bits of each channel in time order (one bool per DSD sample).
inline std::vector<std::vector<bool>> ModulateTone(uint32_t dsdRate, double seconds, uint16_t channels)
{
    const uint64_t count = static_cast<uint64_t>(dsdRate * seconds);
    std::vector<std::vector<bool>> bits(channels, std::vector<bool>(count));
    for (uint16_t c = 0; c < channels; ++c) {
        double first = 0;
        double second = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const double x = 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / dsdRate);
            const double y = second >= 0 ? 1.0 : -1.0;
            first += x - y;
            second += first - y;
            bits[c][i] = y > 0;
        }
    }
    return bits;
}

// A DSF file (version 1, 4096-byte blocks per channel, least significant bit
// first) holding the bits at dsdRate.
inline std::vector<uint8_t> MakeDsf(const std::vector<std::vector<bool>>& bits, uint32_t dsdRate)
{
    const auto appendLe = [](std::vector<uint8_t>& out, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    const auto appendText = [](std::vector<uint8_t>& out, const char* text) {
        for (const char* c = text; *c != '\0'; ++c)
            out.push_back(static_cast<uint8_t>(*c));
    };
    const uint32_t channels = static_cast<uint32_t>(bits.size());
    const uint64_t samples = bits[0].size();
    constexpr uint32_t kBlock = 4096;
    const uint64_t blocks = (samples + kBlock * 8 - 1) / (kBlock * 8);
    std::vector<uint8_t> data(blocks * kBlock * channels, 0);
    for (uint32_t c = 0; c < channels; ++c) {
        for (uint64_t i = 0; i < samples; ++i) {
            if (!bits[c][i])
                continue;
            const uint64_t byte = i / 8;
            const uint64_t at = (byte / kBlock) * kBlock * channels + c * kBlock + byte % kBlock;
            data[at] |= static_cast<uint8_t>(1u << (i % 8)); // oldest sample in the lowest bit
        }
    }
    std::vector<uint8_t> out;
    appendText(out, "DSD ");
    appendLe(out, 28, 8);
    appendLe(out, 92 + data.size(), 8);
    appendLe(out, 0, 8);
    appendText(out, "fmt ");
    appendLe(out, 52, 8);
    appendLe(out, 1, 4);                     // version
    appendLe(out, 0, 4);                     // DSD raw
    appendLe(out, channels == 2 ? 2 : 1, 4); // channel type
    appendLe(out, channels, 4);
    appendLe(out, dsdRate, 4);
    appendLe(out, 1, 4); // bits per sample: LSB first
    appendLe(out, samples, 8);
    appendLe(out, kBlock, 4);
    appendLe(out, 0, 4);
    appendText(out, "data");
    appendLe(out, 12 + data.size(), 8);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace dsdtone
