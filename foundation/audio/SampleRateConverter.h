#pragma once

#include "foundation/audio/PcmBuffer.h"
#include "foundation/audio/PcmFifo.h"
#include "foundation/audio/SampleLayout.h"
#include "foundation/audio/WaveFormat.h"
#include "foundation/audio/internal/LongFilter.h"

#include <cstdint>
#include <vector>

// The Kaiser window's beta for a stop-band attenuation in decibels.
double KaiserBeta(double attenuation);
// The modified Bessel function of order 0 by its first 16 series terms.
double BesselI0(double x);

// Changes the sample rate of a stream of interleaved PCM blocks, in double
// precision, for every pair of rates whose reduced factor (the input rate
// over the common divisor upward, the output rate over it downward) is 1,
// even or divisible by 3.
//
// Two stages of Kaiser-windowed sinc filters designed for 170 dB of
// stop-band attenuation: a polyphase FIR on a virtual common rate, and a long
// FIR (16383 taps or more, transition under 100 Hz) applied by FFT with
// overlap-add at K x the lower rate (K of 1, 2 or 3). Upward the polyphase
// stage runs first and the output is decimated by K after the FFT stage;
// downward the input is zero-stuffed by K, filtered by FFT and then brought
// to the output rate by the polyphase stage.
//
// The converter discards its own delay at the start of the stream, flushes
// its filters with 16384 frames of silence at the end and cuts the output to
// exactly floor(output rate x input frames / input rate) frames. The first
// block fixes the design: a later block of another rate, channel count or
// layout is refused, never converted at the wrong pitch.
class SampleRateConverter {
public:
    // The figures of a design (for the benchmark, the tests and the log).
    struct Design {
        uint32_t channels = 0;
        uint32_t inputRate = 0;
        uint32_t outputRate = 0;
        uint32_t bytesPerSample = 0;
        SampleLayout layout = SampleLayout::Unsupported;
        bool up = false;
        int64_t factor = 0;         // K: the intermediate rate is K x the lower rate
        int64_t virtualRate = 0;    // ticks per second of the polyphase stage
        int64_t phases = 0;         // polyphase rows
        int64_t step = 0;           // ticks per polyphase output
        int64_t polyphaseTaps = 0;  // taps of the polyphase filter
        int64_t tapsPerPhase = 0;   // columns of its rows
        int64_t fftTaps = 0;        // taps of the long filter
        int64_t fftSize = 0;        // F; blocks of F / 2 samples at the intermediate rate
        int64_t latency = 0;        // output frames discarded at the start
    };

    SampleRateConverter() = default;
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;
    ~SampleRateConverter();

    // Releases any earlier design, then designs both stages from input to
    // outputRate. True without filters when the rates are equal. False for
    // no channels, more than 8, fewer than 8 bits per sample, a zero rate, a
    // reduced factor it does not support (5, 7, 25...), a virtual rate past
    // 32 bits or a long filter past 2^20 points, or when memory is short.
    [[nodiscard]] bool Init(const WaveFormat& input, uint32_t outputRate);
    // Converts one block; the result is in output, in the input's format at
    // the output rate, valid until the next call. endOfStream marks the last
    // block. False before Init, for a block whose rate, channel count or
    // layout differ from the design, and when memory is short.
    [[nodiscard]] bool Process(PcmBuffer& input, bool endOfStream);
    // Frees every table and array and forgets the design and the stream.
    void Release();

    const Design& GetDesign() const { return design_; }

    PcmBuffer output;

private:
    struct Step {
        int64_t produced = 0; // o: frames the block step computed
        int64_t skipped = 0;  // v: of those, discarded as delay
        int64_t kept = 0;     // u: of those, added to the output's length
        bool trimmed = false; // the end of the stream was cut in this step
    };

    bool DesignUp(int64_t g);
    bool DesignDown(int64_t g);
    bool DesignLongFilter(int64_t taps, double cutoff, double rate, double gain);
    bool MakePolyphaseRows(int64_t width, int64_t sourceRate);
    bool MakePhaseTables(int64_t entries, int64_t firstTick);
    bool AllocateChannels();

    int64_t NeedUp() const;
    int64_t NeedDown() const;
    bool ProcessUp(PcmBuffer& block, int64_t frames, int64_t need, bool last);
    bool ProcessDown(PcmBuffer& block, int64_t frames, int64_t need, bool last);
    Step LatencyAndEnd(int64_t produced, bool last);
    bool WriteOutput(const Step& step);
    void ReadBlock(PcmBuffer& block, int64_t frames, int64_t need, std::vector<std::vector<double>>& to, int64_t at);

    Design design_;
    bool ready_ = false;
    bool equalRates_ = false;

    // Polyphase filter: rows of tapsPerPhase coefficients; for each output
    // the row (phase) and how many input frames the next output moves on.
    std::vector<double> rows_;
    std::vector<int32_t> phaseTable_;
    std::vector<int32_t> advanceTable_;
    // Long filter, in blocks of half_ samples at the intermediate rate; up,
    // the samples it keeps of one block and channel.
    audio_internal::LongFilter longFilter_;
    int64_t half_ = 0;
    std::vector<double> filtered_;

    // Per channel.
    std::vector<std::vector<double>> work_;     // up: the polyphase stage's block
    std::vector<std::vector<double>> history_;  // up: input frames; down: filtered samples
    std::vector<std::vector<double>> tail_;     // up: decimated overlap of the previous block
    std::vector<std::vector<double>> block_;    // down: the block's input frames
    std::vector<std::vector<double>> produced_; // the block's output samples

    int64_t held_ = 0;          // up: frames in the history
    int64_t position_ = 0;      // tick of the next polyphase output, from the history's start
    int64_t phaseIndex_ = 0;
    int64_t offset_ = 0;        // up: decimation offset; down: zero-stuffing offset
    int64_t latency_ = 0;       // output frames still to discard
    bool first_ = true;
    uint64_t inputFrames_ = 0;  // frames through the filters, silence included
    uint64_t emittedFrames_ = 0;
    uint64_t totalInputBytes_ = 0;
    uint64_t totalOutputBytes_ = 0;

    PcmFifo queue_;
};
