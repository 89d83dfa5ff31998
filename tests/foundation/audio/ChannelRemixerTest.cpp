/*
 * Checks how ChannelRemixer turns PCM frames of one channel count into another, and the gain
 * RemixGain gives a pair of speakers. Matrices are measured from outside by sending impulses
 * through Remix, while the integer cases compare stored sample values to pin down rounding and
 * clipping. Other tests cover where the output memory lies, which channel counts are refused and
 * what a sample layout without support leaves behind. BuildMatrices comes before Remix wherever
 * the count changes; the pass-through test does without it.
 */
#include "foundation/audio/ChannelRemixer.h"
#include "tests/foundation/audio/PcmFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using pcmtest::BlockOf;
using pcmtest::Plain;
using pcmtest::SamplesOf;

// One over the square root of two, about minus 3 dB.
constexpr double s = 0.7071067811865476;
constexpr double a = 0.44;
// Two channels at this gain add up to about 1.24, so a loud stereo signal mixed to mono can exceed
// full scale.
constexpr double mono = 0.44 * 1.4142135623730951; // 0.6223

// The matrix a remix applies, [output channel][input channel], measured by
// remixing one frame per input channel with only that channel at 1.0.
std::vector<std::vector<double>> MeasuredMatrix(ChannelRemixer& remixer, int nin, int nout)
{
    // Holds nin frames of nin samples, and frame c has its 1.0 in channel c. For two channels that
    // is 1, 0, 0, 1.
    std::vector<double> impulses(static_cast<size_t>(nin * nin), 0.0);
    for (int c = 0; c < nin; ++c)
        impulses[static_cast<size_t>(c * nin + c)] = 1.0;
    // Samples stored as 64-bit floats keep the gains unrounded, which the tolerance of 1e-15 in
    // the matrix test needs.
    PcmBuffer block = BlockOf(Plain(3, static_cast<uint16_t>(nin), 48000, 64), impulses);
    std::vector<std::vector<double>> matrix(static_cast<size_t>(nout), std::vector<double>(static_cast<size_t>(nin)));
    // An empty matrix makes the caller's size check fail, so a refused remix is reported there.
    if (!remixer.Remix(block, nout))
        return {};
    const std::vector<double> out = SamplesOf(remixer.output);
    // Output frame c answers the impulse on input c, so it holds column c of the matrix. From 6 to
    // 2 channels, out[4 * 2 + 0] is the gain from the back left to the left side, -a.
    for (int c = 0; c < nin; ++c)
        for (int j = 0; j < nout; ++j)
            matrix[static_cast<size_t>(j)][static_cast<size_t>(c)] = out[static_cast<size_t>(c * nout + j)];
    return matrix;
}

TEST(ChannelRemixer, BuiltInMatricesGiveTheKnownMixes)
{
    struct Case {
        const char* name;
        int nin;
        int nout;
        std::vector<std::vector<double>> matrix; // [output][input]
    };
    const Case cases[] = {
        {"1 to 2: both sides carry the centre", 1, 2, {{1.0}, {1.0}}},
        {"1 to 6: every output carries the centre", 1, 6, {{1.0}, {1.0}, {1.0}, {1.0}, {1.0}, {1.0}}},
        {"2 to 1", 2, 1, {{mono, mono}}},
        {"2 to 6", 2, 6, {{1.0, 0}, {0, 1.0}, {0.5, 0.5}, {0.5, 0.5}, {s, 0}, {0, s}}},
        // FL FR BL BR to FL FR: three or fewer sources, so no negative gain.
        {"4 to 2", 4, 2, {{s, 0, a, 0}, {0, s, 0, a}}},
        // FL FR FC LFE BL BR.
        {"6 to 2", 6, 2, {{s, 0, a, a, -a, 0}, {0, s, a, a, 0, -a}}},
        // The seventh channel is a left speaker.
        {"7 to 2", 7, 2, {{s, 0, a, a, -a, 0, -a}, {0, s, a, a, 0, -a, 0}}},
        {"8 to 6",
         8,
         6,
         {{s, 0, 0, 0, 0, 0, a, 0},
          {0, s, 0, 0, 0, 0, 0, a},
          {0, 0, 1.0, 0, 0, 0, 0, 0},
          {0, 0, 0, 1.0, 0, 0, 0, 0},
          {0, 0, 0, 0, s, 0, a, 0},
          {0, 0, 0, 0, 0, s, 0, a}}},
        {"6 to 1", 6, 1, {{mono, mono, a, a, -a, -a}}},
    };
    // One remixer serves every case, so a remix that disturbed the matrix of another channel pair
    // would show up in a later case.
    ChannelRemixer remixer;
    remixer.BuildMatrices();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto matrix = MeasuredMatrix(remixer, c.nin, c.nout);

        // Has to be fatal: the loops below index the expected rows by the measured size.
        ASSERT_EQ(matrix.size(), c.matrix.size());
        for (size_t j = 0; j < matrix.size(); ++j)
            for (size_t i = 0; i < matrix[j].size(); ++i)
                EXPECT_NEAR(matrix[j][i], c.matrix[j][i], 1e-15) << "output " << j + 1 << " input " << i + 1;
    }
}

TEST(ChannelRemixer, IntegerRemixRoundsAndClips)
{
    struct Case {
        const char* name;
        int nin;
        int nout;
        std::vector<double> frame;
        std::vector<double> expected; // stored sample values
    };
    // The largest 16-bit sample as a fraction of full scale; 1.0 itself has no 16-bit value.
    const double full = 32767.0 / 32768;
    // Adding or subtracting 0.5 before trunc rounds halves away from zero: 0.44 * 32767 is
    // 14417.48, which gives 14417, and the negated gain gives -14417. In the last case the backs
    // at -1.0 meet a gain of -a and so add to the sum, about 0.71 + 3 * 0.44 = 2.03, which clips.
    const Case cases[] = {
        {"stereo to mono, both full scale: 1.2446 of full scale clips", 2, 1, {full, full}, {32767}},
        {"stereo to mono, left alone", 2, 1, {full, 0}, {std::trunc(mono * 32767 + 0.5)}},
        {"5.1 to stereo, back left alone: minus 0.44 on the left", 6, 2, {0, 0, 0, 0, full, 0},
         {std::trunc(-a * 32767 - 0.5), 0}},
        {"quad to stereo, back left alone: plus 0.44 on the left", 4, 2, {0, 0, full, 0},
         {std::trunc(a * 32767 + 0.5), 0}},
        {"5.1 to stereo, all full scale and the backs at minus full scale: clipped high", 6, 2,
         {full, full, full, full, -1.0, -1.0}, {32767, 32767}},
    };
    ChannelRemixer remixer;
    remixer.BuildMatrices();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmBuffer block = BlockOf(Plain(1, static_cast<uint16_t>(c.nin), 44100, 16), c.frame);

        ASSERT_TRUE(remixer.Remix(block, c.nout));

        const std::vector<double> out = SamplesOf(remixer.output);
        ASSERT_EQ(out.size(), c.expected.size());
        // Multiplying by 32768 turns the fractions back into stored values; as a power of two it
        // adds no rounding error, so exact comparison works.
        for (size_t j = 0; j < out.size(); ++j)
            EXPECT_EQ(out[j] * 32768, c.expected[j]) << "output " << j + 1;
    }
}

TEST(ChannelRemixer, FewerChannelsRemixInPlaceAndMoreGoToOwnMemory)
{
    ChannelRemixer remixer;
    remixer.BuildMatrices();
    // 100 frames of 3-byte samples: 1800 bytes for six channels, 600 for two.
    PcmBuffer six = BlockOf(Plain(1, 6, 48000, 24), std::vector<double>(6 * 100, 0.25));
    PcmBuffer two = BlockOf(Plain(1, 2, 48000, 24), std::vector<double>(2 * 100, 0.25));

    ASSERT_TRUE(remixer.Remix(six, 2));
    // The same address means the remix wrote over the caller's block, whose six-channel content is
    // gone afterwards.
    EXPECT_EQ(remixer.output.GetData(), six.GetData());
    EXPECT_EQ(remixer.output.GetLength(), 2u * 3 * 100);
    EXPECT_EQ(remixer.output.format->nChannels, 2);
    EXPECT_EQ(remixer.output.format->nBlockAlign, 6);

    ASSERT_TRUE(remixer.Remix(two, 6));
    // Growing from 600 to 1800 bytes does not fit into the input block, so the output must lie
    // elsewhere.
    EXPECT_NE(remixer.output.GetData(), two.GetData());
    EXPECT_EQ(remixer.output.GetLength(), 6u * 3 * 100);
    EXPECT_EQ(remixer.output.format->nChannels, 6);
}

TEST(ChannelRemixer, ChannelCountsOutsideOneToEightFail)
{
    struct Case {
        const char* name;
        int nin;
        int nout;
        bool ok;
    };
    // The limit applies only where a matrix is needed, so 9 to 9 succeeds while 9 to 2 fails. The
    // case with 0 inputs passes a block without samples.
    const Case cases[] = {
        {"9 to 2 fails", 9, 2, false},  {"2 to 9 fails", 2, 9, false}, {"9 to 9 passes through", 9, 9, true},
        {"0 to 2 fails", 0, 2, false},  {"2 to 0 fails", 2, 0, false}, {"8 to 1 works", 8, 1, true},
    };
    ChannelRemixer remixer;
    remixer.BuildMatrices();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmBuffer block =
            BlockOf(Plain(1, static_cast<uint16_t>(c.nin), 44100, 16), std::vector<double>(static_cast<size_t>(c.nin) * 4, 0.1));

        EXPECT_EQ(remixer.Remix(block, c.nout), c.ok);
    }
}

TEST(ChannelRemixer, SameCountPassesThroughUntouched)
{
    ChannelRemixer remixer;
    // Nine channels have no matrix and BuildMatrices is not called, so success shows that equal
    // counts need neither.
    PcmBuffer block = BlockOf(Plain(1, 9, 44100, 16), std::vector<double>(9 * 3, 0.5));

    ASSERT_TRUE(remixer.Remix(block, 9));

    EXPECT_EQ(remixer.output.GetData(), block.GetData());
    EXPECT_EQ(remixer.output.GetLength(), block.GetLength());
}

TEST(ChannelRemixer, UnsupportedLayoutWritesNothingAndNewMemoryIsSilent)
{
    ChannelRemixer remixer;
    remixer.BuildMatrices();
    // Ten stereo frames of 2-byte samples, filled with a non-zero byte so that any input copied to
    // the output would be seen.
    std::vector<uint8_t> bytes(2 * 2 * 10, 0x77);
    PcmBuffer halfFloats = pcmtest::Block(Plain(3, 2, 44100, 16), bytes);

    // An unsupported layout is no failure: Remix returns true and the output keeps the silence it
    // was created with.
    ASSERT_TRUE(remixer.Remix(halfFloats, 6));

    const std::vector<uint8_t> out = pcmtest::BytesOf(remixer.output);
    // Six channels of 2 bytes over ten frames make 120 bytes, all zero.
    EXPECT_EQ(out, std::vector<uint8_t>(6 * 2 * 10, 0));
}

TEST(ChannelRemixer, RemixGainBeforeNormalisation)
{
    using enum SpeakerPosition;
    struct Case {
        const char* name;
        int nin;
        int nout;
        SpeakerPosition in;
        SpeakerPosition out;
        double gain;
    };
    // The gain depends on the channel counts as well as on the speakers: front left to front left
    // is 1.0 from 2 to 6 channels, but s from 6 to 2.
    const Case cases[] = {
        {"mono goes everywhere", 1, 6, FC, LFE, 1.0},
        {"LFE to LFE", 6, 3, LFE, LFE, 1.0},
        {"upward same speaker", 2, 6, FL, FL, 1.0},
        {"upward left to back left", 2, 6, FL, BL, s},
        {"upward right to back left", 2, 6, FR, BL, 0.0},
        {"downward to stereo keeps the side", 6, 2, FL, FL, s},
        {"downward to mono", 6, 1, FC, FC, a},
        {"back left folds into the front left negated", 6, 2, BL, FL, -a},
        {"back right never reaches the front left", 6, 2, BR, FL, 0.0},
        {"centre of 5.1 keeps only the centre", 8, 6, FL, FC, 0.0},
        {"stereo left to mono", 2, 1, FL, FC, mono},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        // RemixGain is called directly, without a remixer, so these values are free of any later
        // scaling of the matrix.
        EXPECT_DOUBLE_EQ(RemixGain(c.nin, c.nout, c.in, c.out), c.gain);
    }
}

} // namespace
