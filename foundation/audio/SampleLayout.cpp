#include "foundation/audio/SampleLayout.h"

#include "foundation/audio/WaveFormat.h"

SampleLayout LayoutOf(const WaveFormat& format)
{
    const uint16_t bits = format->wBitsPerSample;
    if (format.FormatTag() == WAVE_FORMAT_IEEE_FLOAT) {
        // A float format of another width (16-bit half floats) is not read as
        // integers: its bytes would be noise.
        if (bits == 32)
            return SampleLayout::F32;
        if (bits == 64)
            return SampleLayout::F64;
        return SampleLayout::Unsupported;
    }
    switch (bits) {
    case 16:
        return SampleLayout::S16;
    case 24:
        return SampleLayout::S24;
    case 8:
        return SampleLayout::U8;
    case 32:
        return SampleLayout::S32;
    default:
        return SampleLayout::Unsupported;
    }
}

namespace pcm {

double ReadSample(SampleLayout layout, const uint8_t* p)
{
    return WithLayout(layout, [p](auto l) { return Sample<decltype(l)::value>::Read(p); });
}

void WriteSample(SampleLayout layout, uint8_t* p, double x)
{
    WithLayout(layout, [p, x](auto l) { Sample<decltype(l)::value>::Write(p, x); });
}

} // namespace pcm
