#pragma once

#include "foundation/audio/internal/RealFft.h"

#include <cstdint>
#include <vector>

namespace audio_internal {

// The long FIR of the rate converter, applied by FFT to blocks of B samples
// at the intermediate rate (K x the lower rate), where B = F / 2 and F is at
// least the block plus the filter, so that each block's linear convolution
// y (F samples, the last B of them its overlap into the next block) is
// computed whole.
//
// The intermediate signal never goes through the transforms as such. Below
// it, the input is zero-stuffed by K: only every K-th sample is non-zero, so
// the filter is split into its K phases h_r[n] = h[K n + r] and
// y[z + K n + r] = (x * h_r)[n] is computed at the input rate (one forward
// transform, K inverse ones). Above it, only every K-th output survives the
// decimation: the block is split the same way and the kept outputs are
// sum over r of (v_r * h_(d - r))[n] (K forward transforms, one inverse). The
// transforms are about F / K points instead of F, and every output is the
// same linear convolution.
class LongFilter {
public:
    enum class Direction : uint8_t {
        Interpolate, // zero-stuffed input below the intermediate rate
        Decimate,    // output decimated above it
    };

    LongFilter() = default;
    LongFilter(const LongFilter&) = delete;
    LongFilter& operator=(const LongFilter&) = delete;

    // taps filter coefficients, scaled by gain (the whole convolution is
    // multiplied by it), for blocks of block samples and a factor of 1, 2 or
    // 3. False when memory is short or the transforms cannot be planned.
    [[nodiscard]] bool Design(const double* taps, int64_t count, int64_t block, int64_t factor, Direction direction,
                              double gain);
    void Release();

    // Interpolate: x holds the block's frames input samples, placed at
    // z, z + K, z + 2K... of the block (z < K). Overlap-add into overlap:
    // y[0, block) is added to overlap[0, block), where the previous block's
    // tail lies, and y[block, 2 x block) replaces overlap[block, 2 x block).
    void Interpolate(const double* x, int64_t frames, int64_t z, double* overlap);
    // Decimate: v holds the block's block samples; writes y[d], y[d + K]...
    // up to 2 x block to out and returns how many (d < K).
    int64_t Decimate(const double* v, int64_t d, double* out);

    int64_t GetTransformSize() const { return size_; }

private:
    double* Spectrum(int64_t index) { return spectra_[static_cast<size_t>(index)].get(); }

    RealFft fft_;
    int64_t block_ = 0;
    int64_t factor_ = 1;
    int64_t size_ = 0; // M: points of each transform
    // Interpolate: the spectrum of phase r at r. Decimate: the spectrum that
    // multiplies input phase r at offset d at d x K + r.
    std::vector<FftArray> spectra_;
    FftArray padded_;
    FftArray spectrum_;
    FftArray product_;
    FftArray result_;
};

} // namespace audio_internal
