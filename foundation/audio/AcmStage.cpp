/*
 * Passes a block through when its format tag and rate match the target's, and otherwise turns PCM
 * into float at an unchanged rate.
 */
#include "foundation/audio/AcmStage.h"

#include "foundation/audio/PcmConverter.h"

bool AcmStage::Open(const WaveFormat& input, const WaveFormat& target)
{
    if (input.FormatTag() == WAVE_FORMAT_PCM && target.FormatTag() == WAVE_FORMAT_IEEE_FLOAT &&
        input->nSamplesPerSec == target->nSamplesPerSec) {
        ownFloat_ = true;
        return true;
    }
    // Other encodings (ADPCM, A-law, MPEG...) would need a codec service,
    // which this system does not have.
    return false;
}

bool AcmStage::Convert(PcmBuffer& input, const WaveFormat& target, bool endOfStream)
{
    if (input.format.FormatTag() == target.FormatTag() && input.format->nSamplesPerSec == target->nSamplesPerSec) {
        output.Copy(input);
        return true;
    }
    // Opens itself on first need. Afterwards the formats are not examined again, so a change of
    // formats calls for Reset first.
    if (!ownFloat_ && !Open(input.format, target))
        return false;
    if (!ConvertSampleFormat(intermediate_, input, 32, true))
        return false;
    // The copy may borrow memory, so intermediate_ is a member that outlives the call.
    output.Copy(intermediate_);
    return true;
}

void AcmStage::Reset() { ownFloat_ = false; }
