/*
 * Checks the FFmpeg plug-in with files in many formats and with internet radio streams. For files,
 * the decoded result is measured against the WAV each fixture was made from: exact bytes for
 * lossless formats, length and alignment for lossy ones where the file allows it. Stations are
 * played by small HTTP servers inside a private network namespace, where an ordinary client
 * function decodes them and reports a number. That part also checks that a stream address leads to
 * this machine only if the caller marks it as the user's own.
 */
#include "tests/support/CodecFixtures.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/NetTestServer.h"
#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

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

// Expected lengths are worked out from the source column; the two WAV rows are their own source.
// Opus is the one row whose decoded rate, 48000 Hz, differs from that of its source. Rows with
// gapless set to false skip the length and alignment checks.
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
    return TestNameOf(info.param.fixture);
}

} // namespace

TEST_P(FfmpegDecoder, DecodesTheWholeSourceInOneFormat)
{
    const Case& c = GetParam();
    const WavData source = ReadWav(Fixture(c.source));
    // The divisor is the size of one frame: two channels of 16 bits give 2 * 16 / 8 = 4 bytes.
    const int64_t sourceFrames = static_cast<int64_t>(source.bytes.size() / (source.channels * source.bits / 8));

    const Decoded decoded = DecodeWith(Plugin(), Fixture(c.fixture));

    ASSERT_TRUE(decoded.opened);
    EXPECT_EQ(c.rate, Value(decoded.audio.samplesPerSec));
    EXPECT_EQ(source.channels, Value(decoded.audio.channels));
    EXPECT_EQ(c.bits, decoded.format.Format.wBitsPerSample);
    EXPECT_EQ(c.lossless ? WAVE_FORMAT_PCM : WAVE_FORMAT_IEEE_FLOAT, decoded.format.Format.wFormatTag);
    // The first 16 bytes of the wave format run from the format tag through the bits per sample: 2
    // + 2 + 4 + 4 + 2 + 2.
    EXPECT_EQ(0, std::memcmp(&decoded.audio, &decoded.format, 16)) << "AudioInfo holds the blocks' format";
    EXPECT_FALSE(decoded.formatChanged);
    EXPECT_FALSE(decoded.unalignedBlock);
    EXPECT_TRUE(decoded.lastOnFinalBlock);
    EXPECT_EQ(decoded.Frames(), decoded.sampleCount) << "\"Sample Count\" is what the decoder delivers";
    // Adding half the rate rounds to the nearest millisecond. At 44100 Hz, 88222 frames are
    // 2000.499 ms and give 2000, while 88223 frames are 2000.52 ms and give 2001.
    EXPECT_EQ((decoded.sampleCount * 1000 + c.rate / 2) / c.rate, Value(decoded.audio.lengthMs)) << "rounded";
    EXPECT_GT(Value(decoded.audio.bitrate), 0u);
    if (c.gapless) {
        // Scaled to the decoded rate: 88200 source frames at 44100 Hz must become 96000 frames of
        // Opus at 48000 Hz. For equal rates the count stays as it is.
        EXPECT_EQ(sourceFrames * c.rate / source.rate, decoded.Frames()) << "delay and padding are trimmed";
    }
    if (c.lossless) {
        EXPECT_TRUE(decoded.bytes == source.bytes) << "lossless decodes to the source's bytes";
    } else if (c.gapless && c.rate == source.rate) {
        // Lossy samples differ from the source, so the shift at which both match best is looked
        // for, and it must be 0. Opus is left out, because its samples at 48000 Hz do not pair up
        // with those of the source.
        const std::vector<double> reference = Samples(source.bytes, source.bits, false);
        EXPECT_EQ(0, BestLag(reference, Samples(decoded), 2, 3000)) << "aligned with the source";
    }
}

TEST_P(FfmpegDecoder, SeeksLandOnTheExactFrame)
{
    const Case& c = GetParam();
    // The fixture is a plain character pointer; wrapping it in a string makes the comparison look
    // at the text and not at the address.
    ExpectExactSeeks(Plugin(), Fixture(c.fixture), c.lossless, std::string(c.fixture) == "opus.opus" ? -60 : -80);
}

TEST_P(FfmpegDecoder, CutAndDamagedCopiesFailCleanly)
{
    const Case& c = GetParam();
    ExpectDamageHandled(Plugin(), Fixture(c.fixture), c.lossless);
}

INSTANTIATE_TEST_SUITE_P(Formats, FfmpegDecoder, ::testing::ValuesIn(kCases), CaseName);

TEST(FfmpegDecoderOpen, InformationWithoutDecodingAndTagsAlone)
{
    const std::string path = Fixture("flac24.flac");

    const Decoded item = DecodeWith(Plugin(), path, DecodeOptions::Flags(kDecoderOpenForItem));
    const Decoded tags = DecodeWith(Plugin(), path, DecodeOptions::Flags(kDecoderOpenForTags));
    // Opening for tags alone must still fail for a file that does not exist.
    const Decoded missing = DecodeWith(Plugin(), path + ".missing", DecodeOptions::Flags(kDecoderOpenForTags));

    ASSERT_TRUE(item.opened);
    EXPECT_EQ(96000u, Value(item.audio.samplesPerSec));
    EXPECT_EQ(24, Value(item.audio.bitsPerSample));
    EXPECT_EQ(2000, Value(item.audio.lengthMs));
    EXPECT_EQ(std::filesystem::file_size(path), Value(item.audio.fileSize));
    EXPECT_TRUE(tags.opened);
    EXPECT_FALSE(missing.opened);
}

namespace {

// An internet radio station: the file's bytes as one endless-looking HTTP
// answer without a length, as stations send them.
nettest::Server::Handler Station(const std::string& path, const std::string& contentType)
{
    std::ifstream in(path, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The body and content type are captured by value, because the server calls the handler after
    // Station has returned.
    return [body, contentType](nettest::Server& server, nettest::Connection& connection, int) {
        server.Record(connection.ReadHead());
        // With no Content-Length in the answer, the client learns where the sound ends only when
        // the connection closes.
        connection.Write("HTTP/1.0 200 OK\r\nContent-Type: " + contentType + "\r\nicy-name: Test\r\n\r\n");
        connection.Write(body);
    };
}

// Decodes a station; the exit code tells the first thing that went wrong.
int DecodeStation(const std::string& address, int32_t flags)
{
    clTwDecoder decoder;
    // The .mp3 name is passed for the Ogg station as well, so the real format has to be recognised
    // from the stream.
    if (!decoder.LoadByPath(Plugin(), XStr(u".mp3")) || !decoder.CreateInstance(nullptr))
        return 20;
    // Kept in a variable because the request only holds a pointer to its text, which Open reads.
    const XStr url(address.c_str(), true);
    DecoderOpenRequest request{};
    request.path = url.GetText();
    request.flags = flags;
    // The caller relies on the 21 returned here: it is the expected result for an address that
    // must be refused.
    if (decoder.Open(decoder.instance, &request) == 0)
        return 21;
    if (request.audio.samplesPerSec != 44100 || request.audio.channels != 2)
        return 22;
    int64_t frames = 0;
    double energy = 0;
    // Ends at the block marked last or when no further block comes. Neither way counts as an error
    // here; the totals decide afterwards whether enough was decoded.
    for (;;) {
        DecodedBlock block{};
        if (decoder.DecodeBlock(decoder.instance, &block) == 0)
            break;
        // Stereo float has 8 bytes a frame, so a block of 4100 bytes, for example, would end
        // inside a frame and give 23.
        if (block.format.Format.wFormatTag != WAVE_FORMAT_IEEE_FLOAT || block.length % block.format.Format.nBlockAlign)
            return 23;
        frames += block.length / block.format.Format.nBlockAlign;
        const std::vector<uint8_t> bytes(block.data, block.data + block.length);
        // Sums the squares over both channels. For 80000 frames, about 1.8 s, the limit of 1000
        // spread over 160000 samples is an average of 0.00625, a level near 0.08 of full scale.
        for (double sample : Samples(bytes, 32, true))
            energy += sample * sample;
        if (block.last)
            break;
    }
    // Most of the 2 s arrive, and they are not silence.
    if (frames < 80000 || energy < 1000)
        return 24;
    return 0;
}

} // namespace

TEST(FfmpegDecoderStation, Mp3AndOggStationsDecodeFromOutsideAddressesOnly)
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    const std::string mp3 = Fixture("cbr.mp3");
    const std::string ogg = Fixture("vorbis.ogg");

    // Results leave the namespace as a number, so each failing step returns its own nonzero value
    // at once and 0 means that all of them passed.
    const int result = testsupport::RunInPrivateNetworkNamespace([&] {
        // A test address on the namespace's own loopback interface stands in
        // for a station on the internet.
        if (std::system("ip addr add 10.77.0.2/32 dev lo") != 0)
            return 10;
        nettest::Server mp3Station(Station(mp3, "audio/mpeg"), nullptr, 16, "10.77.0.2");
        nettest::Server oggStation(Station(ogg, "application/ogg"), nullptr, 16, "10.77.0.2");
        // Created without the outside address, so it stands for a service on this machine. Its
        // Accepted() count must still be 0 after the refused open, which shows that no connection
        // was even made.
        nettest::Server local(Station(mp3, "audio/mpeg"));
        if (const int code = DecodeStation(mp3Station.Url("/stream", false, "10.77.0.2"), kDecoderOpenForDecoding))
            return code;
        if (const int code = DecodeStation(oggStation.Url("/stream.ogg", false, "10.77.0.2"), kDecoderOpenForDecoding))
            return 30 + code;
        // An address outside text picked may not lead to this machine; the
        // user's own station may.
        if (DecodeStation(local.Url("/stream"), kDecoderOpenForDecoding) != 21 || local.Accepted() != 0)
            return 50;
        // Same server and same address as in the refused open; the added flag is the only
        // difference. An open that fails here gives 60 + 21 = 81.
        if (const int code = DecodeStation(local.Url("/stream"), kDecoderOpenForDecoding | kDecoderOpenUserAddress))
            return 60 + code;
        return 0;
    });

    EXPECT_EQ(0, result);
}
