#pragma once

#include "foundation/audio/CodecAbi.h"

#include <cstdint>
#include <string>
#include <vector>

struct lame_global_struct;

// The MP3 encoder plug-in on LAME: constant bit rate, strictly ISO frames,
// no LAME or Xing header (the stream is sent as it is made, never rewritten).
// It takes 16-bit PCM of one or two channels at a rate MP3 has (8000 to
// 48000 Hz) and the options " -b <kbit/s> -cbr_only -force_iso="1"";
// anything else is refused at the start of the conversion.
class LameEncoder {
public:
    LameEncoder() = default;
    ~LameEncoder();
    LameEncoder(const LameEncoder&) = delete;
    LameEncoder& operator=(const LameEncoder&) = delete;

    // Parses the settings and sets the encoder up; false when refused.
    bool Begin(const EncoderConversion& conversion);
    // Encodes the block's PCM and points the block at the MP3 bytes made
    // (possibly none); a block with "last" also flushes what LAME holds.
    bool Encode(DecodedBlock& block);

private:
    lame_global_struct* lame_ = nullptr;
    uint16_t channels_ = 0;
    bool flushed_ = false;
    std::vector<uint8_t> output_;
    std::vector<int16_t> left_;
};

// The bit rate of settings in kbit/s, or 0 when they hold anything but the
// three options (exposed for tests).
int ParseEncoderSettings(const std::u16string& settings);
