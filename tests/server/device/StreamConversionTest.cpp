// The pieces of a transcoding stream that need no server: the target format
// and gain a request path and the settings give, the output layouts, the WAV
// header, the sizes, the path readings and the station resolution.

#include "server/device/MediaHttp.h"
#include "server/device/RadioResolve.h"
#include "server/device/StreamConversion.h"
#include "server/device/StreamSources.h"
#include "server/device/TranscodingStream.h"

#include "foundation/formats/XTagList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

namespace {

// Builds the plain WAVEFORMATEX that the tests use as a source or target. The braces zero each
// field first, so cbSize stays 0 and no extension is announced even when the tag is
// WAVE_FORMAT_IEEE_FLOAT.
WaveFormat Pcm(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t tag = WAVE_FORMAT_PCM)
{
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    // Needs nBlockAlign from the line above, so the order matters. Stereo at 24 bits and 96000 Hz
    // gives 2 * 24 / 8 = 6 bytes per frame and 576000 bytes per second.
    f.nAvgBytesPerSec = f.nBlockAlign * rate;
    return WaveFormat(&f);
}

// Fills only the settings that affect gain and bit depth; the other fields keep the defaults of
// StreamSettings. Both gains are in dB, and to24 lets a case ask for 24-bit output when a gain
// applies.
StreamSettings GainSettings(bool enable, double preAmp = 0, double noTag = 0, bool album = false, bool to24 = false)
{
    StreamSettings s;
    s.available = true;
    s.replayGain = enable;
    s.preAmpDb = preAmp;
    s.noTagGainDb = noTag;
    s.albumGain = album;
    s.to24Bits = to24;
    return s;
}

TEST(StreamConversion, ReplayGainFactorFollowsTagsAndSettings)
{
    struct Case {
        const char* name;
        std::map<std::u16string, std::u16string> tags;
        StreamSettings settings;
        double expected;
    };
    // The upper-case tag shows that names match without regard to case, and values parse with or
    // without "dB" or a plus sign. In the zero-gain case the result is the no-tag gain alone, -1
    // dB: the pre-amp of 3 applies only to a real tag gain. Album mode falls back to the track tag
    // when no album tag exists.
    const Case cases[] = {
        {.name = "off", .tags = {{u"replaygain_track_gain", u"-6.02 dB"}}, .settings = GainSettings(false),
         .expected = 1.0},
        {.name = "track gain", .tags = {{u"REPLAYGAIN_TRACK_GAIN", u"-6.02 dB"}}, .settings = GainSettings(true),
         .expected = std::pow(10.0, -6.02 / 20)},
        {.name = "pre-amp", .tags = {{u"replaygain_track_gain", u"-6.02 dB"}}, .settings = GainSettings(true, 3),
         .expected = std::pow(10.0, -3.02 / 20)},
        {.name = "album preferred",
         .tags = {{u"replaygain_track_gain", u"-2"}, {u"replaygain_album_gain", u"-4"}},
         .settings = GainSettings(true, 0, 0, true),
         .expected = std::pow(10.0, -4.0 / 20)},
        {.name = "album missing takes track", .tags = {{u"replaygain_track_gain", u"+2.5"}},
         .settings = GainSettings(true, 0, 0, true), .expected = std::pow(10.0, 2.5 / 20)},
        {.name = "zero gain is untagged", .tags = {{u"replaygain_track_gain", u"0.00 dB"}},
         .settings = GainSettings(true, 3, -1), .expected = std::pow(10.0, -1.0 / 20)},
        {.name = "no tag, no setting", .tags = {}, .settings = GainSettings(true, 3, 0), .expected = 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XTagList tags;
        for (const auto& [name, value] : c.tags)
            tags.Add(name.c_str(), value.c_str());

        const double gain = ReplayGainFactor(tags, c.settings);

        EXPECT_NEAR(gain, c.expected, 1e-12);
    }
}

// Runs SetupReplayGain over the c (channels), b (bits) and f (rate) folders of the path, the
// output mode and the settings, then checks the target it leaves in the converter. Folders
// override the source format, and the fixed depths of L16 and L24 override the folders.
TEST(StreamConversion, TargetFormatFollowsPathModeAndLimits)
{
    struct Case {
        const char* name;
        WaveFormat source;
        std::string path;
        OutputMode mode;
        StreamSettings settings;
        bool ok;
        uint16_t channels, bits;
        uint32_t rate;
    };
    // The L16 row asks for 24 bits twice, by b24 and by to24, and still gets 16. The DoP row asks
    // for mono, 16 bits and 44100 Hz and gets the source format unchanged, because DoP packs DSD
    // bits and markers into the samples and any conversion would destroy them. The refused rows
    // carry zeros in the format columns, which are never compared.
    const Case cases[] = {
        {"no folders keeps the source", Pcm(2, 96000, 24), "/content/d1.forced.wav", OutputMode::Wave, {}, true, 2,
         24, 96000},
        {"float becomes 24-bit", Pcm(2, 44100, 32, WAVE_FORMAT_IEEE_FLOAT), "/content/d1.forced.wav",
         OutputMode::Wave, {}, true, 2, 24, 44100},
        {"32-bit becomes 24", Pcm(2, 44100, 32), "/content/d1.forced.wav", OutputMode::Wave, {}, true, 2, 24, 44100},
        {"folders", Pcm(2, 96000, 24), "/content/c1/b16/f48000/d1.forced.wav", OutputMode::Wave, {}, true, 1, 16,
         48000},
        {"L16 always 16 bits", Pcm(2, 96000, 24), "/content/c2/b24/f96000/d1.forced.l16", OutputMode::Lpcm16,
         GainSettings(true, 0, -3, false, true), true, 2, 16, 96000},
        {"L24 always 24 bits", Pcm(2, 44100, 16), "/content/d1.forced.l24", OutputMode::Lpcm24, {}, true, 2, 24,
         44100},
        {"24-bit for a gain", Pcm(2, 44100, 16), "/content/d1.forced.wav", OutputMode::Wave,
         GainSettings(true, 0, -3, false, true), true, 2, 24, 44100},
        {"DoP untouched", Pcm(2, 176400, 24), "/content/c1/b16/f44100/d1.forced.wavdop", OutputMode::WaveDoP,
         GainSettings(true, 0, -3, false, true), true, 2, 24, 176400},
        {"c0", Pcm(2, 44100, 16), "/content/c0/b16/f44100/d1.forced.wav", OutputMode::Wave, {}, false, 0, 0, 0},
        {"c9", Pcm(2, 44100, 16), "/content/c9/b16/f44100/d1.forced.wav", OutputMode::Wave, {}, false, 0, 0, 0},
        {"b12", Pcm(2, 44100, 16), "/content/c2/b12/f44100/d1.forced.wav", OutputMode::Wave, {}, false, 0, 0, 0},
        {"f7999", Pcm(2, 44100, 16), "/content/c2/b16/f7999/d1.forced.wav", OutputMode::Wave, {}, false, 0, 0, 0},
        {"f768001", Pcm(2, 44100, 16), "/content/c2/b16/f768001/d1.forced.wav", OutputMode::Wave, {}, false, 0, 0,
         0},
        {"L24 of six channels", Pcm(6, 44100, 16), "/content/d1.forced.l24", OutputMode::Lpcm24, {}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamConverter converter;
        XTagList tags;
        // Each case sees this same non-zero track gain, so the no-tag gain of -3 in some settings
        // does not come into play.
        tags.Add(u"replaygain_track_gain", u"-6 dB");

        XStr failure;

        const bool ok = SetupReplayGain(converter, c.source, c.path, c.mode, tags, c.settings, failure);

        // Fatal on purpose: the checks below read converter.target, which is meaningful only after
        // success. A mismatch here ends the whole test, so later rows do not run.
        ASSERT_EQ(ok, c.ok);
        // A refusal says why; an accepted format leaves nothing to say.
        EXPECT_EQ(failure.IsEmpty(), ok) << failure.ToUtf8();
        if (!ok)
            continue;
        EXPECT_EQ(converter.target->nChannels, c.channels);
        EXPECT_EQ(converter.target->wBitsPerSample, c.bits);
        EXPECT_EQ(converter.target->nSamplesPerSec, c.rate);
        // Checked for each accepted row, so the IEEE float source must also come out with an
        // integer PCM tag and not merely with 24 bits.
        EXPECT_EQ(converter.target.FormatTag(), WAVE_FORMAT_PCM);
        EXPECT_EQ(converter.target->nBlockAlign, c.channels * c.bits / 8);
        // Exactly 1.0, not nearly: even a tiny scaling would alter the DSD payload and its
        // markers. The settings enable ReplayGain and a tag is present, so the mode alone has to
        // suppress the gain.
        if (c.mode == OutputMode::WaveDoP) {
            EXPECT_EQ(converter.gain, 1.0);
        }
    }
}

// Resampling 44100 to 48000 and mixing six channels down to two with a change of depth are
// accepted. A 40000 Hz source going to 48000 and a nine-channel source are refused.
TEST(StreamConversion, CanConvertRefusesWhatTheChainCannotDo)
{
    EXPECT_TRUE(CanConvert(Pcm(2, 44100, 16), Pcm(2, 48000, 16)));
    EXPECT_TRUE(CanConvert(Pcm(6, 44100, 16), Pcm(2, 44100, 24)));
    EXPECT_FALSE(CanConvert(Pcm(2, 40000, 16), Pcm(2, 48000, 16)));
    EXPECT_FALSE(CanConvert(Pcm(9, 44100, 16), Pcm(2, 44100, 16)));
}

// ApplyGain works in place and takes its length in bytes, so the input is copied first and kept as
// the reference.
TEST(StreamConversion, GainHalvesAndSaturates)
{
    const int16_t in[] = {0, 1000, -1000, 32767, -32768, 3};
    int16_t samples[6];
    std::memcpy(samples, in, sizeof in);

    ApplyGain(reinterpret_cast<uint8_t*>(samples), sizeof samples, Pcm(2, 44100, 16), 0.5);

    // The tolerance of one step leaves the rounding open: 3 * 0.5 = 1.5 may come out as 1 or 2,
    // and 32767 as 16383 or 16384.
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(samples[i], in[i] / 2.0, 1.0) << i;

    // Doubling 20000 gives 40000, which does not fit in 16 bits. It must clamp to 32767; plain
    // truncation would wrap to -25536 and turn a loud peak into a click of the opposite sign.
    int16_t loud[2] = {20000, -20000};
    ApplyGain(reinterpret_cast<uint8_t*>(loud), sizeof loud, Pcm(2, 44100, 16), 2.0);
    EXPECT_EQ(loud[0], 32767);
    EXPECT_EQ(loud[1], -32768);
}

// Checks the byte order of 24-bit LPCM for mono and stereo against a straightforward reference
// built in the test.
TEST(StreamConversion, Lpcm24RegroupsPairsOfFrames)
{
    for (uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        // Three bytes per sample, two frames per group, five groups: 30 bytes for mono and 60 for
        // stereo. The fill steps by 7, which gives a different value at each position here, so any
        // misplaced byte shows.
        std::vector<uint8_t> in(3 * channels * 2 * 5);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<uint8_t>(i * 7 + 1);
        // The reference: per group of two frames, the upper two bytes of each
        // sample big-endian, then all low bytes.
        std::vector<uint8_t> expected;
        const uint32_t samples = 2 * channels;
        // One group is 6 bytes for mono and 12 for stereo. The first mono group 1, 8, 15, 22, 29,
        // 36 holds two little-endian samples and becomes 15, 8, 36, 29, 1, 22.
        for (size_t g = 0; g < in.size(); g += 3 * samples) {
            for (uint32_t s = 0; s < samples; ++s) {
                expected.push_back(in[g + 3 * s + 2]);
                expected.push_back(in[g + 3 * s + 1]);
            }
            for (uint32_t s = 0; s < samples; ++s)
                expected.push_back(in[g + 3 * s]);
        }
        std::vector<uint8_t> out(in.size());

        RegroupLpcm24(in.data(), static_cast<uint32_t>(in.size()), channels, out.data());

        EXPECT_EQ(out, expected);
    }
}

// A stereo group takes 12 bytes but each block brings only 6, so the output has to hold bytes back
// between calls. The 36 input bytes make three whole groups, so nothing remains pending at the
// end.
TEST(StreamConversion, Lpcm24KeepsPartialGroupsForTheNextBlock)
{
    StreamOutput output;
    output.mode = OutputMode::Lpcm24;
    output.format = Pcm(2, 44100, 24);
    std::vector<uint8_t> all(12 * 3);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> sent;

    for (size_t at = 0; at < all.size(); at += 6) { // one frame at a time
        DecodedBlock block{};
        block.data = all.data() + at;
        block.length = 6;
        // ProcessBlock rewrites the block's data and length, and the length need not match what
        // went in. The result is copied out at once, before the next call can reuse the memory it
        // points to.
        output.ProcessBlock(block);
        sent.insert(sent.end(), block.data, block.data + block.length);
    }

    std::vector<uint8_t> expected(all.size());
    // The split run must equal one pass over the whole input. The reference is computed from the
    // same bytes after the calls, so it also relies on ProcessBlock leaving its input unchanged.
    RegroupLpcm24(all.data(), static_cast<uint32_t>(all.size()), 2, expected.data());
    EXPECT_EQ(sent, expected);
}

// Pins all 44 bytes for a body of 1000 bytes. Numbers are little-endian: the RIFF size is 1000 +
// 36 = 1036 (0x040C), the rate 44100 is 0xAC44, the byte rate 176400 is 0x02B110, and the data
// size 1000 is 0x03E8.
TEST(StreamConversion, WaveHeaderIsExact)
{
    const auto header = MakeWaveHeader(Pcm(2, 44100, 16), 1000);

    const uint8_t expected[44] = {'R', 'I', 'F', 'F', 0x0C, 0x04, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                  16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0, 4, 0, 16, 0,
                                  'd', 'a', 't', 'a', 0xE8, 0x03, 0, 0};
    EXPECT_EQ(0, std::memcmp(header.data(), expected, 44));
}

// bodyLength is what the client is told to expect, and sampleCount is counted in frames at the
// output rate. Both come from the stored sample count, the duration, the bit rate and the two
// formats.
TEST(StreamConversion, SizesOfFilesStationsAndLongWaves)
{
    struct Case {
        const char* name;
        SourceKind kind;
        OutputMode mode;
        WaveFormat source;
        WaveFormat out;
        const char16_t* sampleCount;
        int64_t lengthMs;
        int32_t bitRate;
        int64_t body;
        int64_t count;
    };
    // Resampled: 192000 frames at 96000 Hz become 96000 at 48000 Hz, times 4 bytes is 384000. MP3
    // goes by time instead: 2000 ms at 320 kbit/s is 80000 bytes. The long wave would need
    // 200000000 * 24 = 4.8 billion bytes, more than a 32-bit WAV size can hold, so the body is
    // capped while the frame count is not.
    const Case cases[] = {
        {"exact count", SourceKind::File, OutputMode::Lpcm16, Pcm(2, 44100, 24), Pcm(2, 44100, 16), u"88200", 2000,
         0, 88200 * 4, 88200},
        {"count with junk", SourceKind::File, OutputMode::Wave, Pcm(2, 44100, 16), Pcm(2, 44100, 16), u"1,000",
         0, 0, 4000, 1000},
        {"resampled", SourceKind::File, OutputMode::Wave, Pcm(2, 96000, 24), Pcm(2, 48000, 16), u"192000", 2000, 0,
         384000, 96000},
        {"mp3", SourceKind::File, OutputMode::Mp3, Pcm(2, 44100, 16), Pcm(2, 44100, 16), u"88200", 2000, 320,
         80000, 88200},
        {"radio", SourceKind::Radio, OutputMode::Wave, Pcm(2, 44100, 16), Pcm(2, 44100, 16), u"", 0, 0,
         kLiveStreamLength, 0},
        {"long wave capped", SourceKind::File, OutputMode::Wave, Pcm(8, 192000, 24), Pcm(8, 192000, 24),
         u"200000000", 0, 0, kMaxWaveBodyLength, 200000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamOutput output;
        output.kind = c.kind;
        output.mode = c.mode;
        output.format = c.out;
        output.bitRate = c.bitRate;
        XTagList properties;
        // An empty string in the table means that the property is absent, as for the radio row,
        // rather than present with an empty value.
        if (*c.sampleCount)
            properties.Add(kSampleCountItem, c.sampleCount);
        AudioInfo audio{};
        audio.lengthMs = c.lengthMs;

        const StreamSizes sizes = ComputeSizes(output, properties, c.source, audio);

        EXPECT_EQ(sizes.bodyLength, c.body);
        EXPECT_EQ(sizes.sampleCount, c.count);
    }
}

// The marker is matched with its case, the extension after it without. An extension that names no
// known output, such as flac, leaves the file untouched even with the marker.
TEST(StreamPaths, OutputModeOnlyAfterTheForcedMarker)
{
    const std::pair<const char*, OutputMode> cases[] = {
        {"/content/d1.mp3", OutputMode::Untouched},
        {"/content/d1.forced.mp3", OutputMode::Mp3},
        {"/content/d1.forced.MP3", OutputMode::Mp3},
        {"/content/d1.FORCED.mp3", OutputMode::Untouched},
        {"/content/d1.forced.wav", OutputMode::Wave},
        {"/content/d1.forced.WavDop", OutputMode::WaveDoP},
        {"/content/c2/b16/f44100/d1.forced.l16", OutputMode::Lpcm16},
        {"/content/d1.forced.L24", OutputMode::Lpcm24},
        {"/content/d1.forced.flac", OutputMode::Untouched},
    };
    for (const auto& [path, mode] : cases)
        EXPECT_EQ(OutputModeOfName(path), mode) << path;
}

TEST(StreamPaths, FormatPcmQueryAsksForLpcm16)
{
    struct Case {
        const char* path;
        const char* query;
        const char* expected;
    };
    const Case cases[] = {
        {"/content/d1.flac", "format=pcm", "/content/d1.forced.L16"},
        {"/content/d1.forced.mp3", "Format=PCM", "/content/d1.forced.L16"},
        {"/content/d1", "FORMAT=PCM", "/content/d1.forced.L16"},
        {"/content/d1.flac", "Format=PCM&x=1", "/content/d1.flac"},
        {"/content/d1.flac", "", "/content/d1.flac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + std::string("?") + c.query);
        const std::string path = MediaRequestPath(c.path, c.query);
        EXPECT_EQ(path, c.expected);
        // Feeds the rewritten path back to the mode lookup, so the two functions must agree on the
        // marker and extension. The unchanged rows carry no marker, which is why they must read as
        // Untouched.
        EXPECT_EQ(OutputModeOfName(path), path == c.path ? OutputMode::Untouched : OutputMode::Lpcm16);
    }
}

// The lookup name only has to carry an extension. The hint replaces the mp3 of the address but not
// its asx, a hint without a dot is ignored, and with nothing usable the result is wma.
TEST(StreamSources, StationLookupNames)
{
    struct Case {
        const char16_t* url;
        const char16_t* hint;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"http://radio.example/live.mp3", u"", u"x:\\abc.mp3"},
        {u"http://radio.example/live.mp3", u".aac", u"x:\\abc.aac"},
        {u"http://radio.example/list.asx", u".aac", u"x:\\abc.asx"},
        {u"http://radio.example/live", u"", u"x:\\abc.wma"},
        {u"http://radio.example/live", u"x", u"x:\\abc.wma"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StationLookupName(c.url, c.hint).ToUtf8(), XStr(c.expected).ToUtf8());
    // Leading blanks and everything from the semicolon on are dropped, while the blank before the
    // semicolon and the letter case stay. When nothing precedes the semicolon the result is empty.
    EXPECT_EQ(ContentTypeForDecoder(u"  audio/mpeg ; charset=x ").ToUtf8(), "audio/mpeg ");
    EXPECT_EQ(ContentTypeForDecoder(u"Audio/AAC").ToUtf8(), "Audio/AAC");
    EXPECT_TRUE(ContentTypeForDecoder(u" ; x").IsEmpty());
}

// For M3U the first line that is neither blank nor a # line wins, after a byte order mark and
// surrounding blanks are removed. For PLS the number decides, not the position, so File1 wins
// although File2 comes first, and keys outside [playlist] do not count. Lone CR ends a line as
// well.
TEST(RadioResolve, FirstPlaylistEntries)
{
    struct Case {
        const char* name;
        std::string text;
        bool pls;
        const char* expected;
    };
    const Case cases[] = {
        {"m3u", "#EXTM3U\r\n#EXTINF:-1,Station\r\nhttp://a.example/s\r\nhttp://b.example/s\r\n", false,
         "http://a.example/s"},
        {"m3u with BOM and blanks", "\xEF\xBB\xBF\n\n  http://a.example/s  \n", false, "http://a.example/s"},
        {"m3u empty", "#EXTM3U\n", false, ""},
        {"pls lowest number", "[playlist]\nFile2=http://b.example/\nFile1=http://a.example/\nNumberOfEntries=2\n",
         true, "http://a.example/"},
        {"pls outside its section", "File1=http://x.example/\n[other]\nFile1=http://y.example/\n", true, ""},
        {"lone CR lines", "[playlist]\rNumberOfEntries=1\rFile1=http://a.example/\r", true, "http://a.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FirstPlaylistEntry(c.text, c.pls).ToUtf8(), c.expected);
    }
}

// Replaces the network with a map from address to text, so the resolution can be followed without
// a connection.
TEST(RadioResolve, StationsResolveOneLevel)
{
    const std::map<std::string, std::string> texts = {
        {"http://dir.example/station.txt", "http://live.example/stream.mp3\r\nsecond line\r\n"},
        {"http://dir.example/list.txt", "http://pls.example/list.pls?id=4\r\n"},
        {"http://pls.example/list.pls?id=4", "[playlist]\nNumberOfEntries=1\nFile1=http://live.example/from-pls\n"},
        {"http://m3u.example/a.m3u", "http://m3u.example/b.m3u\n"},
        {"http://m3u.example/b.m3u", "http://never.example/\n"},
        {"http://m3u.example/local.m3u", "/etc/passwd\n"},
        {"http://dir.example/local.txt", "/etc/passwd\n"},
    };
    std::vector<std::string> fetched;
    // An address not in the map returns false, which stands for a failed download and leaves body
    // untouched.
    StationFetcher fetch = [&](const XStr& url, AddressChoice, std::string& body) {
        fetched.push_back(url.ToUtf8());
        auto i = texts.find(url.ToUtf8());
        if (i == texts.end())
            return false;
        body = i->second;
        return true;
    };
    struct Case {
        const char* name;
        const char* url;
        bool directory;
        AddressChoice choice;
        const char* expected;
        AddressChoice expectedChoice;
    };
    // A directory text yields one address, and if that is a playlist it is opened once; the query
    // after .pls does not hide its type. A playlist inside a playlist is returned unopened,
    // otherwise never.example would appear. On failure or a local path, a directory gives an empty
    // address while a playlist keeps its own. An address read from a fetched text becomes Picked
    // even if the request was UserListed.
    const Case cases[] = {
        {"directory text, CRLF", "http://dir.example/station.txt", true, AddressChoice::UserListed,
         "http://live.example/stream.mp3", AddressChoice::Picked},
        {"directory text to a pls with a query", "http://dir.example/list.txt", true, AddressChoice::Picked,
         "http://live.example/from-pls", AddressChoice::Picked},
        {"nested playlist not followed", "http://m3u.example/a.m3u", false, AddressChoice::Picked,
         "http://m3u.example/b.m3u", AddressChoice::Picked},
        {"unfetchable directory text", "http://dir.example/missing.txt", true, AddressChoice::Picked, "",
         AddressChoice::Picked},
        {"unfetchable playlist keeps its address", "http://m3u.example/gone.m3u", false,
         AddressChoice::UserListed, "http://m3u.example/gone.m3u", AddressChoice::UserListed},
        {"local path in a playlist is not taken", "http://m3u.example/local.m3u", false, AddressChoice::Picked,
         "http://m3u.example/local.m3u", AddressChoice::Picked},
        {"local path in a directory text", "http://dir.example/local.txt", true, AddressChoice::Picked, "",
         AddressChoice::Picked},
        {"plain station", "http://live.example/x.mp3", false, AddressChoice::UserListed,
         "http://live.example/x.mp3", AddressChoice::UserListed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const ResolvedStation station = ResolveRadioUrl(XStr(c.url, true), c.directory, c.choice, fetch);

        EXPECT_EQ(station.url.ToUtf8(), c.expected);
        EXPECT_EQ(station.choice, c.expectedChoice);
    }
    // Unlike the output extensions, this one is matched with its case, and it needs the dot: a
    // bare m3u is not a playlist request.
    EXPECT_TRUE(IsStationPlaylistRequest("/content/r1.m3u"));
    EXPECT_FALSE(IsStationPlaylistRequest("/content/r1.M3U"));
    EXPECT_FALSE(IsStationPlaylistRequest("m3u"));
}

// Even an address the user listed must not reach local files, either as a bare path or through the
// file scheme. The refusal also has to leave the body empty.
TEST(RadioResolve, FetchesOnlyWebAddresses)
{
    std::string body;
    EXPECT_FALSE(FetchWholeUrl(u"/etc/hostname", AddressChoice::UserListed, body));
    EXPECT_FALSE(FetchWholeUrl(u"file:///etc/hostname", AddressChoice::UserListed, body));
    EXPECT_TRUE(body.empty());
}

// The fixed seed makes the sizes repeatable. Pieces are 1 to 100 bytes and reads 1 to 64, so a
// read may stop inside a chunk or run across several; the changing letters reveal lost or
// reordered bytes.
TEST(StreamChunks, TakeCrossesChunksInOrder)
{
    std::mt19937 random(12345);
    StreamChunkList list;
    std::string all;
    for (int i = 0; i < 50; ++i) {
        std::string piece(1 + random() % 100, static_cast<char>('a' + i % 26));
        list.Push(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
        all += piece;
    }
    std::string taken;

    // Ends only because each Take on a non-empty list removes something. Take may return less than
    // asked when the list runs out, so only n bytes are appended.
    while (!list.IsEmpty()) {
        char buffer[64];
        const size_t n = list.Take(reinterpret_cast<uint8_t*>(buffer), 1 + random() % sizeof buffer);
        taken.append(buffer, n);
    }

    EXPECT_EQ(taken, all);
}

} // namespace
