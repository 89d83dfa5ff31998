#include "tests/support/CodecFixtures.h"
#include "tests/support/FilesTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <string>
#include <vector>

using namespace codectest;

namespace {

struct Case {
    const char* fixture;
    const char* source;  // the PCM it was made from
    bool lossless;
    uint16_t bits;       // of the decoded samples; 32 with float for lossy
    bool gapless;        // the file records the encoder's delay and padding
    uint32_t rate;       // of the decoded samples
};

const Case kCases[] = {
    {"src16.wav", "src16.wav", true, 16, true, 44100},
    {"src24.wav", "src24.wav", true, 24, true, 96000},
    {"flac16.flac", "src16.wav", true, 16, true, 44100},
    {"flac24.flac", "src24.wav", true, 24, true, 96000},
    {"alac16.m4a", "src16.wav", true, 16, true, 44100},
    {"alac24.m4a", "src24.wav", true, 24, true, 96000},
    {"w6416.w64", "src16.wav", true, 16, true, 44100},
    {"w6424.w64", "src24.wav", true, 24, true, 96000},
    {"aiff16.aiff", "src16.wav", true, 16, true, 44100},
    {"aiff24.aiff", "src24.wav", true, 24, true, 96000},
    {"cbr.mp3", "src16.wav", false, 32, true, 44100},
    {"vbr.mp3", "src16.wav", false, 32, true, 44100},
    {"vbr-nolame.mp3", "src16.wav", false, 32, false, 44100},
    {"vorbis.ogg", "src16.wav", false, 32, true, 44100},
    {"opus.opus", "src16.wav", false, 32, true, 48000},
    {"aac.m4a", "src16.wav", false, 32, true, 44100},
    {"adts.aac", "src16.wav", false, 32, false, 44100},
    {"wma.wma", "src16.wav", false, 32, false, 44100},
    {"mpc.mpc", "src16.wav", false, 32, true, 44100},
};

// A copy of a packed field, which a reference may not bind to.
template <typename T>
T Value(T value)
{
    return value;
}

XStr Plugin()
{
    return PluginPath("decoder/ffmpeg.so");
}

class FfmpegDecoder : public ::testing::TestWithParam<Case> {};

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.fixture;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

} // namespace

TEST_P(FfmpegDecoder, DecodesTheWholeSourceInOneFormat)
{
    const Case& c = GetParam();
    const WavData source = ReadWav(Fixture(c.source));
    const int64_t sourceFrames = static_cast<int64_t>(source.bytes.size() / (source.channels * source.bits / 8));

    const Decoded decoded = DecodeWith(Plugin(), Fixture(c.fixture));

    ASSERT_TRUE(decoded.opened);
    EXPECT_EQ(c.rate, Value(decoded.audio.samplesPerSec));
    EXPECT_EQ(source.channels, Value(decoded.audio.channels));
    EXPECT_EQ(c.bits, decoded.format.Format.wBitsPerSample);
    EXPECT_EQ(c.lossless ? WAVE_FORMAT_PCM : WAVE_FORMAT_IEEE_FLOAT, decoded.format.Format.wFormatTag);
    EXPECT_EQ(0, std::memcmp(&decoded.audio, &decoded.format, 16)) << "AudioInfo holds the blocks' format";
    EXPECT_FALSE(decoded.formatChanged);
    EXPECT_FALSE(decoded.unalignedBlock);
    EXPECT_TRUE(decoded.lastOnFinalBlock);
    EXPECT_EQ(decoded.Frames(), decoded.sampleCount) << "\"Sample Count\" is what the decoder delivers";
    EXPECT_EQ(decoded.sampleCount * 1000 / c.rate, Value(decoded.audio.lengthMs));
    EXPECT_GT(Value(decoded.audio.bitrate), 0u);
    if (c.gapless) {
        EXPECT_EQ(sourceFrames * c.rate / source.rate, decoded.Frames()) << "delay and padding are trimmed";
    }
    if (c.lossless) {
        EXPECT_TRUE(decoded.bytes == source.bytes) << "lossless decodes to the source's bytes";
    } else if (c.gapless && c.rate == source.rate) {
        const std::vector<double> reference = Samples(source.bytes, source.bits, false);
        EXPECT_EQ(0, BestLag(reference, Samples(decoded), 2, 3000)) << "aligned with the source";
    }
}

TEST_P(FfmpegDecoder, SeeksLandOnTheExactFrame)
{
    const Case& c = GetParam();
    const std::string path = Fixture(c.fixture);
    const Decoded whole = DecodeWith(Plugin(), path);
    ASSERT_TRUE(whole.opened);
    const int64_t frames = whole.Frames();
    const int frameBytes = whole.FrameBytes();
    const std::vector<double> wholeSamples = Samples(whole);

    for (int64_t target : {int64_t{0}, int64_t{1}, int64_t{4095}, int64_t{44100}, frames - 1}) {
        SCOPED_TRACE(target);

        const Decoded seeked = DecodeWith(Plugin(), path, DecodeOptions::SeekTo(target));

        ASSERT_EQ(frames - target, seeked.Frames());
        EXPECT_TRUE(seeked.lastOnFinalBlock);
        const std::vector<uint8_t> rest(whole.bytes.begin() + target * frameBytes, whole.bytes.end());
        if (c.lossless) {
            EXPECT_TRUE(seeked.bytes == rest);
            continue;
        }
        const std::vector<double> expected(wholeSamples.begin() + target * 2, wholeSamples.end());
        const std::vector<double> got = Samples(seeked);
        if (frames - target > 4096) {
            EXPECT_EQ(0, BestLag(expected, got, 2, 2000));
        }
        EXPECT_LT(DifferenceDb(expected, got), std::string(c.fixture) == "opus.opus" ? -60 : -80);
    }
}

TEST_P(FfmpegDecoder, CutAndDamagedCopiesFailCleanly)
{
    const Case& c = GetParam();
    testsupport::TempFolder temp;
    const std::string path = Fixture(c.fixture);
    const Decoded whole = DecodeWith(Plugin(), path);
    const uint64_t size = std::filesystem::file_size(path);
    const std::vector<std::string> copies = {
        CutCopy(path, temp.Root(), size / 2),
        CutCopy(path, temp.Root(), 40),
        FlippedCopy(path, temp.Root(), {size / 3, size / 3 + 1, size / 2, size / 2 + 7, 2 * size / 3}),
    };
    for (const std::string& copy : copies) {
        SCOPED_TRACE(copy);

        const Decoded damaged = DecodeWith(Plugin(), copy);

        if (!damaged.opened)
            continue;
        EXPECT_LE(damaged.Frames(), whole.Frames());
        EXPECT_FALSE(damaged.unalignedBlock);
        if (c.lossless && copy.find("flipped") == std::string::npos) {
            EXPECT_LT(damaged.Frames(), whole.Frames()) << "a cut file ends early";
        }
        if (c.lossless) {
            EXPECT_FALSE(damaged.bytes == whole.bytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FfmpegDecoder, ::testing::ValuesIn(kCases), CaseName);

TEST(FfmpegDecoderOpen, InformationWithoutDecodingAndTagsAlone)
{
    const std::string path = Fixture("flac24.flac");

    const Decoded item = DecodeWith(Plugin(), path, DecodeOptions::Flags(kDecoderOpenForItem));
    const Decoded tags = DecodeWith(Plugin(), path, DecodeOptions::Flags(kDecoderOpenForTags));
    const Decoded missing = DecodeWith(Plugin(), path + ".missing", DecodeOptions::Flags(kDecoderOpenForTags));

    ASSERT_TRUE(item.opened);
    EXPECT_EQ(96000u, Value(item.audio.samplesPerSec));
    EXPECT_EQ(24, Value(item.audio.bitsPerSample));
    EXPECT_EQ(2000, Value(item.audio.lengthMs));
    EXPECT_EQ(std::filesystem::file_size(path), Value(item.audio.fileSize));
    EXPECT_TRUE(tags.opened);
    EXPECT_FALSE(missing.opened);
}
