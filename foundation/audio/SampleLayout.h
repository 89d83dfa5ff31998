#pragma once

#include "foundation/core/XByteOrder.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

class WaveFormat;

// The six sample layouts of the transcoding path (interleaved, little-endian)
// and the rules by which every conversion loop reads a sample as a double and
// writes a double back: integers scale by their full scale (1.0 is 32768 for
// S16), writes round half away from zero and clip to the layout's range, with
// no dither anywhere. Float layouts are neither scaled nor clipped.
enum class SampleLayout : uint8_t { S16, S24, U8, S32, F32, F64, Unsupported };

// F32 or F64 for an effective tag of 3 (IEEE float) with 32 or 64 bits; any
// other tag is integer PCM by its bit count (16, 24, 8, 32); anything else is
// Unsupported, which reads as silence and is never written.
SampleLayout LayoutOf(const WaveFormat& format);

namespace pcm {

// The integer a double becomes before it is clipped to a layout: x + 0.5 for
// a positive x, x - 0.5 otherwise, truncated toward zero, already limited to
// [lo, hi]. NaN gives lo; values beyond the range give the nearer limit.
inline int64_t RoundAndClip(double x, double lo, double hi)
{
    const double r = x > 0 ? x + 0.5 : x - 0.5;
    // !(r >= lo) also catches NaN.
    const double c = !(r >= lo) ? lo : (r > hi ? hi : r);
    return static_cast<int64_t>(c);
}

template <SampleLayout L>
struct Sample;

template <>
struct Sample<SampleLayout::S16> {
    static constexpr uint32_t kBytes = 2;
    static double Read(const uint8_t* p)
    {
        int16_t s;
        std::memcpy(&s, p, 2);
        return s * (1.0 / 32768.0);
    }
    static void Write(uint8_t* p, double x)
    {
        const auto s = static_cast<int16_t>(RoundAndClip(x * 32768.0, -32768.0, 32767.0));
        std::memcpy(p, &s, 2);
    }
};

template <>
struct Sample<SampleLayout::S24> {
    static constexpr uint32_t kBytes = 3;
    static int32_t ReadRaw(const uint8_t* p)
    {
        // Sign extension from 24 bits: the top byte shifted in and back out.
        return static_cast<int32_t>(ReadUInt24LE(p) << 8) >> 8;
    }
    static double Read(const uint8_t* p) { return ReadRaw(p) * (1.0 / 8388608.0); }
    static void Write(uint8_t* p, double x)
    {
        const auto s = static_cast<int32_t>(RoundAndClip(x * 8388608.0, -8388608.0, 8388607.0));
        p[0] = static_cast<uint8_t>(s);
        p[1] = static_cast<uint8_t>(s >> 8);
        p[2] = static_cast<uint8_t>(s >> 16);
    }
};

template <>
struct Sample<SampleLayout::U8> {
    static constexpr uint32_t kBytes = 1;
    static double Read(const uint8_t* p) { return (static_cast<int32_t>(*p) - 128) * (1.0 / 128.0); }
    static void Write(uint8_t* p, double x)
    {
        *p = static_cast<uint8_t>(RoundAndClip(x * 128.0, -128.0, 127.0) + 128);
    }
};

template <>
struct Sample<SampleLayout::S32> {
    static constexpr uint32_t kBytes = 4;
    static double Read(const uint8_t* p)
    {
        int32_t s;
        std::memcpy(&s, p, 4);
        return s * (1.0 / 2147483648.0);
    }
    static void Write(uint8_t* p, double x)
    {
        const auto s = static_cast<int32_t>(RoundAndClip(x * 2147483648.0, -2147483648.0, 2147483647.0));
        std::memcpy(p, &s, 4);
    }
};

template <>
struct Sample<SampleLayout::F32> {
    static constexpr uint32_t kBytes = 4;
    static double Read(const uint8_t* p)
    {
        float s;
        std::memcpy(&s, p, 4);
        return s;
    }
    static void Write(uint8_t* p, double x)
    {
        const auto s = static_cast<float>(x);
        std::memcpy(p, &s, 4);
    }
};

template <>
struct Sample<SampleLayout::F64> {
    static constexpr uint32_t kBytes = 8;
    static double Read(const uint8_t* p)
    {
        double s;
        std::memcpy(&s, p, 8);
        return s;
    }
    static void Write(uint8_t* p, double x) { std::memcpy(p, &x, 8); }
};

template <>
struct Sample<SampleLayout::Unsupported> {
    static constexpr uint32_t kBytes = 0;
    static double Read(const uint8_t*) { return 0.0; }
    static void Write(uint8_t*, double) {}
};

template <SampleLayout L>
using LayoutConstant = std::integral_constant<SampleLayout, L>;

// Calls f(LayoutConstant<layout>{}), so that a loop over many samples is
// compiled once per layout instead of choosing the layout at every sample.
template <typename F>
decltype(auto) WithLayout(SampleLayout layout, F&& f)
{
    switch (layout) {
    case SampleLayout::S16:
        return f(LayoutConstant<SampleLayout::S16>{});
    case SampleLayout::S24:
        return f(LayoutConstant<SampleLayout::S24>{});
    case SampleLayout::U8:
        return f(LayoutConstant<SampleLayout::U8>{});
    case SampleLayout::S32:
        return f(LayoutConstant<SampleLayout::S32>{});
    case SampleLayout::F32:
        return f(LayoutConstant<SampleLayout::F32>{});
    case SampleLayout::F64:
        return f(LayoutConstant<SampleLayout::F64>{});
    case SampleLayout::Unsupported:
        break;
    }
    return f(LayoutConstant<SampleLayout::Unsupported>{});
}

// One sample at p, by a layout chosen at run time.
double ReadSample(SampleLayout layout, const uint8_t* p);
void WriteSample(SampleLayout layout, uint8_t* p, double x);

} // namespace pcm
