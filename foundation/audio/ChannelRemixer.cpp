/*
 * Changes the channel count of audio blocks by mixing each output channel as a weighted sum of
 * input channels. BuildMatrices works out the gains for the pairs of 1 to 8 channels and has to
 * run before the first real remix. SelectMatrix condenses one pair into a short list of terms per
 * output channel, and Remix applies those lists frame by frame. The selected pair is remembered,
 * so the lists are rebuilt only when a channel count changes.
 */
#include "foundation/audio/ChannelRemixer.h"

#include <algorithm>

namespace {

constexpr double kSqrtHalf = 0.7071067811865476;
constexpr double kSqrtTwo = 1.4142135623730951;
// 1 - sqrt(1/2): the share of each extra input when several fold into fewer outputs.
constexpr double kFoldShare = 0.2928932188134524;
constexpr double kLeastGain = 0.44;

using enum SpeakerPosition;

// Channel number of each position (FL..SR) in the layout of 1..8 channels.
constexpr uint8_t kLayouts[8][8] = {
    {0, 0, 1, 0, 0, 0, 0, 0}, // 1: FC
    {1, 2, 0, 0, 0, 0, 0, 0}, // 2: FL FR
    {1, 2, 0, 3, 0, 0, 0, 0}, // 3: FL FR LFE
    {1, 2, 0, 0, 3, 4, 0, 0}, // 4: FL FR BL BR
    {1, 2, 3, 0, 4, 5, 0, 0}, // 5: FL FR FC BL BR
    {1, 2, 3, 4, 5, 6, 0, 0}, // 6: FL FR FC LFE BL BR
    {1, 2, 3, 4, 5, 6, 7, 0}, // 7: and SL
    {1, 2, 3, 4, 5, 6, 7, 8}, // 8: and SR
};

bool Has(int channels, SpeakerPosition position) { return ChannelOfPosition(channels, position) != 0; }

bool IsSurround(SpeakerPosition p) { return p == BL || p == BR || p == SL || p == SR; }

// The only routes by which a surround input reaches another position of a
// layout of two or more channels.
bool IsSurroundRoute(SpeakerPosition pin, SpeakerPosition pout)
{
    return (pin == SL && (pout == FL || pout == BL)) || (pin == SR && (pout == FR || pout == BR)) ||
           (pin == BL && pout == FL) || (pin == BR && pout == FR);
}

// Tables are indexed from 0, while positions count from 1.
SpeakerPosition PositionAt(int index) { return static_cast<SpeakerPosition>(index + 1); }

// Each gain list ends at the first term with channel 0 or after its eight slots. Channel numbers
// count from 1, hence the - 1 when the frame is indexed.
template <SampleLayout L>
void RemixFrames(const uint8_t* in, uint8_t* out, uint32_t frames, int nin, int nout, const auto& gains)
{
    using S = pcm::Sample<L>;
    constexpr uint32_t B = S::kBytes;
    double frame[8];
    for (uint32_t f = 0; f < frames; ++f) {
        // The whole frame is read before any output is written: in place,
        // the outputs overwrite the inputs of this same frame.
        const uint8_t* src = in + static_cast<size_t>(f) * nin * B;
        for (int c = 0; c < nin; ++c)
            frame[c] = S::Read(src + c * B);
        // In place this never reaches a frame still to be read, because nout is then smaller than
        // nin: from 6 to 2 channels of 2 bytes, frame 1 is read at byte 12 and written at byte 4.
        uint8_t* dst = out + static_cast<size_t>(f) * nout * B;
        for (int j = 0; j < nout; ++j) {
            double sum = 0.0;
            for (const auto& term : gains[j]) {
                if (term.channel == 0)
                    break;
                sum += term.gain * frame[term.channel - 1];
            }
            S::Write(dst + j * B, sum);
        }
    }
}

} // namespace

// Returns the channel number counted from 1; 0 means that the layout lacks the position or an
// argument is out of range.
int ChannelOfPosition(int channels, SpeakerPosition position)
{
    const int p = static_cast<int>(position);
    if (channels < 1 || channels > 8 || p < 1 || p > 8)
        return 0;
    return kLayouts[channels - 1][p - 1];
}

// Gain with which the input at pin enters the output at pout. Expects different channel counts and
// positions that exist in their layouts. BuildMatrices still adjusts the result once it knows how
// many inputs share an output.
double RemixGain(int nin, int nout, SpeakerPosition pin, SpeakerPosition pout)
{
    // Two inputs give 0.5; from three inputs on, 1 / nin lies below the floor and a is 0.44.
    const double a = std::max(kLeastGain, 1.0 / nin);
    if (nin == 1)
        return 1.0;
    if (pout == LFE) {
        if (pin == LFE)
            return 1.0;
        // An input LFE channel alone feeds the output LFE. Without one, the general rules below
        // decide.
        if (Has(nin, LFE))
            return 0.0;
    }
    if (nin < nout) {
        if (pin == pout)
            return 1.0;
        // Both positions have a counterpart of their own, so nothing crosses over.
        if (Has(nin, pout) && Has(nout, pin))
            return 0.0;
        // New back and side channels draw on the front channel of their own side: from 2 to 6
        // channels, BL is 0.7071 * FL.
        if (pout == BL || pout == SL)
            return pin == FL ? kSqrtHalf : 0.0;
        if (pout == BR || pout == SR)
            return pin == FR ? kSqrtHalf : 0.0;
        // From 2 to 6 channels the new FC becomes 0.5 * FL + 0.5 * FR.
        return a;
    }
    // Fewer outputs than inputs. From 6 to 2 channels the left output becomes 0.7071 * FL + 0.44 *
    // FC + 0.44 * LFE - 0.44 * BL; BR adds nothing to it, since its only route here leads to FR.
    double gain;
    if (pin == pout)
        gain = nout > 1 ? kSqrtHalf : a;
    else if (Has(nout, pin))
        gain = 0.0;
    else
        gain = std::max(kLeastGain, kFoldShare / (nin - nout)); // nin > nout here
    if (pin != pout && IsSurround(pin)) {
        gain = -gain;
        if (nout > 1 && !IsSurroundRoute(pin, pout))
            gain = 0.0;
    }
    // A centre that remains among several outputs takes the input centre unchanged and nothing
    // else.
    if (pout == FC && nout > 1)
        gain = pin == FC ? 1.0 : 0.0;
    // From stereo to mono each side enters with 0.44 * 1.4142, about 0.62.
    if (nout == 1 && (pin == FL || pin == FR))
        gain *= kSqrtTwo;
    return gain;
}

ChannelRemixer::ChannelRemixer() = default;

void ChannelRemixer::BuildMatrices()
{
    for (int nin = 1; nin <= 8; ++nin) {
        for (int nout = 1; nout <= 8; ++nout) {
            Matrix& m = matrices_[nin - 1][nout - 1];
            m = Matrix{};
            // Equal counts keep a zero matrix, because Remix copies such blocks without using it.
            if (nin == nout)
                continue;
            for (int p = 0; p < 8; ++p) {
                m.inputChannel[p] = kLayouts[nin - 1][p];
                m.outputChannel[p] = kLayouts[nout - 1][p];
            }
            for (int pin = 0; pin < 8; ++pin)
                for (int pout = 0; pout < 8; ++pout)
                    if (m.inputChannel[pin] && m.outputChannel[pout])
                        m.gain[pin][pout] = RemixGain(nin, nout, PositionAt(pin), PositionAt(pout));
            for (int pout = 0; pout < 8; ++pout) {
                if (!m.outputChannel[pout])
                    continue;
                // Counted before any gain of this output is changed, so the adjustments below see
                // the same number for each input.
                int sources = 0;
                for (int pin = 0; pin < 8; ++pin)
                    if (m.inputChannel[pin] && m.gain[pin][pout] != 0.0)
                        ++sources;
                for (int pin = 0; pin < 8; ++pin) {
                    if (!m.inputChannel[pin])
                        continue;
                    double& g = m.gain[pin][pout];
                    // With up to three sources the subtracted surrounds are added instead: from 4
                    // to 2 channels, left is 0.7071 * FL + 0.44 * BL. The four sources of the 6 to
                    // 2 case keep the minus sign.
                    if (sources <= 3 && g < 0.0)
                        g = -g;
                    // A full-level input is lowered when others join it: from 3 to 4 channels LFE
                    // also enters FL, so FL's own gain drops from 1.0 to 0.7071.
                    if (sources > 1 && g == 1.0)
                        g = kSqrtHalf;
                    // An output that no rule feeds gets a mix of all inputs instead of silence:
                    // from 4 to 3 channels, LFE takes each input at 0.44.
                    if (sources == 0)
                        g = std::max(kLeastGain, 1.0 / nin);
                }
            }
        }
    }
}

void ChannelRemixer::SelectMatrix(int nin, int nout)
{
    if (nin < 1 || nin > 8 || nout < 1 || nout > 8) {
        // Zero marks an unusable selection, which Remix checks for and refuses.
        selectedIn_ = 0;
        selectedOut_ = 0;
        return;
    }
    selectedIn_ = nin;
    selectedOut_ = nout;
    const Matrix& m = matrices_[nin - 1][nout - 1];
    for (int j = 1; j <= 8; ++j) {
        Term* list = gains_[j - 1];
        // Clearing all eight slots leaves channel 0 behind the last term, the end mark that
        // RemixFrames looks for.
        std::fill(list, list + 8, Term{});
        if (j > nout)
            continue;
        // Finds the position that output channel j carries, since the matrix is indexed by
        // position and not by channel.
        int pout = 0;
        while (pout < 8 && m.outputChannel[pout] != j)
            ++pout;
        int count = 0;
        for (int pin = 0; pout < 8 && pin < 8; ++pin)
            if (m.inputChannel[pin] && m.gain[pin][pout] != 0.0)
                list[count++] = Term{m.inputChannel[pin], m.gain[pin][pout]};
    }
}

bool ChannelRemixer::Remix(PcmBuffer& input, int nout)
{
    const int nin = input.format->nChannels;
    if (nout == nin) {
        output.Copy(input);
        return true;
    }
    if (nin != selectedIn_ || nout != selectedOut_)
        SelectMatrix(nin, nout);
    if (selectedIn_ < 1 || selectedIn_ > 8 || selectedOut_ < 1 || selectedOut_ > 8)
        return false;

    const uint32_t bytesPerSample = input.format.BytesPerSample();
    // The divisions round down, so a partial frame at the end is dropped.
    const uint32_t frames = input.GetLength() / bytesPerSample / static_cast<uint32_t>(nin);
    WaveFormat format = input.format;
    format.SetChannels(static_cast<uint16_t>(nout));
    const SampleLayout layout = LayoutOf(input.format);
    // More channels make each frame longer than its source, so writing in place would overwrite
    // input not yet read; this case needs memory of its own.
    if (nout > nin) {
        if (!output.AllocateFrames(frames, format))
            return false;
        // Samples of an unknown layout are never written: start from silence
        // rather than hand out whatever the fresh memory held.
        if (layout == SampleLayout::Unsupported &&
            !output.Resize(output.GetCapacity(), PcmBuffer::Fill::Silence, PcmBuffer::Keep::No))
            return false;
    } else {
        // In place: each frame is read whole before its outputs are written,
        // and an output frame is never longer than the input frame it replaces.
        output.Copy(input);
        // Set after the copy, which brings along the input's format with the old channel count.
        output.format = format;
    }
    // Multiplied in 64 bits so the product cannot wrap, then limited to the capacity. Ten 16-bit
    // frames going from 6 to 2 channels shrink from 120 to 40 bytes.
    const uint64_t outputBytes = static_cast<uint64_t>(frames) * nout * bytesPerSample;
    output.SetLength(static_cast<uint32_t>(std::min<uint64_t>(output.GetCapacity(), outputBytes)));
    // An empty block still succeeds, with the output's format and length already set.
    if (frames == 0 || !input.GetData())
        return true;

    const uint8_t* in = input.GetData();
    uint8_t* out = output.GetData();
    pcm::WithLayout(layout, [&](auto l) {
        if constexpr (decltype(l)::value != SampleLayout::Unsupported)
            RemixFrames<decltype(l)::value>(in, out, frames, nin, nout, gains_);
    });
    return true;
}
