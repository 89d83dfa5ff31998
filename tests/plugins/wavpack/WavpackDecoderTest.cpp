/*
 * Decodes a 16-bit and a 24-bit WavPack fixture through the plugin and holds each against the WAV
 * file it must reproduce byte for byte, then has shared helpers check seeking and damaged input.
 */
#include "tests/support/CodecFixtures.h"

#include <gtest/gtest.h>

#include <string>

using namespace codectest;

TEST(WavpackDecoder, DecodesTheSourcesBytesAndSeeksExactly)
{
    for (const auto& [fixture, source] : {std::pair{"wv16.wv", "src16.wav"}, std::pair{"wv24.wv", "src24.wav"}}) {
        SCOPED_TRACE(fixture);
        const WavData wav = ReadWav(Fixture(source));
        const XStr plugin = PluginPath("decoder/wavpack.so");

        const Decoded decoded = DecodeWith(plugin, Fixture(fixture));

        ASSERT_TRUE(decoded.opened);
        EXPECT_EQ(WAVE_FORMAT_PCM, decoded.format.Format.wFormatTag);
        EXPECT_EQ(wav.bits, decoded.format.Format.wBitsPerSample);
        EXPECT_EQ(wav.rate, decoded.format.Format.nSamplesPerSec);
        EXPECT_EQ(decoded.Frames(), decoded.sampleCount);
        EXPECT_TRUE(decoded.lastOnFinalBlock);
        // EXPECT_TRUE on the comparison keeps a mismatch from printing the sample bytes of both
        // sides.
        EXPECT_TRUE(decoded.bytes == wav.bytes);
        ExpectExactSeeks(plugin, Fixture(fixture), true, 0);
        ExpectDamageHandled(plugin, Fixture(fixture), true);
    }
}
