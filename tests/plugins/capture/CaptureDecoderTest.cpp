/*
 * Runs the capture plug-in against ALSA devices that exist only in a configuration file written by
 * the test, so no sound card is needed. The configuration is put in place first, then the plug-in
 * is loaded, asked for its inputs and opened on a recording path. One test compares the captured
 * bytes with a known sine, the other expects an empty list and a refused open.
 */
#include "tests/support/CodecFixtures.h"
#include "tests/support/FilesTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace codectest;

namespace {

// ALSA reads the configuration ALSA_CONFIG_PATH names instead of the
// system's, for the life of the object.
class AlsaConfiguration {
public:
    AlsaConfiguration(const std::string& path, const std::string& text)
    {
        // The stream is a temporary that closes at the end of this statement, so the whole text is
        // on disk before the variable points to it.
        std::ofstream(path) << text;
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }
    ~AlsaConfiguration() { unsetenv("ALSA_CONFIG_PATH"); }
};

// 16-bit stereo at 44100 Hz: a 441 Hz sine, 100 frames a period.
std::vector<int16_t> Sine(int frames)
{
    std::vector<int16_t> samples;
    for (int i = 0; i < frames; ++i) {
        // A quarter period, i = 25, gives the peak of 12000, well inside the 16-bit range. The
        // same value goes to the left and right channel.
        const auto value = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * i / 100.0)));
        samples.push_back(value);
        samples.push_back(value);
    }
    return samples;
}

struct Capture {
    Capture()
    {
        loaded = decoder.LoadByPath(PluginPath("decoder/capture.so"), XStr(u".WASAPI")) && decoder.CreateInstance(nullptr);
    }
    std::string Inputs()
    {
        CodecProperty property{};
        // Zero from Get means failure. The marker text keeps a missing answer apart from an empty
        // list, which is a valid result.
        if (decoder.Get(decoder.instance, kPropertyCaptureInputs, &property) == 0 || !property.text1)
            return "(no answer)";
        return XStr(property.text1).ToUtf8();
    }
    bool Unlisted()
    {
        CodecProperty property{};
        return decoder.Get(decoder.instance, kPropertyUnlisted, &property) != 0;
    }

    clTwDecoder decoder;
    bool loaded = false;
};

} // namespace

TEST(CaptureDecoder, AFileDevicesSineIsListedAndCaptured)
{
    testsupport::TempFolder temp;
    const std::vector<int16_t> sine = Sine(44100);
    const std::string sinePath = temp.Path("sine.raw");
    // One second of sound: 44100 frames of two 2-byte samples are 176400 bytes.
    std::ofstream(sinePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(sine.data()), static_cast<std::streamsize>(sine.size() * 2));
    // The file device hands out the contents of infile as captured sound, while its null slave
    // needs no hardware. The hint entries make both devices visible to a listing.
    AlsaConfiguration configuration(temp.Path("asound.conf"),
        "pcm.tundotest {\n"
        "  type file\n"
        "  slave { pcm { type null } }\n"
        "  file \"/dev/null\"\n"
        "  infile \"" + sinePath + "\"\n"
        "  format \"raw\"\n"
        "  hint { show on description \"Test sine\" }\n"
        "}\n"
        "pcm.null { type null hint { show on description \"Nothing\" } }\n");
    // Declared after the configuration, so it is destroyed first, while ALSA_CONFIG_PATH is still
    // set.
    Capture capture;
    ASSERT_TRUE(capture.loaded);

    EXPECT_TRUE(capture.Unlisted());
    // The null device also asks to be shown, yet it must not be offered as an input.
    EXPECT_EQ("tundotest", capture.Inputs());
    CodecProperty card{};
    card.text1 = u"tundotest";
    EXPECT_NE(0, capture.decoder.Set(capture.decoder.instance, kPropertyUseCard, &card));
    DecoderOpenRequest request{};
    request.path = u"c:\\Line In.WASAPI";
    request.flags = kDecoderOpenForDecoding;
    ASSERT_NE(0, capture.decoder.Open(capture.decoder.instance, &request));
    std::vector<uint8_t> captured;
    for (int i = 0; i < 4; ++i) {
        DecodedBlock block{};
        ASSERT_NE(0, capture.decoder.DecodeBlock(capture.decoder.instance, &block));
        EXPECT_EQ(0, block.last);
        EXPECT_EQ(44100u, block.format.Format.nSamplesPerSec);
        EXPECT_EQ(16, block.format.Format.wBitsPerSample);
        captured.insert(captured.end(), block.data, block.data + block.length);
    }

    // 8192 bytes are 2048 stereo frames. The four blocks together must hold at least that much
    // before the comparison may read it.
    ASSERT_GE(captured.size(), 8192u);
    EXPECT_EQ(0, std::memcmp(captured.data(), sine.data(), 8192)) << "the blocks carry the file's sine";
}

TEST(CaptureDecoder, WithoutACardTheListIsEmptyAndNothingOpens)
{
    testsupport::TempFolder temp;
    AlsaConfiguration configuration(temp.Path("asound.conf"), "pcm.null { type null hint { show on } }\n");
    Capture capture;
    ASSERT_TRUE(capture.loaded);

    EXPECT_EQ("", capture.Inputs());
    DecoderOpenRequest request{};
    request.path = u"c:\\Line In.WASAPI";
    request.flags = kDecoderOpenForDecoding;
    EXPECT_EQ(0, capture.decoder.Open(capture.decoder.instance, &request));
}
