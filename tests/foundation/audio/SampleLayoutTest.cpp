/*
 * Checks how single samples are converted between double, where 1.0 is full scale, and the byte
 * layouts of PCM audio, and how a wave format is mapped to a layout. The write tests decode the
 * bytes with the local helper Stored instead of ReadSample, so an error made alike in both
 * directions cannot cancel out. Reading is checked from fixed bytes for the same reason. Each
 * table row is traced by its name when it fails.
 */
#include "foundation/audio/SampleLayout.h"
#include "foundation/audio/WaveFormat.h"
#include "foundation/core/XByteOrder.h"
#include "tests/foundation/audio/PcmFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using pcmtest::Extensible;
using pcmtest::Plain;

// NaN and the infinities have no integer value, so the integer layouts must map them to a limit,
// while the float layouts keep them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The integer a layout stores at p (floats as their value).
double Stored(SampleLayout layout, const uint8_t* p)
{
    switch (layout) {
    case SampleLayout::S16: {
        // Copied with memcpy because p need not be aligned for the type; the bytes are taken in
        // the host's order.
        int16_t s;
        std::memcpy(&s, p, 2);
        return s;
    }
    case SampleLayout::S24:
        // Shifting up by 8 puts the sign bit 23 into bit 31, and shifting back down as a signed
        // value spreads it: 0xFFFFFF becomes 0xFFFFFF00, then -1.
        return static_cast<int32_t>(ReadUInt24LE(p) << 8) >> 8;
    case SampleLayout::U8:
        // The raw byte, not centred: silence is 128 here, not 0.
        return *p;
    case SampleLayout::S32: {
        int32_t s;
        std::memcpy(&s, p, 4);
        return s;
    }
    case SampleLayout::F32: {
        float s;
        std::memcpy(&s, p, 4);
        return s;
    }
    case SampleLayout::F64: {
        double s;
        std::memcpy(&s, p, 8);
        return s;
    }
    case SampleLayout::Unsupported:
        break;
    }
    return 0;
}

TEST(SampleLayout, WritingRoundsHalfAwayFromZeroAndClips)
{
    struct Case {
        const char* name;
        SampleLayout layout;
        double in;
        double stored;
    };
    // Integer layouts scale by half their range. For S16, 1.0 gives 32768, one above the largest
    // value, and clips to 32767, while -1.0 fits exactly as -32768. Half a step scales to 0.5 and
    // rounds away from zero to 1, and 0.49999 rounds to 0. U8 adds its midpoint of 128, so 0.49999
    // of a step stores 128. NaN ends at the lowest value. 1e300 exceeds a 64-bit integer too, so
    // the limit has to be applied before the value is converted.
    const Case cases[] = {
        {"S16 1.0", SampleLayout::S16, 1.0, 32767},
        {"S16 -1.0", SampleLayout::S16, -1.0, -32768},
        {"S16 0.49999 of a step", SampleLayout::S16, 0.49999 / 32768, 0},
        {"S16 half a step", SampleLayout::S16, 0.5 / 32768, 1},
        {"S16 minus half a step", SampleLayout::S16, -0.5 / 32768, -1},
        {"S16 one and a half steps", SampleLayout::S16, 1.5 / 32768, 2},
        {"S16 2.0", SampleLayout::S16, 2.0, 32767},
        {"S16 -2.0", SampleLayout::S16, -2.0, -32768},
        {"S16 NaN", SampleLayout::S16, kNaN, -32768},
        {"S16 +infinity", SampleLayout::S16, kInf, 32767},
        {"S16 -infinity", SampleLayout::S16, -kInf, -32768},
        {"S16 beyond the 64-bit range", SampleLayout::S16, 1e300, 32767},
        {"S24 1.0", SampleLayout::S24, 1.0, 8388607},
        {"S24 -1.0", SampleLayout::S24, -1.0, -8388608},
        {"S24 0.49999 of a step", SampleLayout::S24, 0.49999 / 8388608, 0},
        {"S24 2.0", SampleLayout::S24, 2.0, 8388607},
        {"S24 -2.0", SampleLayout::S24, -2.0, -8388608},
        {"S24 NaN", SampleLayout::S24, kNaN, -8388608},
        {"S24 +infinity", SampleLayout::S24, kInf, 8388607},
        {"S24 -infinity", SampleLayout::S24, -kInf, -8388608},
        {"S24 -0.25", SampleLayout::S24, -0.25, -2097152},
        {"U8 1.0", SampleLayout::U8, 1.0, 255},
        {"U8 -1.0", SampleLayout::U8, -1.0, 0},
        {"U8 0.49999 of a step", SampleLayout::U8, 0.49999 / 128, 128},
        {"U8 2.0", SampleLayout::U8, 2.0, 255},
        {"U8 -2.0", SampleLayout::U8, -2.0, 0},
        {"U8 NaN", SampleLayout::U8, kNaN, 0},
        {"U8 +infinity", SampleLayout::U8, kInf, 255},
        {"U8 -infinity", SampleLayout::U8, -kInf, 0},
        {"S32 1.0", SampleLayout::S32, 1.0, 2147483647},
        {"S32 -1.0", SampleLayout::S32, -1.0, -2147483648.0},
        {"S32 0.49999 of a step", SampleLayout::S32, 0.49999 / 2147483648.0, 0},
        {"S32 2.0", SampleLayout::S32, 2.0, 2147483647},
        {"S32 -2.0", SampleLayout::S32, -2.0, -2147483648.0},
        {"S32 NaN", SampleLayout::S32, kNaN, -2147483648.0},
        {"S32 +infinity", SampleLayout::S32, kInf, 2147483647},
        {"S32 -infinity", SampleLayout::S32, -kInf, -2147483648.0},
        {"F32 1.0", SampleLayout::F32, 1.0, 1.0},
        {"F32 -1.0", SampleLayout::F32, -1.0, -1.0},
        {"F32 2.0 is not clipped", SampleLayout::F32, 2.0, 2.0},
        {"F32 -2.0", SampleLayout::F32, -2.0, -2.0},
        {"F32 +infinity", SampleLayout::F32, kInf, kInf},
        {"F32 -infinity", SampleLayout::F32, -kInf, -kInf},
        {"F32 0.1 as single", SampleLayout::F32, 0.1, static_cast<double>(0.1f)},
        {"F64 1.0", SampleLayout::F64, 1.0, 1.0},
        {"F64 -1.0", SampleLayout::F64, -1.0, -1.0},
        {"F64 2.0", SampleLayout::F64, 2.0, 2.0},
        {"F64 -2.0", SampleLayout::F64, -2.0, -2.0},
        {"F64 +infinity", SampleLayout::F64, kInf, kInf},
        {"F64 -infinity", SampleLayout::F64, -kInf, -kInf},
        {"F64 0.1", SampleLayout::F64, 0.1, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The filler makes a byte that WriteSample fails to write show up as a wrong value. Eight
        // bytes hold the widest layout, F64.
        uint8_t bytes[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};

        pcm::WriteSample(c.layout, bytes, c.in);

        // Exact comparison is right here: a double holds each of these integers exactly, and the
        // F32 row for 0.1 expects the value already rounded to single precision.
        EXPECT_EQ(Stored(c.layout, bytes), c.stored);
    }
}

TEST(SampleLayout, FloatLayoutsKeepNaN)
{
    for (SampleLayout layout : {SampleLayout::F32, SampleLayout::F64}) {
        uint8_t bytes[8] = {};

        pcm::WriteSample(layout, bytes, kNaN);

        // NaN is not equal even to itself, so it cannot go through the equality check of the table
        // above.
        EXPECT_TRUE(std::isnan(pcm::ReadSample(layout, bytes)));
    }
}

TEST(SampleLayout, ReadingScalesByFullScale)
{
    struct Case {
        const char* name;
        SampleLayout layout;
        std::vector<uint8_t> bytes;
        double value;
    };
    // Reading divides by the same half range, so the highest S16 value gives 32767 / 32768 and
    // never quite reaches 1.0. A written 1.0 therefore does not read back as 1.0 in an integer
    // layout. U8 first subtracts 128: 255 gives 127 / 128 and 0 gives -1.0.
    const Case cases[] = {
        {"S16 lowest", SampleLayout::S16, {0x00, 0x80}, -1.0},
        {"S16 highest", SampleLayout::S16, {0xFF, 0x7F}, 32767.0 / 32768},
        {"S24 -1 sign-extends", SampleLayout::S24, {0xFF, 0xFF, 0xFF}, -1.0 / 8388608},
        {"S24 lowest", SampleLayout::S24, {0x00, 0x00, 0x80}, -1.0},
        {"S24 highest", SampleLayout::S24, {0xFF, 0xFF, 0x7F}, 8388607.0 / 8388608},
        {"S24 low byte first", SampleLayout::S24, {0x01, 0x00, 0x00}, 1.0 / 8388608},
        {"U8 255", SampleLayout::U8, {255}, 127.0 / 128},
        {"U8 0", SampleLayout::U8, {0}, -1.0},
        {"U8 128 is zero", SampleLayout::U8, {128}, 0.0},
        {"S32 lowest", SampleLayout::S32, {0x00, 0x00, 0x00, 0x80}, -1.0},
        {"F32 0.5", SampleLayout::F32, {0x00, 0x00, 0x00, 0x3F}, 0.5},
        {"F64 -0.25", SampleLayout::F64, {0, 0, 0, 0, 0, 0, 0xD0, 0xBF}, -0.25},
        {"unsupported reads as silence", SampleLayout::Unsupported, {0xFF, 0x7F}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(pcm::ReadSample(c.layout, c.bytes.data()), c.value);
    }
}

TEST(SampleLayout, UnsupportedWritesNothing)
{
    // Nonzero start values, so that clearing the bytes would be noticed as well as writing a
    // sample.
    uint8_t bytes[4] = {1, 2, 3, 4};

    pcm::WriteSample(SampleLayout::Unsupported, bytes, 0.5);

    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
}

TEST(SampleLayout, LayoutComesFromTheEffectiveTagAndTheBits)
{
    struct Case {
        const char* name;
        WaveFormat format;
        SampleLayout layout;
    };
    // The tag chooses between integer and float, and the bits then choose the width; a width
    // without a layout, such as 12-bit PCM or 16-bit float, is Unsupported. For an extensible
    // format the sub-format supplies the tag. A tag that is neither PCM nor float, here 0x55, is
    // treated as integer.
    const Case cases[] = {
        {"PCM 16", Plain(1, 2, 44100, 16), SampleLayout::S16},
        {"PCM 24", Plain(1, 2, 44100, 24), SampleLayout::S24},
        {"PCM 8", Plain(1, 1, 8000, 8), SampleLayout::U8},
        {"PCM 32", Plain(1, 2, 44100, 32), SampleLayout::S32},
        {"PCM 12", Plain(1, 2, 44100, 12), SampleLayout::Unsupported},
        {"float 32", Plain(3, 2, 44100, 32), SampleLayout::F32},
        {"float 64", Plain(3, 2, 44100, 64), SampleLayout::F64},
        {"float 16", Plain(3, 2, 44100, 16), SampleLayout::Unsupported},
        {"another tag is read by its bits", Plain(0x55, 2, 44100, 16), SampleLayout::S16},
        {"extensible float 64", Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 44100, 64, 64, 3), SampleLayout::F64},
        {"extensible PCM 24", Extensible(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 24, 24, 3), SampleLayout::S24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(LayoutOf(c.format), c.layout);
    }
}

} // namespace
