/*
 * Checks how DSD files are decoded by the two plug-ins that handle them, both as DoP and as
 * ordinary PCM. DoP output has an exact expected result, built by a separate packer from the same
 * modulated tone. PCM output depends on the filter used, so only its level at 1 kHz is compared,
 * with FFmpeg's decode as the reference. Seeking and damaged files are tried in both forms.
 */
#include "tests/support/CodecFixtures.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace codectest;

namespace {

struct Case {
    const char* fixture;
    const char* plugin;
};

const Case kCases[] = {
    {"tone.dsf", "decoder/dsd.so"},
    {"tone.dff", "decoder/dsd.so"},
    {"tone-dsd.wv", "decoder/wavpack.so"},
};

class DsdDecoder : public ::testing::TestWithParam<Case> {};

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    // GoogleTest accepts only letters, digits and underscores in these names, and the fixture
    // names contain dots.
    return TestNameOf(info.param.fixture);
}

// The 1 kHz level of FFmpeg's own decode of a DSD file, in dBFS.
double ReferenceLevelDb(const std::string& path)
{
    const testsupport::ProgramRun run = testsupport::RunProgram(
        "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-f", "f32le", "-c:a", "pcm_f32le", "-"});
    EXPECT_EQ(0, run.exitCode) << run.err;
    const std::vector<uint8_t> bytes(run.out.begin(), run.out.end());
    // FFmpeg delivers one sample for eight DSD bits: 2822400 / 8 = 352800 Hz.
    return ToneLevelDb(Samples(bytes, 32, true), 2, 352800, 1000.0);
}

} // namespace

TEST_P(DsdDecoder, ForceDopGivesTheFramesOfAnIndependentPacker)
{
    const Case& c = GetParam();
    const std::vector<uint8_t> expected = PackDop(ModulateToneDsd(2822400, 2.0, 2));

    const Decoded decoded = DecodeWith(PluginPath(c.plugin), Fixture(c.fixture), DecodeOptions::Setting(u"ForceDOP"));

    ASSERT_TRUE(decoded.opened);
    EXPECT_EQ(WAVE_FORMAT_PCM, decoded.format.Format.wFormatTag);
    EXPECT_EQ(24, decoded.format.Format.wBitsPerSample);
    // A DoP sample carries 16 DSD bits, so 2822400 / 16 = 176400 Hz, and two seconds give 352800
    // frames. At two channels of 3 bytes that makes 2116800 bytes.
    EXPECT_EQ(176400u, decoded.format.Format.nSamplesPerSec);
    EXPECT_EQ(352800, decoded.sampleCount);
    EXPECT_TRUE(decoded.lastOnFinalBlock);
    ASSERT_EQ(expected.size(), decoded.bytes.size());
    EXPECT_TRUE(expected == decoded.bytes);
}

TEST_P(DsdDecoder, PcmKeepsTheLevelOfFfmpegsDecode)
{
    const Case& c = GetParam();
    // One reference serves every case, as all three fixtures hold the same tone.
    const double reference = ReferenceLevelDb(Fixture("tone.dsf"));
    // Without a setting the decoder must behave as with ForceNoneDOP: float PCM, never DoP.
    for (const DecodeOptions& options : {DecodeOptions(), DecodeOptions::Setting(u"ForceNoneDOP")}) {
        const Decoded decoded = DecodeWith(PluginPath(c.plugin), Fixture(c.fixture), options);

        ASSERT_TRUE(decoded.opened);
        EXPECT_EQ(WAVE_FORMAT_IEEE_FLOAT, decoded.format.Format.wFormatTag);
        EXPECT_EQ(176400u, decoded.format.Format.nSamplesPerSec);
        EXPECT_EQ(0, std::memcmp(&decoded.audio, &decoded.format, 16)) << "AudioInfo holds the blocks' format";
        EXPECT_EQ(352800, decoded.sampleCount);
        EXPECT_EQ(decoded.sampleCount, decoded.Frames());
        EXPECT_TRUE(decoded.lastOnFinalBlock);
        // The two decodes run at different rates, 352800 and 176400 Hz, so samples cannot be
        // paired; the tone's level can be compared.
        EXPECT_NEAR(reference, ToneLevelDb(Samples(decoded), 2, 176400, 1000.0), 0.5);
    }
}

TEST_P(DsdDecoder, SeeksLandOnTheExactFrame)
{
    const Case& c = GetParam();
    ExpectExactSeeks(PluginPath(c.plugin), Fixture(c.fixture), true, 0, DecodeOptions::Setting(u"ForceDOP"));
    ExpectExactSeeks(PluginPath(c.plugin), Fixture(c.fixture), false, -60);
}

TEST_P(DsdDecoder, CutAndDamagedCopiesFailCleanly)
{
    const Case& c = GetParam();
    ExpectDamageHandled(PluginPath(c.plugin), Fixture(c.fixture), false, DecodeOptions::Setting(u"ForceDOP"));
    ExpectDamageHandled(PluginPath(c.plugin), Fixture(c.fixture), false);
}

INSTANTIATE_TEST_SUITE_P(Files, DsdDecoder, ::testing::ValuesIn(kCases), CaseName);
