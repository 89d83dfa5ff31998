#pragma once

#include "foundation/audio/PcmBuffer.h"
#include "foundation/audio/WaveFormat.h"

// The last stage of the conversion chain, for target encodings other than
// the block's own. There is no codec service behind it on this system: PCM
// becomes float at equal rates in-house; a block already in the target's
// encoding and rate passes through; any other target encoding fails.
class AcmStage {
public:
    // Prepares the conversion from input to target: true only for PCM to
    // float at equal rates.
    [[nodiscard]] bool Open(const WaveFormat& input, const WaveFormat& target);
    // Converts one block into output (which may borrow input's memory).
    [[nodiscard]] bool Convert(PcmBuffer& input, const WaveFormat& target, bool endOfStream);
    // Forgets the opened conversion.
    void Reset();

    PcmBuffer output;

private:
    PcmBuffer intermediate_;
    bool ownFloat_ = false;
};
