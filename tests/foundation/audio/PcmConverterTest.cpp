/*
 * Checks the conversion of PCM blocks between sample formats, and the converter that chains
 * changes of depth, channel count and rate. ConvertSampleFormat is tested alone for its rounding,
 * limits and memory use, then PcmConverter for whole streams, whose state carries over from block
 * to block until Reset. Results may share memory with their source: narrowing overwrites it and an
 * unchanged format borrows it, so a source block must stay alive while the result is read and may
 * no longer hold its old samples. AcmStage is tested last as a stage of its own.
 */
#include "foundation/audio/PcmConverter.h"
#include "tests/foundation/audio/PcmFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

using pcmtest::BlockOf;
using pcmtest::BytesOf;
using pcmtest::Extensible;
using pcmtest::Plain;
using pcmtest::SamplesOf;

// Packs each value as three little-endian bytes. The casts keep the low 8 bits, so negative values
// come out in two's complement: -1 becomes FF FF FF.
std::vector<uint8_t> S24(std::initializer_list<int32_t> values)
{
    std::vector<uint8_t> bytes;
    for (int32_t v : values) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v >> 16));
    }
    return bytes;
}

std::vector<int16_t> S16Of(const PcmBuffer& block)
{
    // A trailing odd byte would be left out by the division; memcpy avoids reading the bytes
    // through a pointer of another type.
    std::vector<int16_t> out(block.GetLength() / 2);
    std::memcpy(out.data(), block.GetData(), out.size() * 2);
    return out;
}

TEST(ConvertSampleFormat, NarrowingTruncatesAndFloatIsLimited)
{
    struct Case {
        const char* name;
        WaveFormat from;
        std::vector<uint8_t> bytes;
        std::vector<int16_t> expected;
    };
    auto f32 = [](std::initializer_list<float> values) {
        std::vector<uint8_t> bytes(values.size() * 4);
        std::memcpy(bytes.data(), values.begin(), bytes.size());
        return bytes;
    };
    auto f64 = [](std::initializer_list<double> values) {
        std::vector<uint8_t> bytes(values.size() * 8);
        std::memcpy(bytes.data(), values.begin(), bytes.size());
        return bytes;
    };
    // Narrowing keeps the upper bits, which rounds toward minus infinity: 0xFF >> 8 is 0, but -1
    // >> 8 is -1 and -0x123456 becomes -0x1235, not -0x1234. Floats follow the same rule after
    // scaling by 32768, so 1.0 would be 32768 and is limited to 32767, while a value just below
    // zero becomes -1. NaN takes the lower limit.
    const Case cases[] = {
        {"24-bit 0x0000FF becomes 0", Plain(1, 1, 44100, 24), S24({0xFF}), {0}},
        {"24-bit -1 becomes -1", Plain(1, 1, 44100, 24), S24({-1}), {-1}},
        {"24-bit keeps the top 16 bits", Plain(1, 2, 44100, 24), S24({0x123456, -0x123456}), {0x1234, -0x1235}},
        {"float 1.0, -1.0 and 2.0", Plain(3, 1, 44100, 32), f32({1.0f, -1.0f, 2.0f}), {32767, -32768, 32767}},
        {"double NaN and infinities", Plain(3, 1, 44100, 64),
         f64({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity()}),
         {-32768, 32767, -32768}},
        {"a tiny negative float narrows toward minus infinity", Plain(3, 1, 44100, 32), f32({-0.99999f / 32768}), {-1}},
        {"32-bit", Plain(1, 1, 44100, 32), {0x00, 0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, {32767, -1}},
        {"extensible 24-bit", Extensible(KSDATAFORMAT_SUBTYPE_PCM, 1, 44100, 24, 24, 4), S24({0x7FFFFF}), {32767}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmBuffer source = pcmtest::Block(c.from, c.bytes);
        PcmBuffer destination;

        ASSERT_TRUE(ConvertSampleFormat(destination, source, 16, false));

        EXPECT_EQ(S16Of(destination), c.expected);
        EXPECT_EQ(destination.format->wBitsPerSample, 16);
        EXPECT_EQ(destination.format.FormatTag(), WAVE_FORMAT_PCM);
        // Equal pointers mean that the source's samples have been overwritten, so the source
        // cannot be used afterwards as if it still held the wide data.
        EXPECT_EQ(destination.GetData(), source.GetData()) << "narrowing runs in place";
    }
}

TEST(ConvertSampleFormat, LongBlocksNarrowByTheSameRule)
{
    // Long enough for the vector loops, with an odd tail for the scalar one.
    std::mt19937 random(11);
    std::vector<int32_t> values(1001);
    std::vector<uint8_t> bytes;
    for (int32_t& v : values) {
        // The remainder is 0 to 16777215, so the values cover the full signed 24-bit range from
        // -8388608 to 8388607. The fixed seed makes every run use the same ones.
        v = static_cast<int32_t>(random() % 16777216) - 8388608;
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v >> 16));
    }
    PcmBuffer source = pcmtest::Block(Plain(1, 1, 96000, 24), bytes);
    PcmBuffer destination;

    ASSERT_TRUE(ConvertSampleFormat(destination, source, 16, false));

    const std::vector<int16_t> out = S16Of(destination);
    ASSERT_EQ(out.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(out[i], values[i] >> 8) << "sample " << i << " of " << values[i];
}

TEST(ConvertSampleFormat, WideningRoundTripsExactly)
{
    struct Case {
        const char* name;
        uint16_t bits;
        bool asFloat;
    };
    const Case cases[] = {
        {"16 to 24 to 16", 24, false}, {"16 to 32 to 16", 32, false}, {"16 to float to 16", 32, true},
        {"16 to double to 16", 64, true},
    };
    // Holds each 16-bit value once, so the round trip is checked exhaustively. Value v is stored
    // at index v + 32768, from -32768 at the start to 32767 at the end; read as stereo these are
    // 32768 frames.
    std::vector<uint8_t> every(65536 * 2);
    for (int v = -32768; v <= 32767; ++v) {
        const auto s = static_cast<int16_t>(v);
        std::memcpy(&every[static_cast<size_t>(v + 32768) * 2], &s, 2);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmBuffer source = pcmtest::Block(Plain(1, 2, 44100, 16), every);
        PcmBuffer wide, narrow;

        ASSERT_TRUE(ConvertSampleFormat(wide, source, c.bits, c.asFloat));
        EXPECT_NE(wide.GetData(), source.GetData()) << "widening needs its own memory";
        // The sample count stays at 65536 and only the width changes: 24 bits give 196,608 bytes,
        // 64 bits give 524,288.
        EXPECT_EQ(wide.GetLength(), 65536u * c.bits / 8);
        EXPECT_EQ(wide.format.FormatTag(), c.asFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
        // The wide block is narrowed in place here, which is why the checks on it come first.
        ASSERT_TRUE(ConvertSampleFormat(narrow, wide, 16, false));

        EXPECT_EQ(BytesOf(narrow), every);
    }
}

TEST(ConvertSampleFormat, EightBitsScaleBothWays)
{
    PcmBuffer source = pcmtest::Block(Plain(1, 1, 8000, 8), {0, 128, 255});
    PcmBuffer wide, back;

    ASSERT_TRUE(ConvertSampleFormat(wide, source, 16, false));
    // 8-bit samples are unsigned around 128, so 255 becomes (255 - 128) * 256 = 32512 and not
    // 32767. The way back, 32512 / 256 + 128, is exactly 255 again.
    EXPECT_EQ(S16Of(wide), (std::vector<int16_t>{-32768, 0, 32512}));
    // Narrowing rewrites the wide block in place.
    ASSERT_TRUE(ConvertSampleFormat(back, wide, 8, false));

    EXPECT_EQ(back.GetData(), wide.GetData());
    EXPECT_EQ(BytesOf(back), (std::vector<uint8_t>{0, 128, 255}));
}

TEST(ConvertSampleFormat, TheSameFormatIsBorrowed)
{
    PcmBuffer source = BlockOf(Plain(3, 2, 48000, 32), {0.5, -0.5});
    PcmBuffer destination;

    ASSERT_TRUE(ConvertSampleFormat(destination, source, 32, true));

    // With nothing to convert, the destination only points at the source's memory and depends on
    // it from then on.
    EXPECT_EQ(destination.GetData(), source.GetData());
    EXPECT_EQ(SamplesOf(destination), (std::vector<double>{0.5, -0.5}));
}

TEST(ConvertSampleFormat, OnlyPcmAndFloatWidthsConvert)
{
    struct Case {
        const char* name;
        WaveFormat from;
        uint16_t bits;
        bool asFloat;
        bool convertible;
    };
    // The target width and encoding are compared with the source first, which is why 12-bit PCM is
    // accepted as itself although it converts to no other width. Float is accepted at 32 and 64
    // bits, not at 16, and an encoding tag other than PCM or float is refused whatever its bit
    // depth.
    const Case cases[] = {
        {"PCM 16 to float 64", Plain(1, 2, 44100, 16), 64, true, true},
        {"float 64 to PCM 8", Plain(3, 2, 44100, 64), 8, false, true},
        {"PCM 12 in place of 12 is itself", Plain(1, 2, 44100, 12), 12, false, true},
        {"PCM 12 to 16", Plain(1, 2, 44100, 12), 16, false, false},
        {"PCM 16 to 20", Plain(1, 2, 44100, 16), 20, false, false},
        {"PCM 16 to float 16", Plain(1, 2, 44100, 16), 16, true, false},
        {"float 16 to PCM 16", Plain(3, 2, 44100, 16), 16, false, false},
        {"MP3 to PCM 16", Plain(0x55, 2, 44100, 16), 16, false, false},
        {"unknown extensible", Extensible({1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 2, 44100, 16, 16, 3), 16, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmBuffer source = pcmtest::Block(c.from, std::vector<uint8_t>(32, 0));
        PcmBuffer destination;

        // The query and the conversion must agree, so that a caller can ask beforehand without
        // holding a block. The zero bytes are mere filler, as only the formats decide here.
        EXPECT_EQ(IsSampleFormatConvertible(c.from, c.bits, c.asFloat), c.convertible);
        EXPECT_EQ(ConvertSampleFormat(destination, source, c.bits, c.asFloat), c.convertible);
    }
}

TEST(PcmConverter, ABlockInTheTargetFormatPassesThroughWithoutACopy)
{
    PcmConverter converter;
    PcmBuffer block = BlockOf(Plain(1, 2, 44100, 16), std::vector<double>(200, 0.25));
    // The extensible header describes the same samples as the plain one, so formats have to be
    // compared by meaning and not by their bytes.
    const WaveFormat target = Extensible(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 16, 16, 3);

    ASSERT_TRUE(converter.Convert(block, target, false));

    EXPECT_EQ(converter.output.GetData(), block.GetData());
    EXPECT_EQ(converter.output.GetLength(), block.GetLength());
}

TEST(PcmConverter, ConvertsDepthChannelsAndRateInOrder)
{
    // 5.1 float at 96 kHz to 16-bit stereo at 48 kHz, in three blocks; the
    // back channels carry a tone that reaches the front with gain -0.44.
    const WaveFormat input = Plain(3, 6, 96000, 32);
    const WaveFormat target = Plain(1, 2, 48000, 16);
    PcmConverter converter;
    std::vector<double> out;
    const int frames = 3 * 20000;
    std::vector<double> samples(static_cast<size_t>(frames) * 6, 0.0);
    for (int f = 0; f < frames; ++f) {
        // Only the two back channels of each 6-channel frame carry the tone; the other four stay
        // at zero, so whatever appears in the output came through the downmix.
        samples[static_cast<size_t>(f) * 6 + 4] = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * f / 96000);
        samples[static_cast<size_t>(f) * 6 + 5] = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * f / 96000);
    }

    for (int b = 0; b < 3; ++b) {
        // Each block takes 20000 frames, which is 120,000 interleaved samples.
        PcmBuffer block = BlockOf(input, std::vector<double>(samples.begin() + b * 20000 * 6,
                                                             samples.begin() + (b + 1) * 20000 * 6));
        // Only the third block is marked as the last, which lets the rate change deliver what it
        // still holds back. The parts are joined, so their individual lengths do not matter.
        ASSERT_TRUE(converter.Convert(block, target, b == 2));
        EXPECT_EQ(converter.output.format->nChannels, 2);
        EXPECT_EQ(converter.output.format->nSamplesPerSec, 48000u);
        EXPECT_EQ(converter.output.format->wBitsPerSample, 16);
        EXPECT_EQ(converter.output.format.FormatTag(), WAVE_FORMAT_PCM);
        const std::vector<double> part = SamplesOf(converter.output);
        out.insert(out.end(), part.begin(), part.end());
    }

    // Half the rate leaves 30000 of the 60000 frames, each with two samples, so 60000 values are
    // due in total. The filter's delay must neither lose nor add a frame.
    ASSERT_EQ(out.size(), 2u * frames / 2);
    // In the middle, each side is -0.44 x the tone at 48 kHz.
    for (int f = 10000; f < 20000; f += 97) {
        // The first and last 10000 frames are left out because the filter meets the edges of the
        // signal there. A period has 48 frames and the step of 97 is 2 * 48 + 1, so successive
        // checks move through every phase of the tone. The tolerance is three 16-bit steps.
        const double expected = -0.44 * 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * f / 48000);
        EXPECT_NEAR(out[static_cast<size_t>(f) * 2], expected, 3.0 / 32768) << "frame " << f;
        EXPECT_NEAR(out[static_cast<size_t>(f) * 2 + 1], expected, 3.0 / 32768) << "frame " << f;
    }
}

TEST(PcmConverter, FloatTargetKeepsFloat)
{
    PcmConverter converter;
    PcmBuffer block = BlockOf(Plain(1, 1, 44100, 16), {0.5, -0.25});

    ASSERT_TRUE(converter.Convert(block, Plain(3, 2, 44100, 32), false));

    EXPECT_EQ(converter.output.format.FormatTag(), WAVE_FORMAT_IEEE_FLOAT);
    // One channel is copied to both sides at full level. The values are exact in 16-bit PCM and in
    // float, so they can be compared without a tolerance.
    EXPECT_EQ(SamplesOf(converter.output), (std::vector<double>{0.5, 0.5, -0.25, -0.25}));
}

TEST(PcmConverter, FailuresOfAnyStageFailTheBlock)
{
    struct Case {
        const char* name;
        WaveFormat input;
        WaveFormat target;
    };
    // Each case stops at another point of the chain: the first at the rate, the second at the
    // channel count, the third at the sample depth and the last at the final encoding.
    const Case cases[] = {
        {"rate ratio with a factor of 5", Plain(1, 2, 40000, 16), Plain(1, 2, 48000, 16)},
        {"9 channels to 2", Plain(1, 9, 44100, 16), Plain(1, 2, 44100, 16)},
        {"12-bit source", Plain(1, 2, 44100, 12), Plain(1, 2, 44100, 16)},
        // A float source for a 4-bit target keeps 32 bits as PCM, and no
        // codec service makes ADPCM of it.
        {"ADPCM target", Plain(3, 1, 8000, 32), Plain(2, 1, 8000, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmConverter converter;
        // 64 frames of zeros, sized by the format's own frame length, so a failure comes from the
        // formats and not from a partial frame.
        PcmBuffer block = pcmtest::Block(c.input, std::vector<uint8_t>(c.input.FrameBytes() * 64u, 0));

        EXPECT_FALSE(converter.Convert(block, c.target, false));
    }
}

TEST(PcmConverter, ALaterBlockAtAnotherRateIsRefusedUntilReset)
{
    PcmConverter converter;
    const WaveFormat target = Plain(1, 2, 48000, 16);
    PcmBuffer first = BlockOf(Plain(1, 2, 44100, 16), std::vector<double>(2 * 1000, 0.1));
    PcmBuffer second = BlockOf(Plain(1, 2, 32000, 16), std::vector<double>(2 * 1000, 0.1));

    ASSERT_TRUE(converter.Convert(first, target, false));
    // The converter is still set up for 44100 Hz input. Taking a block at 32000 Hz would mix two
    // streams in its rate conversion, so the block is refused and the first setup stays in place.
    EXPECT_FALSE(converter.Convert(second, target, false));

    converter.Reset();
    // The same block is accepted once the state is dropped. It is marked as the last one, so the
    // output is complete: 1000 frames * 48000 / 32000 = 1500 frames of 4 bytes.
    EXPECT_TRUE(converter.Convert(second, target, true));
    EXPECT_EQ(converter.output.GetLength(), 1500u * 4);
}

TEST(AcmStage, PcmBecomesFloatInHouseAndOtherEncodingsFail)
{
    AcmStage toFloat;
    AcmStage toMp3;
    PcmBuffer block = BlockOf(Plain(1, 1, 44100, 16), {0.5, -1.0});

    ASSERT_TRUE(toFloat.Convert(block, Plain(3, 1, 44100, 32), false));
    // The stage handles PCM to float by itself, but this encoding would need a codec, and its
    // absence must be reported as a failure.
    EXPECT_FALSE(toMp3.Convert(block, Plain(0x55, 2, 44100, 0), false));

    EXPECT_EQ(toFloat.output.format.FormatTag(), WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(toFloat.output.format->wBitsPerSample, 32);
    // 0.5 and -1.0 are 16384 and -32768 in 16 bits, and dividing by 32768 gives exact floats, so
    // equality can be demanded.
    EXPECT_EQ(SamplesOf(toFloat.output), (std::vector<double>{0.5, -1.0}));
}

} // namespace
