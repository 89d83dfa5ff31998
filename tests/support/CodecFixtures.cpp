/*
 * Makes audio files by running real encoders, decodes them through the plug-in interface and
 * measures how close two decodes are. Fixture builds a missing file once, sources first, and
 * publishes it by renaming a finished temporary file. DecodeWith turns a file into a Decoded,
 * which Samples converts to doubles for BestLag, DifferenceDb and ToneLevelDb. The two Expect
 * functions combine these steps, comparing a seeked or damaged decode with one of the whole file.
 * Test processes share nothing but the fixture folder, guarded by a lock file in it.
 */
#include "tests/support/CodecFixtures.h"

#include "foundation/core/XByteOrder.h"
#include "tests/support/RunProgram.h"
#include "tools/DsdTone.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

namespace codectest {

namespace {

std::string FixtureFolder()
{
    return TUNDO_CODEC_FIXTURE_DIR;
}

// A failing program is recorded as a test failure with its error output, but does not end the
// test; the false result tells Fixture to drop the half-made file.
bool Run(const std::string& program, const std::vector<std::string>& args)
{
    const testsupport::ProgramRun run = testsupport::RunProgram(program, args);
    if (run.exitCode != 0)
        ADD_FAILURE() << program << " failed (" << run.exitCode << "): " << run.err;
    return run.exitCode == 0;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, which ReadWav turns into a WavData with zero
// fields and no bytes.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts down from the top byte, so the most significant one comes first: value 4 in 8 bytes
// becomes seven zero bytes and then 04. Bits above the given width are dropped.
void AppendBe(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Leaves out the terminating zero, so a four-character chunk name takes exactly four bytes.
void AppendText(std::vector<uint8_t>& out, const char* text)
{
    out.insert(out.end(), text, text + std::strlen(text));
}

// DSD64: 64 times 44100.
constexpr uint32_t kDsdRate = 2822400;

std::vector<uint8_t> MakeDsf(const std::vector<std::vector<bool>>& bits)
{
    return dsdtone::MakeDsf(bits, kDsdRate);
}

// Builds the file from the inside out, because each chunk states its size before its content: the
// properties first, then the body, then the outer FRM8 chunk. Needs at least one channel, and
// every channel at least as long as the first.
std::vector<uint8_t> MakeDff(const std::vector<std::vector<bool>>& bits)
{
    const uint16_t channels = static_cast<uint16_t>(bits.size());
    // Rounded down to whole bytes of 8 samples; a shorter tail is dropped.
    const uint64_t samples = bits[0].size() / 8 * 8;
    // Channels alternate byte by byte. With two channels, sample 9 of channel 1 goes to byte (9 /
    // 8) * 2 + 1 = 3, as bit 0x80 >> 1 = 0x40.
    std::vector<uint8_t> data(samples / 8 * channels, 0);
    for (uint16_t c = 0; c < channels; ++c) {
        for (uint64_t i = 0; i < samples; ++i) {
            if (bits[c][i])
                data[(i / 8) * channels + c] |= static_cast<uint8_t>(0x80u >> (i % 8)); // oldest in the highest bit
        }
    }
    std::vector<uint8_t> prop;
    AppendText(prop, "SND ");
    AppendText(prop, "FS  ");
    AppendBe(prop, 4, 8);
    AppendBe(prop, kDsdRate, 4);
    AppendText(prop, "CHNL");
    // The size covers the 2-byte channel count and a 4-byte name for each channel, 10 for stereo.
    AppendBe(prop, 2 + 4 * channels, 8);
    AppendBe(prop, channels, 2);
    for (uint16_t c = 0; c < channels; ++c)
        AppendText(prop, c == 0 ? "SLFT" : "SRGT");
    AppendText(prop, "CMPR");
    // 20 is the sum of what follows: 4 bytes of type, 1 length byte, 14 of text and 1 zero that
    // pads the length byte and text to an even 16. A change of the text has to change both
    // numbers.
    AppendBe(prop, 20, 8);
    AppendText(prop, "DSD ");
    prop.push_back(14);
    AppendText(prop, "not compressed");
    prop.push_back(0);
    std::vector<uint8_t> body;
    AppendText(body, "DSD ");
    AppendText(body, "FVER");
    AppendBe(body, 4, 8);
    AppendBe(body, 0x01050000, 4);
    AppendText(body, "PROP");
    // prop already begins with its "SND " type, so its whole length is the chunk size.
    AppendBe(body, prop.size(), 8);
    body.insert(body.end(), prop.begin(), prop.end());
    AppendText(body, "DSD ");
    AppendBe(body, data.size(), 8);
    body.insert(body.end(), data.begin(), data.end());
    std::vector<uint8_t> out;
    AppendText(out, "FRM8");
    // The size counts the "DSD " form type and all chunks in body, but not the 12 bytes of FRM8
    // and the size itself.
    AppendBe(out, body.size(), 8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Makes one fixture at path; false (with a test failure) when a tool fails.
bool Make(const std::string& name, const std::string& path)
{
    const std::string folder = FixtureFolder();
    const std::string src16 = folder + "/src16.wav";
    const std::string src24 = folder + "/src24.wav";
    // Options placed after -i and before the output path apply to the output, so the codec
    // arguments go between source and path.
    const auto ffmpeg = [&](const std::string& source, std::vector<std::string> codec) {
        std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-i", source};
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back(path);
        return Run("/usr/bin/ffmpeg", args);
    };
    // Building the table runs nothing; just the entry found by name is called. The sources and
    // everything made from them must exist by then, which Fixture sees to. The -R of sox and the
    // fixed Ogg serial numbers keep the output repeatable from one build folder to the next.
    const std::map<std::string, std::function<bool()>> makers = {
        {"src16.wav", [&] { return Run("/usr/bin/sox", {"-R", "-n", "-r", "44100", "-b", "16", "-c", "2", path,
                              "synth", "2", "sine", "200-4000", "sine", "300-2500", "vol", "0.5"}); }},
        {"src24.wav", [&] { return Run("/usr/bin/sox", {"-R", "-n", "-r", "96000", "-b", "24", "-c", "2", path,
                              "synth", "2", "sine", "200-4000", "sine", "300-2500", "vol", "0.5"}); }},
        {"flac16.flac", [&] { return Run("/usr/bin/flac", {"-s", "-f", "-o", path, src16}); }},
        {"flac24.flac", [&] { return Run("/usr/bin/flac", {"-s", "-f", "-o", path, src24}); }},
        {"wv16.wv", [&] { return Run("/usr/bin/wavpack", {"-q", "-y", src16, "-o", path}); }},
        {"wv24.wv", [&] { return Run("/usr/bin/wavpack", {"-q", "-y", src24, "-o", path}); }},
        {"alac16.m4a", [&] { return ffmpeg(src16, {"-c:a", "alac"}); }},
        {"alac24.m4a", [&] { return ffmpeg(src24, {"-c:a", "alac"}); }},
        {"w6416.w64", [&] { return ffmpeg(src16, {"-c:a", "pcm_s16le", "-f", "w64"}); }},
        {"w6424.w64", [&] { return ffmpeg(src24, {"-c:a", "pcm_s24le", "-f", "w64"}); }},
        {"aiff16.aiff", [&] { return ffmpeg(src16, {"-c:a", "pcm_s16be", "-f", "aiff"}); }},
        {"aiff24.aiff", [&] { return ffmpeg(src24, {"-c:a", "pcm_s24be", "-f", "aiff"}); }},
        {"cbr.mp3", [&] { return Run("/usr/bin/lame", {"--quiet", "-b", "192", "--cbr", src16, path}); }},
        {"vbr.mp3", [&] { return Run("/usr/bin/lame", {"--quiet", "-V", "2", src16, path}); }},
        {"vbr-nolame.mp3", [&] { return Run("/usr/bin/lame", {"--quiet", "-V", "2", "-t", src16, path}); }},
        {"vorbis.ogg", [&] { return Run("/usr/bin/oggenc", {"-Q", "--serial", "1", "-o", path, src16}); }},
        {"opus.opus", [&] { return Run("/usr/bin/opusenc", {"--quiet", "--serial", "1", src16, path}); }},
        // Without perceptual noise substitution, whose noise differs after
        // a seek (the decoder's noise generator starts afresh).
        {"aac.m4a", [&] { return ffmpeg(src16, {"-c:a", "aac", "-aac_pns", "0", "-b:a", "192k"}); }},
        {"adts.aac", [&] { return ffmpeg(src16, {"-c:a", "aac", "-aac_pns", "0", "-b:a", "192k", "-f", "adts"}); }},
        {"wma.wma", [&] { return ffmpeg(src16, {"-c:a", "wmav2", "-b:a", "192k"}); }},
        {"mpc.mpc", [&] { return Run("/usr/bin/mpcenc", {"--silent", "--overwrite", src16, path}); }},
        {"tone.dsf", [&] { WriteFile(path, MakeDsf(ModulateToneDsd(kDsdRate, 2.0, 2))); return true; }},
        {"tone.dff", [&] { WriteFile(path, MakeDff(ModulateToneDsd(kDsdRate, 2.0, 2))); return true; }},
        {"tone-dsd.wv", [&] { return Run("/usr/bin/wavpack", {"-q", "-y", folder + "/tone.dsf", "-o", path}); }},
    };
    const auto maker = makers.find(name);
    if (maker == makers.end()) {
        ADD_FAILURE() << "no such codec fixture: " << name;
        return false;
    }
    return maker->second();
}

// The sample of interleaved bytes at index, as -1..1.
double SampleAt(const uint8_t* p, uint16_t bits, bool isFloat)
{
    if (isFloat) {
        float value;
        // Copied rather than cast, since p need not be aligned for a float. The value is returned
        // unscaled.
        std::memcpy(&value, p, 4);
        return value;
    }
    switch (bits) {
    case 16:
        return static_cast<int16_t>(ReadUInt16LE(p)) / 32768.0;
    case 24:
        // The shift by 8 moves the 24-bit sign into bit 31, so the conversion keeps negative
        // values: 0x800000 becomes 0x80000000, which is -1.0.
        return static_cast<int32_t>(ReadUInt24LE(p) << 8) / 2147483648.0;
    default:
        return static_cast<int32_t>(ReadUInt32LE(p)) / 2147483648.0;
    }
}

} // namespace

std::string TestNameOf(const std::string& fixture)
{
    std::string name = fixture;
    for (char& c : name) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        // "tone-dsd.wv" becomes "tone_dsd_wv"; names that differ just in punctuation become equal.
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

// Returns the path even when making the file failed; the failure is recorded by then, and the file
// does not exist.
std::string Fixture(const std::string& name)
{
    // What a fixture is made from is made first, each under the lock alone.
    if (name == "tone-dsd.wv")
        Fixture("tone.dsf");
    else if (name != "src16.wav" && name != "src24.wav" && name != "tone.dsf" && name != "tone.dff") {
        Fixture("src16.wav");
        Fixture("src24.wav");
    }
    const std::string folder = FixtureFolder();
    const std::string path = folder + "/" + name;
    // This check needs no lock, because the rename below makes the name appear only with its full
    // content.
    if (std::filesystem::exists(path))
        return path;
    std::filesystem::create_directories(folder);
    // One maker at a time across the test processes; a fixture appears under
    // its name only when complete.
    const int lock = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The lock belongs to this opening of the file, so a nested Fixture call made while holding it
    // would open the file again and wait forever. That is why the sources are made before this
    // point. If the lock file cannot be opened, the work goes on without it, and the process id in
    // the temporary name still keeps processes apart.
    if (lock >= 0)
        flock(lock, LOCK_EX);
    // Asked again under the lock, as another process may have made the file while this one waited.
    if (!std::filesystem::exists(path)) {
        const std::string temp = folder + "/.making-" + std::to_string(getpid()) + "-" + name;
        const std::string extension = std::filesystem::path(name).extension().string();
        const std::string staged = temp + extension; // tools pick the format by the extension
        if (Make(name, staged))
            std::filesystem::rename(staged, path);
        std::error_code ignored;
        // Clears what a failed tool left behind. After a successful rename there is nothing to
        // remove, and the error code keeps either case from throwing.
        std::filesystem::remove(staged, ignored);
    }
    if (lock >= 0)
        close(lock);
    return path;
}

WavData ReadWav(const std::string& path)
{
    WavData wav;
    const std::vector<uint8_t> file = ReadFile(path);
    // The chunks start after the 12 bytes of "RIFF", size and "WAVE".
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const uint32_t size = ReadUInt32LE(file.data() + at + 4);
        if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && size >= 16) {
            // Offsets count from the chunk's start: 8 bytes of header and 2 of format tag come
            // before the channel count.
            wav.channels = ReadUInt16LE(file.data() + at + 10);
            wav.rate = ReadUInt32LE(file.data() + at + 12);
            wav.bits = ReadUInt16LE(file.data() + at + 22);
        } else if (std::memcmp(file.data() + at, "data", 4) == 0) {
            // A stated size that reaches past the end of the file is limited to the bytes present.
            const size_t end = std::min<size_t>(file.size(), at + 8 + size);
            wav.bytes.assign(file.begin() + static_cast<long>(at + 8), file.begin() + static_cast<long>(end));
            break;
        }
        // Chunks start at even offsets, so an odd size is followed by a pad byte: size 5 moves on
        // by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return wav;
}

std::string CutCopy(const std::string& path, const std::string& folder, uint64_t keep)
{
    std::vector<uint8_t> bytes = ReadFile(path);
    // The minimum matters because resize would otherwise lengthen a short file with zeros.
    bytes.resize(std::min<uint64_t>(keep, bytes.size()));
    const std::string copy = folder + "/cut-" + std::to_string(keep) + std::filesystem::path(path).extension().string();
    WriteFile(copy, bytes);
    return copy;
}

std::string FlippedCopy(const std::string& path, const std::string& folder, const std::vector<uint64_t>& offsets)
{
    std::vector<uint8_t> bytes = ReadFile(path);
    for (uint64_t offset : offsets) {
        // Offsets past the end are ignored. An offset given twice restores its byte.
        if (offset < bytes.size())
            bytes[offset] = static_cast<uint8_t>(~bytes[offset]);
    }
    // The name is the same for any offsets, so a second call with this folder and extension
    // replaces the first copy.
    const std::string copy = folder + "/flipped" + std::filesystem::path(path).extension().string();
    WriteFile(copy, bytes);
    return copy;
}

int64_t Decoded::Frames() const
{
    // The frame size is zero until a block has been decoded, and the count is then 0.
    return format.Format.nBlockAlign ? static_cast<int64_t>(bytes.size() / format.Format.nBlockAlign) : 0;
}

XStr BuiltProgramFolder()
{
    return XStr(TUNDO_BUILT_PROGRAM_DIR "/", true);
}

XStr PluginPath(const std::string& relative)
{
    return BuiltProgramFolder() + XStr(relative.c_str(), true).GetText();
}

// The order is fixed: load, set properties, open, read the tags, seek, then decode. Each early
// return leaves the later fields at their defaults, so callers check opened first.
Decoded DecodeWith(const XStr& plugin, const std::string& path, const DecodeOptions& options)
{
    Decoded result;
    clTwDecoder decoder;
    if (!decoder.LoadByPath(plugin, XStr(u".test")) || !decoder.CreateInstance(nullptr)) {
        ADD_FAILURE() << "plug-in does not load: " << plugin.ToUtf8();
        return result;
    }
    for (const std::u16string& name : options.setProperties) {
        CodecProperty property{};
        decoder.Set(decoder.instance, name.c_str(), &property);
    }
    // A named variable, so that the text the request refers to outlives the Open call.
    const XStr wide(path.c_str(), true);
    DecoderOpenRequest request{};
    request.path = wide.GetText();
    request.flags = options.flags;
    result.opened = decoder.Open(decoder.instance, &request) != 0;
    if (!result.opened)
        return result;
    result.audio = request.audio;
    XTagList properties;
    ParseTagList(properties, request.properties, request.propertiesLength);
    if (XTagItem* count = properties.Find(kSampleCountItem))
        result.sampleCount = count->value.ToInt64();
    ParseTagList(result.tags, request.tags, request.tagsLength);
    if ((options.flags & kDecoderOpenAudio) == 0)
        return result;
    // A seek to 0 does call SetPosition; only a negative value skips it. The call's result is not
    // looked at, so a failed seek has to show in the decoded frames.
    if (options.seekTo >= 0)
        decoder.SetPosition(decoder.instance, options.seekTo);
    int lastBlocks = 0;
    for (int i = 0; i < options.maxBlocks; ++i) {
        DecodedBlock block{};
        // The end of the stream and a decoding error both stop the loop here; a caller tells them
        // apart by the frame count and lastOnFinalBlock.
        if (decoder.DecodeBlock(decoder.instance, &block) == 0)
            break;
        if (result.blocks == 0)
            result.format = block.format;
        else if (std::memcmp(&result.format, &block.format, sizeof block.format) != 0)
            result.formatChanged = true;
        ++result.blocks;
        // The zero test comes first, since the remainder by a zero frame size is undefined.
        if (block.format.Format.nBlockAlign == 0 || block.length % block.format.Format.nBlockAlign != 0)
            result.unalignedBlock = true;
        result.bytes.insert(result.bytes.end(), block.data, block.data + block.length);
        // Overwritten by each block, so the final one decides, while lastBlocks remembers earlier
        // marks. Marks 0, 0, 1 give true; 0, 1, 0 give false, and so do 1, 0, 1, where the count
        // reaches 2.
        result.lastOnFinalBlock = block.last != 0 && ++lastBlocks == 1;
    }
    return result;
}

std::vector<double> Samples(const std::vector<uint8_t>& bytes, uint16_t bits, bool isFloat)
{
    // The width must not be zero, so a decode passed on to here needs at least one block. Bytes
    // beyond the last whole sample are dropped.
    const size_t width = isFloat ? 4 : bits / 8;
    std::vector<double> samples(bytes.size() / width);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = SampleAt(bytes.data() + i * width, bits, isFloat);
    return samples;
}

std::vector<double> Samples(const Decoded& decoded)
{
    const WAVEFORMATEX& format = decoded.format.Format;
    // Float is announced either by the plain format tag or, in the extensible form, by the 16-byte
    // subformat.
    const bool isFloat = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                         (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
                             std::memcmp(&decoded.format.SubFormat, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 16) == 0);
    return Samples(decoded.bytes, format.wBitsPerSample, isFloat);
}

// A positive result means b runs late: a[i] matches b[i + lag]. More than 2 * maxLag common frames
// are needed; with fewer the window is empty, each sum is 0 and the first lag tried, -maxLag, is
// returned.
int BestLag(const std::vector<double>& a, const std::vector<double>& b, int channels, int maxLag)
{
    const int64_t frames = static_cast<int64_t>(std::min(a.size(), b.size()) / channels);
    // A window of 16384 frames tells the lag of these signals plainly.
    const int64_t end = std::min<int64_t>(frames - maxLag, maxLag + 16384);
    int best = 0;
    double bestSum = -1e300;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0;
        for (int64_t i = maxLag; i < end; ++i)
            sum += a[i * channels] * b[(i + lag) * channels];
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

double DifferenceDb(const std::vector<double>& a, const std::vector<double>& b)
{
    const size_t n = std::min(a.size(), b.size());
    double signal = 0;
    double noise = 0;
    for (size_t i = 0; i < n; ++i) {
        signal += a[i] * a[i];
        noise += (a[i] - b[i]) * (a[i] - b[i]);
    }
    // Equal inputs would give the logarithm of zero, so a fixed low value stands for them.
    // Otherwise a difference with 1/10000 of the signal's energy gives -40.
    if (noise == 0)
        return -400;
    return 10 * std::log10(noise / std::max(signal, 1e-300));
}

double ToneLevelDb(const std::vector<double>& samples, int channels, uint32_t rate, double frequency)
{
    const int64_t frames = static_cast<int64_t>(samples.size() / channels);
    // Rounded to whole frames: 44 for 1 kHz at 44100 Hz.
    const int64_t period = static_cast<int64_t>(std::llround(rate / frequency));
    // Skip the first 10% (filters settling), then whole periods.
    const int64_t start = frames / 10;
    // The last tenth is left out too. For 88200 frames at that rate, 70560 remain in the middle,
    // of which 1603 periods, 70532 frames, are summed. At least one period must fit, as the sum is
    // divided by length.
    const int64_t length = (frames - start - frames / 10) / period * period;
    double re = 0;
    double im = 0;
    for (int64_t i = 0; i < length; ++i) {
        const double phase = 2 * M_PI * frequency * static_cast<double>(i) / rate;
        re += samples[(start + i) * channels] * std::cos(phase);
        im += samples[(start + i) * channels] * std::sin(phase);
    }
    // The factor 2 makes a full-scale sine come out as amplitude 1, or 0 dB; half of that gives
    // about -6. The floor below limits silence to -240 dB.
    const double amplitude = 2 * std::sqrt(re * re + im * im) / static_cast<double>(length);
    return 20 * std::log10(std::max(amplitude, 1e-12));
}

void ExpectExactSeeks(const XStr& plugin, const std::string& path, bool lossless, double limitDb,
    const DecodeOptions& options)
{
    const Decoded whole = DecodeWith(plugin, path, options);
    ASSERT_TRUE(whole.opened);
    const int64_t frames = whole.Frames();
    const int frameBytes = whole.FrameBytes();
    const int channels = whole.format.Format.nChannels;
    const std::vector<double> wholeSamples = lossless ? std::vector<double>() : Samples(whole);
    // The file needs more than 44100 frames for the fixed targets to lie inside it; the 2 s
    // fixtures have at least 88200.
    for (int64_t target : {int64_t{0}, int64_t{1}, int64_t{4095}, int64_t{44100}, frames - 1}) {
        SCOPED_TRACE("seek to " + std::to_string(target));
        DecodeOptions seek = options;
        seek.seekTo = target;

        const Decoded seeked = DecodeWith(plugin, path, seek);

        // Stops here on a wrong length, because the byte comparison below would otherwise read
        // past the end of whole.
        ASSERT_EQ(frames - target, seeked.Frames());
        EXPECT_TRUE(seeked.lastOnFinalBlock);
        if (lossless) {
            EXPECT_TRUE(std::equal(seeked.bytes.begin(), seeked.bytes.end(), whole.bytes.begin() + target * frameBytes));
            continue;
        }
        const std::vector<double> expected(wholeSamples.begin() + target * channels, wholeSamples.end());
        const std::vector<double> got = Samples(seeked);
        // The lag search over 2000 frames each way needs more than 4000 in common, so short
        // remainders, such as the single frame after the last seek, are judged by their difference
        // alone.
        if (frames - target > 4096) {
            EXPECT_EQ(0, BestLag(expected, got, channels, 2000));
        }
        EXPECT_LT(DifferenceDb(expected, got), limitDb);
    }
}

void ExpectDamageHandled(const XStr& plugin, const std::string& path, bool lossless, const DecodeOptions& options)
{
    // The process id keeps test processes that damage the same fixture at once out of each other's
    // folder.
    const std::string folder = std::filesystem::path(path).parent_path().string() + "/damaged-" +
                               std::to_string(getpid());
    std::filesystem::create_directories(folder);
    const Decoded whole = DecodeWith(plugin, path, options);
    const uint64_t size = std::filesystem::file_size(path);
    // One copy loses its second half, one keeps just 40 bytes, and one has five bytes inverted
    // from a third to two thirds of the way in, past the start of the file.
    const std::vector<std::string> copies = {
        CutCopy(path, folder, size / 2),
        CutCopy(path, folder, 40),
        FlippedCopy(path, folder, {size / 3, size / 3 + 1, size / 2, size / 2 + 7, 2 * size / 3}),
    };
    for (const std::string& copy : copies) {
        SCOPED_TRACE(copy);

        const Decoded damaged = DecodeWith(plugin, copy, options);

        // Refusing a damaged file is an accepted outcome.
        if (!damaged.opened)
            continue;
        // The checks are EXPECTs, which do not return, so the folder is removed at the end even
        // after a failure.
        EXPECT_LE(damaged.Frames(), whole.Frames());
        EXPECT_FALSE(damaged.unalignedBlock);
        // Inverted bytes need not shorten the decode, so only the cut copies must give fewer
        // frames.
        if (lossless && copy.find("flipped") == std::string::npos) {
            EXPECT_LT(damaged.Frames(), whole.Frames()) << "a cut file ends early";
        }
        if (lossless) {
            EXPECT_FALSE(damaged.bytes == whole.bytes);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::vector<std::vector<bool>> ModulateToneDsd(uint32_t dsdRate, double seconds, uint16_t channels)
{
    return dsdtone::ModulateTone(dsdRate, seconds, channels);
}

std::vector<uint8_t> PackDop(const std::vector<std::vector<bool>>& bits)
{
    const size_t channels = bits.size();
    // Each frame takes 16 bits per channel; a shorter tail is dropped. At 2822400 Hz that makes
    // 176400 frames a second.
    const size_t frames = bits[0].size() / 16;
    std::vector<uint8_t> out;
    out.reserve(frames * channels * 3);
    for (size_t f = 0; f < frames; ++f) {
        const uint8_t marker = f % 2 == 0 ? 0x05 : 0xFA;
        for (size_t c = 0; c < channels; ++c) {
            uint16_t word = 0;
            // Shifting left puts the oldest bit on top: if it alone is set, word is 0x8000 and the
            // first frame's bytes are 00 80 05.
            for (int k = 0; k < 16; ++k)
                word = static_cast<uint16_t>((word << 1) | (bits[c][f * 16 + k] ? 1 : 0));
            out.push_back(static_cast<uint8_t>(word & 0xFF));
            out.push_back(static_cast<uint8_t>(word >> 8));
            out.push_back(marker);
        }
    }
    return out;
}

} // namespace codectest
