#include "foundation/audio/internal/RealFft.h"

#include "foundation/audio/internal/TargetClones.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

namespace audio_internal {

namespace {

std::mutex& PlannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

void FftMemoryFree::operator()(double* p) const { fftw_free(p); }

FftArray AllocateFftArray(size_t n)
{
    FftArray array(fftw_alloc_real(n == 0 ? 1 : n));
    if (array)
        std::memset(array.get(), 0, (n == 0 ? 1 : n) * sizeof(double));
    return array;
}

RealFft::~RealFft() { Reset(); }

void RealFft::Reset()
{
    if (!forward_ && !inverse_)
        return;
    std::lock_guard lock(PlannerMutex());
    if (forward_)
        fftw_destroy_plan(forward_);
    if (inverse_)
        fftw_destroy_plan(inverse_);
    forward_ = nullptr;
    inverse_ = nullptr;
    size_ = 0;
}

bool RealFft::Plan(uint32_t size)
{
    Reset();
    FftArray real = AllocateFftArray(size);
    FftArray complex = AllocateFftArray(size + 2);
    if (!real || !complex || size < 2 || size > INT32_MAX)
        return false;
    auto* spectrum = reinterpret_cast<fftw_complex*>(complex.get());
    {
        // Estimated plans: measuring would cost a second or more per size at
        // the start of a stream, for a gain of about a third.
        std::lock_guard lock(PlannerMutex());
        forward_ = fftw_plan_dft_r2c_1d(static_cast<int>(size), real.get(), spectrum, FFTW_ESTIMATE);
        inverse_ = fftw_plan_dft_c2r_1d(static_cast<int>(size), spectrum, real.get(), FFTW_ESTIMATE);
    }
    if (!forward_ || !inverse_) {
        Reset();
        return false;
    }
    size_ = size;
    return true;
}

void RealFft::Forward(double* in, double* spectrum) const
{
    fftw_execute_dft_r2c(forward_, in, reinterpret_cast<fftw_complex*>(spectrum));
}

void RealFft::Inverse(double* spectrum, double* out) const
{
    fftw_execute_dft_c2r(inverse_, reinterpret_cast<fftw_complex*>(spectrum), out);
}

namespace {

// Complex products over interleaved (real, imaginary) pairs, compiled also
// for AVX2 machines and chosen when the program starts; the same arithmetic
// in both (no fused multiply-add), so results do not depend on the machine.
TUNDO_TARGET_CLONES void MultiplyPairs(double* out, const double* a, const double* b, size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        const double ar = a[2 * k], ai = a[2 * k + 1];
        const double br = b[2 * k], bi = b[2 * k + 1];
        out[2 * k] = ar * br - ai * bi;
        out[2 * k + 1] = ar * bi + ai * br;
    }
}

TUNDO_TARGET_CLONES void MultiplyAddPairs(double* out, const double* a, const double* b, size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        const double ar = a[2 * k], ai = a[2 * k + 1];
        const double br = b[2 * k], bi = b[2 * k + 1];
        out[2 * k] += ar * br - ai * bi;
        out[2 * k + 1] += ar * bi + ai * br;
    }
}

} // namespace

void RealFft::Multiply(double* out, const double* a, const double* b) const { MultiplyPairs(out, a, b, size_ / 2 + 1); }

void RealFft::MultiplyAdd(double* out, const double* a, const double* b) const
{
    MultiplyAddPairs(out, a, b, size_ / 2 + 1);
}

} // namespace audio_internal
