/*
 * Checks the sample rate converter with signals whose correct result can be worked out: its filter
 * design, the input it refuses, output length, delay, independence of how the stream is cut, tone
 * level, and suppression outside the output band. Several tests use Convert, which sends one final
 * block through a new converter and decodes the output; ToneMeter then measures one frequency in
 * it. A converter needs a successful Init before Process, and the last block must carry the flag
 * that ends the stream. The tone and impulse tests use 64-bit float mono, so rounding to integer
 * samples does not blur what they measure.
 */
#include "foundation/audio/SampleRateConverter.h"
#include "tests/foundation/audio/PcmFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using pcmtest::BlockOf;
using pcmtest::BytesOf;
using pcmtest::Plain;
using pcmtest::SamplesOf;

constexpr double kPi = std::numbers::pi;

// Input and output sample rate in Hz.
struct Rates {
    uint32_t from;
    uint32_t to;
};

// Converts samples (interleaved, format's channels) in one block that ends
// the stream; the output's samples, empty when a call failed.
std::vector<double> Convert(const WaveFormat& format, uint32_t to, const std::vector<double>& samples)
{
    SampleRateConverter converter;
    if (!converter.Init(format, to))
        return {};
    PcmBuffer block = BlockOf(format, samples);
    // The flag ends the stream, so the samples still held back by the filters come out in this
    // same call.
    if (!converter.Process(block, true))
        return {};
    return SamplesOf(converter.output);
}

// Phase is 0 at frame 0 whatever the rate, so tones made at two rates describe the same signal in
// time and can be compared directly.
std::vector<double> Sine(double amplitude, double frequency, uint32_t rate, size_t frames)
{
    std::vector<double> x(frames);
    for (size_t n = 0; n < frames; ++n)
        x[n] = amplitude * std::sin(2 * kPi * frequency * static_cast<double>(n) / rate);
    return x;
}

// Amplitude of the component at frequency in y[start, start + window.size()),
// through a Kaiser window of beta 24, whose side lobes (below -200 dB) keep a
// full-scale tone from leaking into a measurement 2 kHz away.
class ToneMeter {
public:
    // The length must be at least 2, because the position is divided by length - 1.
    explicit ToneMeter(size_t length) : window_(length)
    {
        const double beta = 24.0;
        for (size_t n = 0; n < length; ++n) {
            // Maps n to -1 at the first sample and 1 at the last. The root is 0 at both ends,
            // where the weight falls to 1 / I0(24), and the weight is 1 in the middle.
            const double r = 2.0 * static_cast<double>(n) / static_cast<double>(length - 1) - 1.0;
            window_[n] = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - r * r)) / std::cyl_bessel_i(0.0, beta);
            sum_ += window_[n];
        }
    }

    // Turning y by the negative frequency moves the wanted component to 0 Hz, where the window's
    // sum collects it. A real sine of amplitude A splits into halves at plus and minus the
    // frequency, hence the factor 2; dividing by sum_ removes the window's own gain. The magnitude
    // ignores phase, so start may lie anywhere as long as start plus the window length stays
    // within y.
    double Amplitude(const std::vector<double>& y, size_t start, double frequency, uint32_t rate) const
    {
        std::complex<double> acc = 0.0;
        for (size_t n = 0; n < window_.size(); ++n)
            acc += window_[n] * y[start + n] *
                   std::polar(1.0, -2 * kPi * frequency * static_cast<double>(n) / rate);
        return 2.0 * std::abs(acc) / sum_;
    }

private:
    std::vector<double> window_;
    double sum_ = 0.0;
};

TEST(SampleRateConverter, KaiserBetaAndBesselI0)
{
    // The three attenuations in dB fall into the three ranges of Kaiser's formula. 170 gives
    // 0.1102 * (170 - 8.7) = 17.77526, 20 lies below the limit of 21 and gives 0, and 40 uses the
    // middle range with 40 - 21 = 19.
    EXPECT_NEAR(KaiserBeta(170.0), 17.77526, 1e-5);
    EXPECT_DOUBLE_EQ(KaiserBeta(20.0), 0.0);
    EXPECT_DOUBLE_EQ(KaiserBeta(40.0), 0.5842 * std::pow(19.0, 0.4) + 0.07886 * 19.0);
    EXPECT_DOUBLE_EQ(BesselI0(0.0), 1.0);
    // The series has only positive terms, so a sum cut short comes out too small, and the gap
    // grows with the argument. That is why the tolerance is wider at 5 than at 1.
    EXPECT_NEAR(BesselI0(1.0), std::cyl_bessel_i(0.0, 1.0), 1e-15);
    EXPECT_NEAR(BesselI0(5.0), std::cyl_bessel_i(0.0, 5.0), 1e-9);
    // Sixteen terms fall short at the converter's beta, by design.
    EXPECT_LT(BesselI0(17.77526), std::cyl_bessel_i(0.0, 17.77526));
}

TEST(SampleRateConverter, DesignsFollowTheRates)
{
    struct Case {
        const char* name;
        Rates rates;
        SampleRateConverter::Design expected;
    };
    // The rates are first divided by their greatest common divisor: 44100 and 48000 share 300,
    // giving 147 and 160. The virtual rate is 44100 * 160 = 7056000. Going up, the factor 3 is
    // split off the input side, 147 = 3 * 49, leaving step 49 and 160 phases. Going down, it is
    // split off the output side, so 48 to 44.1 kHz has 49 phases and step 160. From 176.4 to 48
    // kHz the reduced pair is 147 and 40, with 40 = 2 * 20.
    const Case cases[] = {
        {"44.1 to 48 kHz", {44100, 48000},
         {.up = true, .factor = 3, .virtualRate = 7056000, .phases = 160, .step = 49, .polyphaseTaps = 1595,
          .tapsPerPhase = 10, .fftTaps = 16383, .fftSize = 32768, .latency = 2730}},
        {"48 to 44.1 kHz", {48000, 44100},
         {.up = false, .factor = 3, .virtualRate = 7056000, .phases = 49, .step = 160, .polyphaseTaps = 1659,
          .tapsPerPhase = 34, .fftTaps = 16383, .fftSize = 32768, .latency = 2513}},
        {"96 to 48 kHz: plain decimation", {96000, 48000},
         {.up = false, .factor = 1, .virtualRate = 96000, .phases = 1, .step = 2, .polyphaseTaps = 1,
          .tapsPerPhase = 2, .fftTaps = 16383, .fftSize = 32768, .latency = 4096}},
        {"192 to 48 kHz", {192000, 48000},
         {.up = false, .factor = 1, .virtualRate = 192000, .phases = 1, .step = 4, .polyphaseTaps = 1,
          .tapsPerPhase = 2, .fftTaps = 32767, .fftSize = 65536, .latency = 4096}},
        {"176.4 to 48 kHz: factor 2", {176400, 48000},
         {.up = false, .factor = 2, .virtualRate = 7056000, .phases = 20, .step = 147, .polyphaseTaps = 903,
          .tapsPerPhase = 46, .fftTaps = 65535, .fftSize = 131072, .latency = 4461}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRateConverter converter;

        ASSERT_TRUE(converter.Init(Plain(1, 2, c.rates.from, 16), c.rates.to));

        // Two fields follow from others in these rows: tapsPerPhase is the whole part of
        // polyphaseTaps / phases plus 1 (1595 / 160 gives 9, so 10), and fftSize is twice fftTaps
        // + 1 (16383 gives 32768).
        const SampleRateConverter::Design& d = converter.GetDesign();
        const SampleRateConverter::Design& e = c.expected;
        EXPECT_EQ(d.up, e.up);
        EXPECT_EQ(d.factor, e.factor);
        EXPECT_EQ(d.virtualRate, e.virtualRate);
        EXPECT_EQ(d.phases, e.phases);
        EXPECT_EQ(d.step, e.step);
        EXPECT_EQ(d.polyphaseTaps, e.polyphaseTaps);
        EXPECT_EQ(d.tapsPerPhase, e.tapsPerPhase);
        EXPECT_EQ(d.fftTaps, e.fftTaps);
        EXPECT_EQ(d.fftSize, e.fftSize);
        EXPECT_EQ(d.latency, e.latency);
    }
}

TEST(SampleRateConverter, InitRefusesWhatItCannotDesign)
{
    struct Case {
        const char* name;
        WaveFormat format;
        uint32_t to;
    };
    // The named factors appear after reduction: 40000 to 48000 is 5 to 6, 7000 to 8000 is 7 to 8,
    // and 48000 to 25000 is 48 to 25. Four bits make 4 / 8 = 0 whole bytes.
    const Case cases[] = {
        {"reduced factor 5", Plain(1, 2, 40000, 16), 48000},
        {"reduced factor 7", Plain(1, 2, 7000, 16), 8000},
        {"reduced factor 25 downward", Plain(1, 2, 48000, 16), 25000},
        {"no channels", Plain(1, 0, 44100, 16), 48000},
        {"nine channels", Plain(1, 9, 44100, 16), 48000},
        {"no whole bytes per sample", Plain(1, 2, 44100, 4), 48000},
        {"zero input rate", Plain(1, 2, 0, 16), 48000},
        {"zero output rate", Plain(1, 2, 44100, 16), 0},
        {"virtual rate past 32 bits", Plain(1, 2, 44102, 16), 96001},
        {"long filter past a million points", Plain(1, 2, 1000000, 16), 5000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRateConverter converter;
        PcmBuffer block = pcmtest::Block(c.format, std::vector<uint8_t>(64, 0));

        EXPECT_FALSE(converter.Init(c.format, c.to));
        // A refused Init must also leave the converter unusable, so that a caller who ignores the
        // result gets no output.
        EXPECT_FALSE(converter.Process(block, true));
    }
}

TEST(SampleRateConverter, EqualRatesPassEveryBlockThrough)
{
    SampleRateConverter converter;
    const WaveFormat format = Plain(1, 2, 48000, 24);
    ASSERT_TRUE(converter.Init(format, 48000));

    // Passing through must hold both in mid-stream and for the block that ends it.
    for (bool last : {false, true}) {
        PcmBuffer block = BlockOf(format, std::vector<double>(2 * 300, 0.125));
        ASSERT_TRUE(converter.Process(block, last));
        // The same pointer shows that the output shares the block's memory instead of holding a
        // converted copy.
        EXPECT_EQ(converter.output.GetData(), block.GetData());
        EXPECT_EQ(converter.output.GetLength(), block.GetLength());
    }
}

TEST(SampleRateConverter, OutputHasExactlyTheLengthTheInputImplies)
{
    const Rates pairs[] = {{44100, 48000}, {48000, 44100}, {96000, 44100}, {44100, 96000}, {176400, 48000}};
    // 0, 1 and 100 frames are far fewer than the latency of 2730 in the 44.1 to 48 kHz design, so
    // such output depends wholly on the end of the stream being flushed.
    const size_t lengths[] = {0, 1, 100, 5029, 44100, 123457};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-0.5, 0.5);
    for (const Rates& r : pairs) {
        for (size_t frames : lengths) {
            SCOPED_TRACE(testing::Message() << r.from << " to " << r.to << " Hz, " << frames << " frames");
            std::vector<double> samples(frames * 2);
            for (double& x : samples)
                x = noise(random);

            const std::vector<double> out = Convert(Plain(1, 2, r.from, 16), r.to, samples);

            // The length is rounded down: 100 frames from 44.1 to 48 kHz give 108.8, so 108. The
            // product needs 64 bits, since 123457 * 96000 exceeds 32.
            EXPECT_EQ(out.size() / 2, static_cast<uint64_t>(frames) * r.to / r.from);
        }
    }
}

TEST(SampleRateConverter, TheFiltersDelayIsDiscarded)
{
    // An impulse comes out at the same time: the peak at the output frame
    // nearest to its input time.
    struct Case {
        const char* name;
        Rates rates;
        size_t at;
    };
    const Case cases[] = {
        {"44.1 to 48 kHz", {44100, 48000}, 10000},  {"48 to 44.1 kHz", {48000, 44100}, 10001},
        {"96 to 48 kHz", {96000, 48000}, 20000},    {"96 to 44.1 kHz", {96000, 44100}, 20001},
        {"44.1 to 96 kHz", {44100, 96000}, 10000},  {"176.4 to 48 kHz", {176400, 48000}, 40001},
        {"8 to 44.1 kHz", {8000, 44100}, 2000},     {"44.1 to 8 kHz", {44100, 8000}, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The impulse sits in the middle, with as much silence after it as before.
        std::vector<double> x(2 * c.at, 0.0);
        x[c.at] = 0.5;

        const std::vector<double> y = Convert(Plain(3, 1, c.rates.from, 64), c.rates.to, x);

        ASSERT_FALSE(y.empty());
        const auto peak = static_cast<size_t>(std::max_element(y.begin(), y.end()) - y.begin());
        // For the first row 10000 * 48000 / 44100 = 10884.35, so the peak belongs at frame 10884.
        EXPECT_EQ(peak, static_cast<size_t>(std::lround(static_cast<double>(c.at) * c.rates.to / c.rates.from)));
    }
}

TEST(SampleRateConverter, RandomBlocksGiveTheSameBytesAsOneBlock)
{
    std::random_device seeder;
    const unsigned seed = seeder();
    std::printf("SampleRateConverter random blocks from seed %u\n", seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const Rates pairs[] = {{44100, 48000}, {96000, 44100}, {176400, 48000}};
    for (const Rates& r : pairs) {
        SCOPED_TRACE(testing::Message() << r.from << " to " << r.to << " Hz");
        const WaveFormat format = Plain(1, 2, r.from, 24);
        // Two channels of 3 bytes make a 6-byte frame, so this is 60000 frames.
        std::vector<uint8_t> bytes(6 * 60000);
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(random());
        PcmBuffer whole = pcmtest::Block(format, bytes);
        SampleRateConverter one;
        ASSERT_TRUE(one.Init(format, r.to));
        ASSERT_TRUE(one.Process(whole, true));
        const std::vector<uint8_t> expected = BytesOf(one.output);

        SampleRateConverter split;
        ASSERT_TRUE(split.Init(format, r.to));
        std::vector<uint8_t> got;
        std::string cuts;
        for (size_t at = 0; at < bytes.size();) {
            // Cuts anywhere, inside frames too.
            const size_t n = std::min<size_t>(bytes.size() - at, random() % 30000);
            cuts += std::to_string(n) + " ";
            std::vector<uint8_t> piece(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
            PcmBuffer block;
            // The block only borrows piece, which dies at the end of this round, so the converter
            // must not rely on that memory in a later call.
            ASSERT_TRUE(block.Attach(piece.data(), static_cast<uint32_t>(n), format, PcmBuffer::Borrow::Yes));
            at += n;
            // True only for the piece that reaches the end, and the loop stops after it, so the
            // stream is ended exactly once.
            ASSERT_TRUE(split.Process(block, at == bytes.size())) << cuts;
            const std::vector<uint8_t> out = BytesOf(split.output);
            got.insert(got.end(), out.begin(), out.end());
        }

        // The bytes must match exactly, so the arithmetic may not depend on the cuts. Comparing
        // inside EXPECT_TRUE keeps a failure from printing both long vectors.
        EXPECT_TRUE(got == expected) << "cuts: " << cuts;
    }
}

TEST(SampleRateConverter, ABlockInAnotherFormatIsRefused)
{
    struct Case {
        const char* name;
        WaveFormat later;
    };
    // Each row differs from the format given to Init in one property only.
    const Case cases[] = {
        {"another rate", Plain(1, 2, 48000, 16)},
        {"another channel count", Plain(1, 1, 44100, 16)},
        {"another layout", Plain(1, 2, 44100, 24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRateConverter converter;
        ASSERT_TRUE(converter.Init(Plain(1, 2, 44100, 16), 48000));
        PcmBuffer first = BlockOf(Plain(1, 2, 44100, 16), std::vector<double>(2 * 100, 0.1));
        // Always 100 whole frames, so the refusal cannot come from an odd length.
        PcmBuffer later = pcmtest::Block(c.later, std::vector<uint8_t>(c.later.FrameBytes() * 100u, 0));

        EXPECT_TRUE(converter.Process(first, false));
        EXPECT_FALSE(converter.Process(later, false));
    }
}

TEST(SampleRateConverter, AnUnsupportedLayoutReadsAsSilence)
{
    // 16-bit floats: the converter keeps the length but writes no samples.
    const WaveFormat halfFloats = Plain(3, 2, 44100, 16);
    SampleRateConverter converter;
    ASSERT_TRUE(converter.Init(halfFloats, 48000));
    // 4410 frames of 4 bytes last a tenth of a second, which is 4800 frames at 48 kHz. The input
    // bytes are nonzero, so zeros in the output cannot be copied input.
    PcmBuffer block = pcmtest::Block(halfFloats, std::vector<uint8_t>(4 * 4410, 0x3C));

    ASSERT_TRUE(converter.Process(block, true));

    EXPECT_EQ(BytesOf(converter.output), std::vector<uint8_t>(4 * 4800, 0));
}

TEST(SampleRateConverter, TonesKeepTheirLevelAndTime)
{
    const Rates pairs[] = {{44100, 48000}, {48000, 44100}, {96000, 44100},
                           {44100, 96000}, {96000, 48000}, {176400, 48000}};
    const double amplitude = std::pow(10.0, -1.0 / 20); // -1 dBFS
    const size_t window = 8192;
    const ToneMeter meter(window);
    for (const Rates& r : pairs) {
        const double lower = std::min(r.from, r.to);
        // The second tone lies close to the edge of the band, which ends at half the lower rate:
        // for 44.1 kHz it is 19845 Hz against 22050 Hz.
        for (double frequency : {1000.0, 0.45 * lower}) {
            SCOPED_TRACE(testing::Message() << r.from << " to " << r.to << " Hz, tone " << frequency << " Hz");
            const std::vector<double> y =
                Convert(Plain(3, 1, r.from, 64), r.to, Sine(amplitude, frequency, r.from, r.from / 2));
            ASSERT_EQ(y.size(), r.to / 2);
            // Away from the edges, where the filters see the tone start and end.
            const size_t start = (y.size() - window) / 2;

            const double level = 20 * std::log10(meter.Amplitude(y, start, frequency, r.to) / amplitude);
            // 0.01 dB is about 0.1 percent in amplitude.
            EXPECT_NEAR(level, 0.0, 0.01);

            // Cross-correlation with the ideal tone at the output rate peaks
            // at lag 0 (lags up to half a period).
            const std::vector<double> ideal = Sine(amplitude, frequency, r.to, y.size());
            // Half a period in output samples; the small deduction leaves out the exact half, so 1
            // kHz at 48 kHz gives 23, not 24. At least one lag on each side is tried even for the
            // high tone.
            const int reach = std::max(1, static_cast<int>(r.to / frequency / 2 - 0.01));
            // Starts at a lag outside the search, so a search that finds nothing cannot pass as 0.
            int best = -reach - 1;
            double bestValue = -1e300;
            for (int lag = -reach; lag <= reach; ++lag) {
                double c = 0.0;
                // The lag may be negative, so the index is computed as signed. The window starts
                // thousands of samples in and the lag is at most 47, which keeps the index inside
                // y.
                for (size_t n = start; n < start + window; ++n)
                    c += y[static_cast<size_t>(static_cast<long>(n) + lag)] * ideal[n];
                if (c > bestValue) {
                    bestValue = c;
                    best = lag;
                }
            }
            EXPECT_EQ(best, 0);
        }
    }
}

TEST(SampleRateConverter, ContentBeyondTheOutputBandIsSuppressed)
{
    struct Case {
        const char* name;
        Rates rates;
        double tone;
        double measuredAt; // where its alias or image would fall
    };
    // A tone above half the output rate folds back: at 44.1 kHz, 22200 Hz would appear at 21900
    // Hz, 30000 at 14100 and 47000 at 2900. In the last row the 21 kHz tone itself rightly stays
    // in the output, only 2100 Hz from the image at 23100 Hz, so the meter has to keep the two
    // apart.
    const Case cases[] = {
        {"96 to 44.1 kHz, 22.2 kHz tone", {96000, 44100}, 22200, 44100 - 22200},
        {"96 to 44.1 kHz, 30 kHz tone", {96000, 44100}, 30000, 44100 - 30000},
        {"96 to 44.1 kHz, 47 kHz tone", {96000, 44100}, 47000, 47000 - 44100},
        {"44.1 to 48 kHz, image of a 21 kHz tone", {44100, 48000}, 21000, 44100 - 21000},
    };
    const size_t window = 8192;
    const ToneMeter meter(window);
    const double amplitude = std::pow(10.0, -1.0 / 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> y =
            Convert(Plain(3, 1, c.rates.from, 64), c.rates.to, Sine(amplitude, c.tone, c.rates.from, c.rates.from / 2));
        ASSERT_EQ(y.size(), c.rates.to / 2);
        const size_t start = (y.size() - window) / 2;

        const double residue = 20 * std::log10(meter.Amplitude(y, start, c.measuredAt, c.rates.to) / amplitude);

        // -150 dB relative to the input tone is an amplitude ratio of about 3.2e-8.
        EXPECT_LT(residue, -150.0);
    }
}

TEST(SampleRateConverter, ProcessBeforeInitFails)
{
    SampleRateConverter converter;
    PcmBuffer block = BlockOf(Plain(1, 2, 44100, 16), std::vector<double>(20, 0.0));

    // Without Init there is no design to run, so Process has to report failure even for a
    // well-formed block.
    EXPECT_FALSE(converter.Process(block, true));
}

} // namespace
