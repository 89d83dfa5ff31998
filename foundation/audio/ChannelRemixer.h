#pragma once

#include "foundation/audio/PcmBuffer.h"

#include <cstdint>

// Speaker positions of the built-in layouts. Which positions a channel count
// has, and in which order its channels carry them, comes from the count
// alone (1: FC; 2: FL FR; 3: FL FR LFE; 4: FL FR BL BR; 5: FL FR FC BL BR;
// 6: FL FR FC LFE BL BR; 7: and SL; 8: and SR); a channel mask is never read.
enum class SpeakerPosition : uint8_t { FL = 1, FR, FC, LFE, BL, BR, SL, SR };

// The channel number (1-based) that carries position in the layout of
// channels channels, 0 when that layout has no such speaker or the count is
// outside 1..8.
int ChannelOfPosition(int channels, SpeakerPosition position);

// The gain of input position pin into output position pout when nin channels
// become nout, before the per-output normalisation of BuildMatrices.
double RemixGain(int nin, int nout, SpeakerPosition pin, SpeakerPosition pout);

// Changes the channel count of PCM blocks by the 64 built-in matrices (one
// per pair of counts 1..8). Every output channel is the sum of gain x input
// over its inputs, written back with the layout's rounding and clipping.
class ChannelRemixer {
public:
    ChannelRemixer();

    // Fills the matrices of every pair of different counts from RemixGain,
    // then normalises each output: with three or fewer contributing inputs
    // negative gains turn positive; with more than one, a gain of exactly 1
    // becomes 0.7071; with none, every input gets max(0.44, 1 / nin).
    void BuildMatrices();
    // Makes the per-output gain lists of the pair (nin, nout); counts outside
    // 1..8 select nothing.
    void SelectMatrix(int nin, int nout);
    // Remixes input to nout channels into output. The same count passes
    // through (output borrows input). Fewer channels are remixed in place in
    // the input's memory; more go to own storage. False for counts outside
    // 1..8 or when memory is short.
    [[nodiscard]] bool Remix(PcmBuffer& input, int nout);

    PcmBuffer output;

private:
    struct Matrix {
        uint8_t inputChannel[8] = {};  // by position - 1: channel number, 0 absent
        uint8_t outputChannel[8] = {}; // by position - 1
        double gain[8][8] = {};        // [input position - 1][output position - 1]
    };
    struct Term {
        uint8_t channel = 0; // input channel number, 0 ends the list
        double gain = 0.0;
    };

    Matrix matrices_[8][8]; // [nin - 1][nout - 1]; equal counts stay empty
    int selectedIn_ = 0;
    int selectedOut_ = 0;
    Term gains_[8][8] = {}; // [output channel - 1][term]
};
