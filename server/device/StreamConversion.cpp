/*
 * Turns decoded PCM blocks into the bytes of an outgoing stream and works out the sizes and
 * headers that go with it. SetupReplayGain chooses the target format and the gain; SetupMp3Encoder
 * then records the output mode and, for MP3, narrows the target and starts the encoder. Each block
 * passes through ConvertBlock first and ProcessBlock second, because the gain step reads samples
 * in the target layout, which byte swapping, regrouping or encoding destroys. ComputeSizes reads
 * the format stored in StreamOutput, so it needs the setup to be finished.
 */
#include "server/device/StreamConversion.h"

#include "foundation/audio/SampleLayout.h"
#include "foundation/audio/SampleRateConverter.h"
#include "foundation/formats/XTagList.h"
#include "server/common/SettingsStore.h"
#include "server/library/ProtocolInfo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Derives the two dependent fields from channels, bits and rate, and has to run after any of those
// change. Stereo 24-bit at 44100 Hz gives 2 * 24 / 8 = 6 bytes a frame and 264600 bytes a second.
void RecomputeRates(WaveFormat& format)
{
    WAVEFORMATEX* f = format.Get();
    f->nBlockAlign = static_cast<uint16_t>(f->nChannels * f->wBitsPerSample / 8);
    f->nAvgBytesPerSec = f->nBlockAlign * f->nSamplesPerSec;
}

void SetBitsAndRecompute(WaveFormat& format, uint16_t bits)
{
    format.SetBits(bits);
    // An extensible format states its valid bits apart from the container size. Both are kept
    // equal, or the format would still claim the old precision.
    if (WAVEFORMATEXTENSIBLE* e = format.GetExtensible())
        e->Samples.wValidBitsPerSample = bits;
    RecomputeRates(format);
}

bool IsAllowedBits(int32_t bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

} // namespace

// Clears the whole structure first so that no field of the previous format survives a switch from
// an extensible to a plain one.
void SetBlockFormat(const WaveFormat& format, DecodedBlock& block)
{
    std::memset(&block.format, 0, sizeof block.format);
    if (format.IsExtensible()) {
        std::memcpy(&block.format, format.Get(), sizeof block.format);
        // 22 is the number of bytes that WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
        block.format.Format.cbSize = 22;
    } else {
        // The first 16 bytes run up to and including wBitsPerSample. The source's cbSize is not
        // read; it is set to zero because nothing follows.
        std::memcpy(&block.format, format.Get(), 16);
        block.format.Format.cbSize = 0;
    }
}

StreamSettings ReadStreamSettings()
{
    StreamSettings s;
    // Marks the values as really read. SetupMp3Encoder falls back to the default bit rate when
    // this is not set.
    s.available = true;
    s.replayGain = GetSettingInt(Setting::TundoUPnPRPGEnable) != 0;
    s.albumGain = GetSettingInt(Setting::TundoUPnPRPGAlbumGain) != 0;
    s.to24Bits = GetSettingInt(Setting::TundoUPnPRPG24Bit) != 0;
    XStr preAmp = GetSettingText(Setting::TundoUPnPRPGactivedb);
    XStr noTag = GetSettingText(Setting::TundoUPnPRPGnonactivedb);
    // The gains are stored as text in decibels, and an empty setting counts as 0 dB, which means
    // no change.
    s.preAmpDb = XStr::ToDouble(preAmp.IsEmpty() ? u"0" : preAmp.GetText());
    s.noTagGainDb = XStr::ToDouble(noTag.IsEmpty() ? u"0" : noTag.GetText());
    s.mp3BitRate = GetSettingInt32(Setting::TundoUPnPMp3BitRate);
    return s;
}

// The average byte rate and block size are not compared, since they follow from the fields that
// are.
bool StreamConverter::Converts() const
{
    return input->nSamplesPerSec != target->nSamplesPerSec || input->nChannels != target->nChannels
        || input->wBitsPerSample != target->wBitsPerSample || input.FormatTag() != target.FormatTag();
}

// Replaces the block's data pointer, length and format when a conversion takes place. The new
// pointer leads into the converter's own output buffer, so the block has to be used before the
// next conversion. A false return means the block could not be attached or converted.
bool StreamConverter::ConvertBlock(DecodedBlock& block)
{
    if (block.data && block.length && Converts()) {
        PcmBuffer in;
        // The decoder's block memory is lent for in-place stages: it is the
        // decoder's scratch space until its next call.
        if (!in.Attach(const_cast<uint8_t*>(block.data), block.length, input, PcmBuffer::Borrow::Yes))
            return false;
        // The last flag tells the converter that no more input follows this block.
        if (!converter.Convert(in, target, block.last != 0))
            return false;
        block.data = converter.output.GetData();
        block.length = converter.output.GetLength();
        SetBlockFormat(target, block);
    }
    // Runs after the conversion, so the samples are already in the target format. If nothing was
    // converted, input and target agree in layout and the gain is written straight into the
    // decoder's memory.
    if (gain != 1.0 && block.data && block.length)
        ApplyGain(const_cast<uint8_t*>(block.data), block.length, target, gain);
    return true;
}

// Scales samples in place. A layout that is not supported leaves the data as it was, without an
// error to the caller.
void ApplyGain(uint8_t* data, uint32_t length, const WaveFormat& format, double gain)
{
    const SampleLayout layout = LayoutOf(format);
    if (layout == SampleLayout::Unsupported)
        return;
    pcm::WithLayout(layout, [&](auto constant) {
        constexpr SampleLayout L = decltype(constant)::value;
        // The lambda is compiled for each layout it may be called with, so the compile-time test
        // keeps pcm::Sample from being used with Unsupported.
        if constexpr (L != SampleLayout::Unsupported) {
            using S = pcm::Sample<L>;
            // Rounds down, so bytes of an incomplete sample at the end stay unchanged.
            const uint32_t count = length / S::kBytes;
            uint8_t* p = data;
            for (uint32_t i = 0; i < count; ++i, p += S::kBytes)
                S::Write(p, S::Read(p) * gain);
        }
    });
}

// Returns a linear factor, where 1.0 means leave the samples alone. The preferred tag, album or
// track, is looked up first and the other one stands in if it is missing.
double ReplayGainFactor(XTagList& tags, const StreamSettings& settings)
{
    if (!settings.replayGain)
        return 1.0;
    const char16_t* first = settings.albumGain ? u"replaygain_album_gain" : u"replaygain_track_gain";
    const char16_t* second = settings.albumGain ? u"replaygain_track_gain" : u"replaygain_album_gain";
    XTagItem* item = tags.Find(first);
    if (!item)
        item = tags.Find(second);
    const double g = item ? XStr::ToDouble(item->value.GetText()) : 0.0;
    if (item && g != 0) {
        // Decibels become an amplitude factor through 10^(dB/20), and adding decibels is the same
        // as multiplying factors. A tag of -6 dB gives about 0.501; a pre-amp of +3 dB multiplies
        // that by about 1.413, giving 0.708, or -3 dB.
        double gain = std::pow(10.0, g / 20.0);
        if (settings.preAmpDb != 0)
            gain *= std::pow(10.0, settings.preAmpDb / 20.0);
        return gain;
    }
    if (settings.noTagGainDb != 0)
        return std::pow(10.0, settings.noTagGainDb / 20.0);
    return 1.0;
}

// Builds the target step by step from the source, and later steps overrule earlier ones: the
// format asked for in the path, then integer PCM, then the bit limit, then the depth that LPCM
// demands. On false, failure holds the reason and the converter is only partly set up.
bool SetupReplayGain(StreamConverter& converter, const WaveFormat& source, const std::string& path, OutputMode mode,
                     XTagList& tags, const StreamSettings& settings, XStr& failure)
{
    converter.gain = 1.0;
    converter.input = source;
    converter.target = source;
    if (converter.target.IsExtensible())
        (void)converter.target.ToPlain();
    // Changing the gain, depth or rate would destroy the DSD bits packed in these samples, so the
    // function leaves before any of those steps, with gain still 1.0.
    if (mode == OutputMode::WaveDoP)
        return true; // DSD over PCM frames go out exactly as the decoder made them

    int32_t bits = 0, channels = 0, rate = 0;
    if (ParsePcmFormatFromPath(path.c_str(), bits, channels, rate)) {
        // The range check comes before the casts to unsigned types below, so a negative or
        // oversized number from the path never reaches the format.
        if (channels < kMinStreamChannels || channels > kMaxStreamChannels || !IsAllowedBits(bits)
            || rate < kMinStreamRate || rate > kMaxStreamRate) {
            failure = XStr::Formatted(u"the path asks for %d channels, %d bits at %d Hz, which no stream sends",
                                      channels, bits, rate);
            return false;
        }
        converter.target.SetChannels(static_cast<uint16_t>(channels));
        converter.target->nSamplesPerSec = static_cast<uint32_t>(rate);
        SetBitsAndRecompute(converter.target, static_cast<uint16_t>(bits));
    }
    // Only the tag changes here and the bit count stays, so 32-bit float becomes 32-bit PCM until
    // the limit below is applied.
    if (converter.target.FormatTag() == WAVE_FORMAT_IEEE_FLOAT)
        converter.target.SetFormatTag(WAVE_FORMAT_PCM);
    if (converter.target->wBitsPerSample > kMaxStreamBits)
        SetBitsAndRecompute(converter.target, kMaxStreamBits);
    // LPCM is 16 or 24 bits by definition, whatever the path's folders say.
    if (mode == OutputMode::Lpcm16)
        SetBitsAndRecompute(converter.target, 16);
    if (mode == OutputMode::Lpcm24) {
        // Checked after the path has been applied, because the path may have changed the channel
        // count.
        if (converter.target->nChannels > kMaxLpcm24Channels) {
            failure = XStr::Formatted(u"24-bit LPCM carries at most %d channels, not %d", kMaxLpcm24Channels,
                                      static_cast<int32_t>(converter.target->nChannels));
            return false;
        }
        SetBitsAndRecompute(converter.target, 24);
    }
    RecomputeRates(converter.target);

    converter.gain = ReplayGainFactor(tags, settings);
    // The depth is changed only when the gain really alters samples. Lpcm16 is left out because
    // its samples must stay 16 bits wide.
    if (settings.replayGain && settings.to24Bits && mode != OutputMode::Lpcm16 && converter.gain != 1.0)
        SetBitsAndRecompute(converter.target, kReplayGainBits);
    return true;
}

// Answers without converting data: channel counts first, then the sample format, then the rate.
bool CanConvert(const WaveFormat& input, const WaveFormat& target)
{
    if (input->nChannels < kMinStreamChannels || input->nChannels > kMaxStreamChannels
        || target->nChannels < kMinStreamChannels || target->nChannels > kMaxStreamChannels)
        return false;
    if (!IsSampleFormatConvertible(input, target->wBitsPerSample, target.FormatTag() == WAVE_FORMAT_IEEE_FLOAT))
        return false;
    if (input->nSamplesPerSec == target->nSamplesPerSec)
        return true;
    // The rate converter refuses pairs it has no design for; ask it now, so
    // that such a stream is refused before its first byte.
    WaveFormat probe(target);
    // The probe has the target's channels and bits but the input's rate, so the rate converter is
    // asked about the rate step alone.
    probe->nSamplesPerSec = input->nSamplesPerSec;
    RecomputeRates(probe);
    SampleRateConverter rates;
    const bool ok = rates.Init(probe, target->nSamplesPerSec);
    rates.Release();
    return ok;
}

// Gives the smallest step in bytes at which the output may be entered. For Lpcm24 it is two
// frames, the group that RegroupLpcm24 rearranges: stereo has 6 bytes a frame, so the unit is 12.
// A block size of zero is treated as 1 to keep the unit usable as a divisor.
uint32_t StreamOutput::SeekUnit() const
{
    if (mode == OutputMode::Mp3)
        return 1;
    const uint32_t align = std::max<uint32_t>(1, format->nBlockAlign);
    return mode == OutputMode::Lpcm24 ? 2 * align : align;
}

// Rewrites the block for the wire according to the mode. Lpcm16 is changed in place, while Lpcm24
// points the block at the output member, which the next call overwrites.
void StreamOutput::ProcessBlock(DecodedBlock& block)
{
    switch (mode) {
    case OutputMode::Lpcm16: {
        // WAVE samples are little-endian and audio/L16 is big-endian, so each pair of bytes is
        // swapped.
        auto* p = const_cast<uint8_t*>(block.data);
        for (uint32_t i = 0; p && i + 1 < block.length; i += 2)
            std::swap(p[i], p[i + 1]);
        break;
    }
    case OutputMode::Mp3:
        if (encoder.instance && encoder.ENC_EncodeBlock) {
            if (!encoder.ENC_EncodeBlock(encoder.instance, &block)) {
                // An emptied block keeps unencoded PCM out of the MP3 stream, and the flag lets
                // the caller tell a failure from a block that gave no output.
                block.data = nullptr;
                block.length = 0;
                encodeFailed = true;
            }
        }
        break;
    case OutputMode::Lpcm24: {
        if (!block.data || !block.length)
            break;
        const uint32_t channels = format->nChannels;
        if (channels > kMaxLpcm24Channels || channels == 0) {
            block.length = 0;
            break;
        }
        // Decoder blocks need not end on a group boundary, so the remainder waits in carry for the
        // next block. With stereo groups of 12 bytes, a first block of 32 bytes sends 24 and keeps
        // 8; a second block of 16 then completes two more groups.
        carry.insert(carry.end(), block.data, block.data + block.length);
        const uint32_t group = 2 * std::max<uint32_t>(1, format->nBlockAlign);
        const uint32_t whole = static_cast<uint32_t>(carry.size() / group * group);
        output.resize(whole);
        RegroupLpcm24(carry.data(), whole, channels, output.data());
        carry.erase(carry.begin(), carry.begin() + whole);
        block.data = output.data();
        block.length = whole;
        break;
    }
    case OutputMode::Untouched:
    case OutputMode::Wave:
    case OutputMode::WaveDoP:
        break;
    }
}

// Rearranges two frames at a time: first the upper two bytes of each sample, high byte first, then
// the low bytes together. For stereo a group is 4 samples in 12 bytes; a first sample 0x123456,
// stored as 56 34 12, puts 12 34 at offsets 0 and 1 and 56 at offset 8. The buffers must not
// overlap, since low bytes are read after their places would have been overwritten. An incomplete
// group at the end is not written.
void RegroupLpcm24(const uint8_t* in, uint32_t length, uint32_t channels, uint8_t* out)
{
    const uint32_t samples = 2 * channels; // per group
    const uint32_t group = 3 * samples;
    for (uint32_t g = 0; g + group <= length; g += group) {
        const uint8_t* s = in + g;
        uint8_t* o = out + g;
        for (uint32_t i = 0; i < samples; ++i) {
            o[2 * i] = s[3 * i + 2];
            o[2 * i + 1] = s[3 * i + 1];
            o[2 * samples + i] = s[3 * i];
        }
    }
}

// Records kind, mode and format for every mode, but goes on to the encoder only for MP3. There it
// changes the caller's target to 16-bit stereo PCM, so blocks must be converted to that changed
// format before they are encoded.
bool SetupMp3Encoder(StreamOutput& output, WaveFormat& target, SourceKind kind, OutputMode mode,
                     const StreamSettings& settings, const XStr& programFolder, const DebugLogContext* log,
                     XStr& failure)
{
    output.kind = kind;
    output.mode = mode;
    output.format = target;
    if (mode != OutputMode::Mp3)
        return true;
    output.bitRate = settings.available ? Mp3BitRateOf(settings.mp3BitRate) : kDefaultMp3BitRate;
    target.SetFormatTag(WAVE_FORMAT_PCM);
    if (target.IsExtensible())
        (void)target.ToPlain();
    target.SetChannels(2);
    // 48000 Hz is the highest rate that MP3 supports; lower rates are kept.
    if (target->nSamplesPerSec > 48000)
        target->nSamplesPerSec = 48000;
    SetBitsAndRecompute(target, 16);
    // A constant bit rate is what lets ComputeSizes work out the length from the duration alone.
    output.settingsText.Format(u" -b %d -cbr_only -force_iso=\"1\"", output.bitRate);
    std::memset(&output.encoderFormat, 0, sizeof output.encoderFormat);
    std::memcpy(&output.encoderFormat, target.Get(), 16);
    output.conversion = EncoderConversion{};
    // The conversion holds pointers into output's own strings and format, so the settings text is
    // built first, and output must not be moved or its texts changed while the encoder uses them.
    output.conversion.source = output.sourceText.GetText();
    output.conversion.destination = output.destinationText.GetText();
    output.conversion.settings = output.settingsText.GetText();
    output.conversion.format = &output.encoderFormat.Format;
    if (!clTwCodecHandler::LoadEncoder(output.encoder, log, programFolder)) {
        failure = u"the MP3 encoder plug-in could not be loaded";
        return false;
    }
    if (!output.encoder.instance || !output.encoder.ENC_BeginConversion
        || !output.encoder.ENC_BeginConversion(output.encoder.instance, &output.conversion)) {
        failure = XStr::Formatted(u"the MP3 encoder refused %s at %d kbit/s", target.Describe(), output.bitRate);
        return false;
    }
    // Stores the narrowed format, replacing the copy taken at the top, so that ComputeSizes counts
    // with what the encoder is fed.
    output.format = target;
    return true;
}

// Prefers the exact sample count from the properties and falls back to the duration. The count is
// in frames, one sample for each channel.
StreamSizes ComputeSizes(const StreamOutput& output, XTagList& properties, const WaveFormat& source,
                         const AudioInfo& audio)
{
    StreamSizes sizes;
    XStr countText = properties.GetValue(kSampleCountItem);
    int64_t n = 0;
    for (int i = 0; i < countText.GetLength(); ++i) {
        const char16_t c = countText.GetText()[i];
        // Characters other than digits are skipped, so a grouped number such as "10 584 000" reads
        // as 10584000. The limit on n keeps the multiplication from overflowing.
        if (c >= u'0' && c <= u'9' && n < (INT64_MAX - 9) / 10)
            n = n * 10 + (c - u'0');
    }
    const int64_t storedLengthMs = audio.lengthMs; // a packed field: copied, never bound
    const int64_t lengthMs = std::max<int64_t>(0, storedLengthMs);
    const int64_t sourceRate = source->nSamplesPerSec;
    if (n == 0)
        n = sourceRate * lengthMs / 1000;
    const WAVEFORMATEX* out = output.format.Get();
    const int64_t align = std::max<int64_t>(1, out->nBlockAlign);
    int64_t length;
    // At equal rates the count converts directly: 10584000 frames of 16-bit stereo are 42336000
    // bytes. Otherwise the length comes from the duration and n is scaled, so 960000 frames at
    // 96000 Hz become 480000 at 48000 Hz.
    if (n != 0 && sourceRate == out->nSamplesPerSec) {
        length = n * (int64_t{out->nChannels} * out->wBitsPerSample / 8);
    } else {
        // Whole frames of the output format, as Browse announces them.
        WaveFormat format(output.format);
        length = format.MsToBytes(lengthMs);
        n = int64_t{out->nSamplesPerSec} * n / std::max<int64_t>(1, sourceRate);
    }
    int64_t bytesPerSecond;
    if (output.mode == OutputMode::Mp3) {
        length = Mp3StreamLength(output.bitRate, lengthMs);
        bytesPerSecond = Mp3BytesPerSecond(output.bitRate);
    } else {
        // Rounded down to whole frames, so that a position computed from it falls on a frame
        // boundary.
        bytesPerSecond = int64_t{out->nAvgBytesPerSec} / align * align;
    }
    // Live sources have no known end, so this replaces the computed length in any mode. It
    // precedes the wave step, which therefore takes the live length as its input too.
    if (output.kind == SourceKind::Radio || output.kind == SourceKind::Capture)
        length = kLiveStreamLength;
    if (output.mode == OutputMode::Wave || output.mode == OutputMode::WaveDoP)
        length = WaveBodyLength(length);
    sizes.bodyLength = length;
    sizes.sampleCount = n;
    sizes.bytesPerSecond = bytesPerSecond;
    return sizes;
}

// Writes the canonical 44-byte header: RIFF, a 16-byte fmt chunk, then the data chunk's header.
// The format has to be a plain one, as this fmt chunk has no room for an extension.
std::array<uint8_t, kWaveHeaderLength> MakeWaveHeader(const WaveFormat& format, int64_t bodyLength)
{
    std::array<uint8_t, kWaveHeaderLength> h{};
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](size_t at, uint16_t v) {
        h[at] = static_cast<uint8_t>(v);
        h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    const auto d = static_cast<uint32_t>(bodyLength);
    const WAVEFORMATEX* f = format.Get();
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so it is the body plus 44 - 8 = 36. A body
    // of 1000 bytes gives 1036. Both sizes are 32-bit fields, so the body must be small enough for
    // the sum to fit.
    put32(4, d + 36);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, f->wFormatTag);
    put16(22, f->nChannels);
    put32(24, f->nSamplesPerSec);
    put32(28, f->nAvgBytesPerSec);
    put16(32, f->nBlockAlign);
    put16(34, f->wBitsPerSample);
    std::memcpy(h.data() + 36, "data", 4);
    put32(40, d);
    return h;
}

// Any mode other than Lpcm24 is described as L16. Stereo at 44100 Hz gives
// "audio/L16;rate=44100;channels=2".
std::string LpcmContentType(OutputMode mode, const WaveFormat& format)
{
    std::string type = mode == OutputMode::Lpcm24 ? "audio/L24" : "audio/L16";
    type += ";rate=" + std::to_string(format->nSamplesPerSec);
    type += ";channels=" + std::to_string(format->nChannels);
    return type;
}
