#include "foundation/audio/internal/LongFilter.h"

#include <algorithm>
#include <cstring>

namespace audio_internal {

namespace {

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The smallest 2^a or 3 x 2^a not below n: sizes FFTW transforms fast.
int64_t TransformSize(int64_t n)
{
    int64_t p = 2;
    while (p < n)
        p *= 2;
    const int64_t three = p / 4 * 3;
    return three >= n && three >= 2 ? three : p;
}

} // namespace

void LongFilter::Release()
{
    fft_.Reset();
    spectra_.clear();
    padded_.reset();
    spectrum_.reset();
    product_.reset();
    result_.reset();
    block_ = size_ = 0;
    factor_ = 1;
}

bool LongFilter::Design(const double* taps, int64_t count, int64_t block, int64_t factor, Direction direction,
                        double gain)
{
    Release();
    block_ = block;
    factor_ = factor;
    const int64_t k = factor;
    const int64_t phaseTaps = CeilDiv(count, k);
    // Long enough for every phase's whole linear convolution (no wrap) and
    // for every output of the 2 x block the caller reads.
    const int64_t longest = direction == Direction::Interpolate ? CeilDiv(block, k) + phaseTaps
                                                                : CeilDiv(block, k) + phaseTaps + 1;
    size_ = TransformSize(std::max(longest, CeilDiv(2 * block, k) + 1));
    if (size_ > INT32_MAX || !fft_.Plan(static_cast<uint32_t>(size_)))
        return false;
    const auto m = static_cast<size_t>(size_);
    padded_ = AllocateFftArray(m);
    spectrum_ = AllocateFftArray(m + 2);
    product_ = AllocateFftArray(m + 2);
    result_ = AllocateFftArray(m);
    if (!padded_ || !spectrum_ || !product_ || !result_)
        return false;

    // FFTW's pair returns M times its input.
    const double scale = gain / static_cast<double>(size_);
    // The phase of h starting at tap first, delayed by delay samples.
    auto phaseSpectrum = [&](int64_t first, int64_t delay) -> FftArray {
        FftArray spectrum = AllocateFftArray(m + 2);
        if (!spectrum)
            return spectrum;
        std::fill(padded_.get(), padded_.get() + m, 0.0);
        for (int64_t n = 0; first + k * n < count; ++n)
            padded_[static_cast<size_t>(n + delay)] = taps[first + k * n] * scale;
        fft_.Forward(padded_.get(), spectrum.get());
        return spectrum;
    };
    if (direction == Direction::Interpolate) {
        for (int64_t r = 0; r < k; ++r)
            spectra_.push_back(phaseSpectrum(r, 0));
    } else {
        // Output d + K i takes input K q + r through tap K (i - q) + d - r:
        // phase d - r, or phase d - r + K one sample later when d < r.
        for (int64_t d = 0; d < k; ++d)
            for (int64_t r = 0; r < k; ++r)
                spectra_.push_back(d >= r ? phaseSpectrum(d - r, 0) : phaseSpectrum(d - r + k, 1));
    }
    for (const FftArray& s : spectra_)
        if (!s)
            return false;
    return true;
}

void LongFilter::Interpolate(const double* x, int64_t frames, int64_t z, double* overlap)
{
    const auto m = static_cast<size_t>(size_);
    const int64_t k = factor_, block = block_, length = 2 * block_;
    std::copy(x, x + frames, padded_.get());
    std::fill(padded_.get() + frames, padded_.get() + m, 0.0);
    fft_.Forward(padded_.get(), spectrum_.get());
    for (int64_t r = 0; r < k; ++r) {
        fft_.Multiply(product_.get(), spectrum_.get(), Spectrum(r));
        fft_.Inverse(product_.get(), result_.get());
        // y[z + K n + r] is this phase's n-th sample; below z, y is 0.
        const double* phase = result_.get();
        int64_t n = 0, at = z + r;
        for (; at < block; ++n, at += k)
            overlap[at] += phase[n];
        for (; at < length; ++n, at += k)
            overlap[at] = phase[n];
    }
}

int64_t LongFilter::Decimate(const double* v, int64_t d, double* out)
{
    const auto m = static_cast<size_t>(size_);
    const int64_t k = factor_;
    for (int64_t r = 0; r < k; ++r) {
        double* padded = padded_.get();
        int64_t n = 0;
        for (int64_t at = r; at < block_; at += k)
            padded[n++] = v[at];
        std::fill(padded + n, padded + m, 0.0);
        fft_.Forward(padded, spectrum_.get());
        if (r == 0)
            fft_.Multiply(product_.get(), spectrum_.get(), Spectrum(d * k + r));
        else
            fft_.MultiplyAdd(product_.get(), spectrum_.get(), Spectrum(d * k + r));
    }
    fft_.Inverse(product_.get(), result_.get());
    const int64_t count = CeilDiv(2 * block_ - d, k);
    std::copy(result_.get(), result_.get() + count, out);
    return count;
}

} // namespace audio_internal
