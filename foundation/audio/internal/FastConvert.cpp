#include "foundation/audio/internal/FastConvert.h"

#include "foundation/audio/internal/TargetClones.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace audio_internal {

namespace {

// Scalar forms; the vector loops leave their last few samples to these.
void S24ToS16(const uint8_t* in, uint8_t* out, size_t from, size_t count)
{
    // The top two bytes of each sample: 24 to 16 bits truncates toward minus
    // infinity, as the integer path does.
    for (size_t i = from; i < count; ++i) {
        out[2 * i] = in[3 * i + 1];
        out[2 * i + 1] = in[3 * i + 2];
    }
}

void S16ToS24(const uint8_t* in, uint8_t* out, size_t from, size_t count)
{
    for (size_t i = from; i < count; ++i) {
        out[3 * i] = 0;
        out[3 * i + 1] = in[2 * i];
        out[3 * i + 2] = in[2 * i + 1];
    }
}

TUNDO_TARGET_CLONES void S16ToF32(const uint8_t* in, uint8_t* out, size_t count)
{
    // s / 32768 is exact in single precision, as s x 65536 / 2^31 is.
    for (size_t i = 0; i < count; ++i) {
        int16_t s;
        std::memcpy(&s, in + 2 * i, 2);
        const float f = static_cast<float>(s) * (1.0f / 32768.0f);
        std::memcpy(out + 4 * i, &f, 4);
    }
}

#if defined(__x86_64__)
__attribute__((target("ssse3"))) void S24ToS16Ssse3(const uint8_t* in, uint8_t* out, size_t count)
{
    // Eight samples a round: 24 bytes in, 16 out. In place the store stays
    // behind every byte still to be read (16 j + 16 <= 24 j + 24).
    const __m128i pickLow = _mm_setr_epi8(1, 2, 4, 5, 7, 8, 10, 11, 13, 14, -1, -1, -1, -1, -1, -1);
    const __m128i pickHigh = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 3, 4, 6, 7);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 3 * i + 16));
        const __m128i r = _mm_or_si128(_mm_shuffle_epi8(a, pickLow), _mm_shuffle_epi8(b, pickHigh));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), r);
    }
    S24ToS16(in, out, i, count);
}

__attribute__((target("ssse3"))) void S16ToS24Ssse3(const uint8_t* in, uint8_t* out, size_t count)
{
    // Eight samples a round: 16 bytes in, 24 out, each sample a zero byte
    // and its two bytes.
    const __m128i first = _mm_setr_epi8(-1, 0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1);
    const __m128i second = _mm_setr_epi8(10, 11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(a, first));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * i + 16), _mm_shuffle_epi8(a, second));
    }
    S16ToS24(in, out, i, count);
}

bool HasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

} // namespace

bool FastConvert(SampleLayout from, SampleLayout to, const uint8_t* in, uint8_t* out, size_t count)
{
    if (from == SampleLayout::S24 && to == SampleLayout::S16) {
#if defined(__x86_64__)
        if (HasSsse3()) {
            S24ToS16Ssse3(in, out, count);
            return true;
        }
#endif
        S24ToS16(in, out, 0, count);
        return true;
    }
    if (from == SampleLayout::S16 && to == SampleLayout::S24) {
#if defined(__x86_64__)
        if (HasSsse3()) {
            S16ToS24Ssse3(in, out, count);
            return true;
        }
#endif
        S16ToS24(in, out, 0, count);
        return true;
    }
    if (from == SampleLayout::S16 && to == SampleLayout::F32) {
        S16ToF32(in, out, count);
        return true;
    }
    return false;
}

} // namespace audio_internal
