#pragma once

#include "foundation/audio/AcmStage.h"
#include "foundation/audio/ChannelRemixer.h"
#include "foundation/audio/PcmBuffer.h"
#include "foundation/audio/SampleRateConverter.h"
#include "foundation/audio/WaveFormat.h"

#include <cstdint>

// Converts destination to bits bits of PCM (asFloat false) or float (true),
// from source of PCM 8, 16, 24 or 32 bits or float 32 or 64 bits, through a
// 32-bit integer at full scale 2^31: narrowing truncates toward minus
// infinity (24 to 16 bits keeps the top 16), float is limited to full scale
// (NaN gives the lowest value). A source already in that form is borrowed as
// it is. A source at least as wide is converted in place in its own memory
// (destination borrows it); a narrower one into destination's own storage.
// False for encodings outside those, or when memory is short.
[[nodiscard]] bool ConvertSampleFormat(PcmBuffer& destination, PcmBuffer& source, uint16_t bits, bool asFloat);
// Whether ConvertSampleFormat can convert source to that form.
bool IsSampleFormatConvertible(const WaveFormat& source, uint16_t bits, bool asFloat);

// Turns the decoded blocks of one stream into a target format, block after
// block: sample format, then channel count, then sample rate, then encoding.
// The remix matrices are built on the first block that changes the channel
// count; the rate converter's design is fixed by the first block and kept
// for the converter's life.
class PcmConverter {
public:
    // On true, output holds the block in the target's effective tag, bit
    // count, channel count and rate; it refers to the converter's own memory
    // or, where stages ran in place or passed through, to input's, and stays
    // valid until the next call. endOfStream marks the last block, which
    // flushes the rate converter. A block already in the target format passes
    // through without a copy.
    [[nodiscard]] bool Convert(PcmBuffer& input, const WaveFormat& target, bool endOfStream);
    // Forgets the remix selection, the rate converter's design and the
    // encoding stage; the next block starts afresh.
    void Reset();

    PcmBuffer output;

private:
    PcmBuffer formatStage_;
    ChannelRemixer remixer_;
    SampleRateConverter resampler_;
    AcmStage acm_;
    bool matricesDirty_ = true;
    bool resamplerDirty_ = true;
};
