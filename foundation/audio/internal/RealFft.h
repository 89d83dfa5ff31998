#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct fftw_plan_s;

namespace audio_internal {

struct FftMemoryFree {
    void operator()(double* p) const;
};
// Arrays of doubles aligned as the transforms want them; complex values are
// stored as (real, imaginary) pairs.
using FftArray = std::unique_ptr<double[], FftMemoryFree>;
// A zeroed array of n doubles, or null when memory is short.
FftArray AllocateFftArray(size_t n);

// The real discrete Fourier transform of one size on FFTW (fast for 2^a and
// 3 x 2^a), unnormalised: Forward then Inverse gives size times the input.
// Arrays passed in must come from AllocateFftArray. Planning is serialised
// process-wide (FFTW's planner is not thread-safe); the transforms
// themselves run in parallel freely.
class RealFft {
public:
    RealFft() = default;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;
    ~RealFft();

    // Plans both directions for size points; false when FFTW cannot.
    [[nodiscard]] bool Plan(uint32_t size);
    uint32_t GetSize() const { return size_; }

    // size reals at in to size / 2 + 1 complex values at spectrum.
    void Forward(double* in, double* spectrum) const;
    // size / 2 + 1 complex values (destroyed) back to size reals.
    void Inverse(double* spectrum, double* out) const;
    // out = a x b and out += a x b, over size / 2 + 1 complex values.
    void Multiply(double* out, const double* a, const double* b) const;
    void MultiplyAdd(double* out, const double* a, const double* b) const;

    // Frees the plans.
    void Reset();

private:

    uint32_t size_ = 0;
    fftw_plan_s* forward_ = nullptr;
    fftw_plan_s* inverse_ = nullptr;
};

} // namespace audio_internal
