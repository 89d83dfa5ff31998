/*
 * Checks the built LAME encoder plugin from outside: a test describes a PCM format, hands it with
 * a settings text to an Encoding, and looks at whether the conversion began and at the MP3 bytes
 * that come back. The conversion must have begun before EncodeAll feeds it PCM. The first test
 * judges the output with ffprobe and the FFmpeg decoder plugin, the last by frame arithmetic
 * alone; the middle one encodes nothing and looks only at what is refused.
 */
#include "tests/support/CodecFixtures.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace codectest;

namespace {

// The cases that vary the format share this text with one that begins, so their refusal comes from
// the format alone.
constexpr const char16_t* kSettings320 = u" -b 320 -cbr_only -force_iso=\"1\"";

// Derives the byte counts: Pcm(2, 44100, 16) gives 4 bytes per frame and 176400 bytes per second.
WAVEFORMATEXTENSIBLE Pcm(uint16_t channels, uint32_t rate, uint16_t bits)
{
    WAVEFORMATEXTENSIBLE format{};
    format.Format = {WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8,
        static_cast<uint16_t>(channels * bits / 8), bits, 0};
    return format;
}

// Loads the built encoder through the server's loader and begins a
// conversion; the encoder is usable when begun is true.
struct Encoding {
    Encoding(const std::u16string& settings, const WAVEFORMATEXTENSIBLE& format)
        : settingsText(settings), formatCopy(format)
    {
        loaded = clTwCodecHandler::LoadEncoder(encoder, nullptr, BuiltProgramFolder());
        conversion.source = u"-";
        conversion.destination = u"[memory]";
        // conversion holds bare pointers into settingsText and formatCopy, so both are kept as
        // members and an Encoding must not be copied or moved.
        conversion.settings = settingsText.c_str();
        conversion.format = &formatCopy.Format;
        begun = loaded && encoder.ENC_BeginConversion(encoder.instance, &conversion) != 0;
    }

    // Encodes interleaved PCM in blocks of 4096 frames, the last one
    // marked, and returns the MP3 bytes.
    std::vector<uint8_t> EncodeAll(const std::vector<uint8_t>& pcm)
    {
        std::vector<uint8_t> mp3;
        const size_t step = 4096u * formatCopy.Format.nBlockAlign;
        for (size_t at = 0; at < pcm.size(); at += step) {
            DecodedBlock block{};
            block.data = pcm.data() + at;
            block.length = static_cast<uint32_t>(std::min(step, pcm.size() - at));
            block.format = formatCopy;
            // Two seconds of 16-bit stereo at 44.1 kHz are 352800 bytes: 21 full steps of 16384,
            // then 8736 bytes marked last. An exact multiple marks its final full block, so no
            // empty block follows.
            block.last = at + step >= pcm.size() ? 1 : 0;
            // The block goes both ways: data and length name PCM before the call and the MP3
            // output after it, perhaps none.
            encoder.ENC_EncodeBlock(encoder.instance, &block);
            if (block.length > 0)
                mp3.insert(mp3.end(), block.data, block.data + block.length);
        }
        return mp3;
    }

    std::u16string settingsText;
    WAVEFORMATEXTENSIBLE formatCopy;
    EncoderConversion conversion{};
    clTwEncoder encoder;
    bool loaded = false;
    bool begun = false;
};

// csv=p=0 prints bare values, one per line, so a single value comes back as "320000" and a line
// break.
std::string Probe(const std::string& path, const std::string& what)
{
    return testsupport::RunProgram("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries", what,
                                                           "-of", "csv=p=0", path})
        .out;
}

} // namespace

TEST(LameEncoder, EncodesConstantBitRateFramesOfTheSourcesLength)
{
    const WavData source = ReadWav(Fixture("src16.wav"));
    for (int kbps : {320, 128}) {
        SCOPED_TRACE(kbps);
        testsupport::TempFolder temp;
        const std::u16string settings =
            u" -b " + std::u16string(XStr::FromInt64(kbps).View()) + u" -cbr_only -force_iso=\"1\"";
        Encoding encoding(settings, Pcm(2, 44100, 16));
        ASSERT_TRUE(encoding.begun);

        const std::vector<uint8_t> mp3 = encoding.EncodeAll(source.bytes);

        const std::string path = temp.Path("out.mp3");
        // The temporary stream closes the file at the end of this statement, before ffprobe opens
        // it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(mp3.data()),
            static_cast<std::streamsize>(mp3.size()));
        EXPECT_EQ(std::to_string(kbps * 1000) + "\n", Probe(path, "stream=bit_rate"));
        // Constant bit rate: every frame is the size of the rate, give or
        // take the padding byte; no Xing, Info or LAME header frame.
        std::istringstream sizes(Probe(path, "packet=size"));
        std::set<int> distinct;
        for (std::string line; std::getline(sizes, line);)
            distinct.insert(std::stoi(line));
        ASSERT_FALSE(distinct.empty());
        // 144 * 320000 / 44100 is 1044.9, so frames have 1044 or 1045 bytes; at 128 kbit/s they
        // have 417 or 418.
        EXPECT_LE(*distinct.rbegin() - *distinct.begin(), 1);
        const std::string bytes(mp3.begin(), mp3.end());
        EXPECT_EQ(std::string::npos, bytes.find("Xing"));
        EXPECT_EQ(std::string::npos, bytes.find("Info"));
        // "last" flushed the rest: the decode lasts the source's 2 s within 60 ms.
        const Decoded decoded = DecodeWith(PluginPath("decoder/ffmpeg.so"), path);
        ASSERT_TRUE(decoded.opened);
        EXPECT_NEAR(2000.0, decoded.Frames() * 1000.0 / 44100, 60.0);
        // Together with the line above this allows 88200 to 90846 frames: padding may be added,
        // but no source sample lost.
        EXPECT_GE(decoded.Frames(), 88200);
    }
}

TEST(LameEncoder, RefusesWhatItCannotEncodeAsAsked)
{
    struct Case {
        const char* name;
        std::u16string settings;
        WAVEFORMATEXTENSIBLE format;
        bool begins;
    };
    const Case cases[] = {
        {"the stream's settings", kSettings320, Pcm(2, 44100, 16), true},
        {"mono at 48 kHz", u" -b 128 -cbr_only -force_iso=\"1\"", Pcm(1, 48000, 16), true},
        {"96 kHz", kSettings320, Pcm(2, 96000, 16), false},
        {"24-bit", kSettings320, Pcm(2, 44100, 24), false},
        {"six channels", kSettings320, Pcm(6, 44100, 16), false},
        {"a rate MP3 lacks", kSettings320, Pcm(2, 44000, 16), false},
        {"a variable bit rate", u" -V 2", Pcm(2, 44100, 16), false},
        {"an unknown option", u" -b 320 -cbr_only -force_iso=\"1\" --priority 4", Pcm(2, 44100, 16), false},
        {"a bit rate MP3 lacks", u" -b 300 -cbr_only", Pcm(2, 44100, 16), false},
        {"a bit rate that is no number", u" -b 3x0", Pcm(2, 44100, 16), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        Encoding encoding(c.settings, c.format);

        // begun is also false when loading fails, so without this check a missing plugin would
        // pass as a refusal.
        ASSERT_TRUE(encoding.loaded);
        EXPECT_EQ(c.begins, encoding.begun);
    }
}

TEST(LameEncoder, MonoAndTheFinalFlushMakeWholeFrames)
{
    std::vector<uint8_t> pcm(48000 * 2);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const auto value = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000));
        std::memcpy(pcm.data() + 2 * i, &value, 2);
    }
    Encoding encoding(u" -b 64 -cbr_only", Pcm(1, 48000, 16));
    ASSERT_TRUE(encoding.begun);

    const std::vector<uint8_t> mp3 = encoding.EncodeAll(pcm);

    // 64 kbit/s at 48 kHz: 192 bytes per frame of 1152 samples, 42 frames
    // or more for one second plus the encoder's delay.
    ASSERT_GE(mp3.size(), 42u * 192);
    // 144 * 64000 / 48000 is exactly 192, so no frame needs a padding byte and a remainder would
    // mean a cut frame.
    EXPECT_EQ(0u, mp3.size() % 192);
    EXPECT_EQ(0xFF, mp3[0]);
}
