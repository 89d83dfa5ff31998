/*
 * Re-encodes blocks of samples and drives each block through a chain of stages to reach a target
 * format. ConvertSampleFormat reads every sample as a 32-bit integer and writes it in the new
 * layout. PcmConverter::Convert feeds that result to the remixer, the remixer's output to the rate
 * converter, and the resampled block to the encoding stage. Two dirty flags carry over between
 * blocks and put off costly setup until a block needs it; Reset raises them again.
 */
#include "foundation/audio/PcmConverter.h"

#include "foundation/audio/internal/FastConvert.h"

#include <algorithm>

namespace {

// Every sample passes through a 32-bit integer at full scale 2^31.
template <SampleLayout L>
int32_t ReadInteger(const uint8_t* p)
{
    if constexpr (L == SampleLayout::S16) {
        int16_t s;
        std::memcpy(&s, p, 2);
        return s * 65536;
    } else if constexpr (L == SampleLayout::S24) {
        return pcm::Sample<SampleLayout::S24>::ReadRaw(p) * 256;
    } else if constexpr (L == SampleLayout::U8) {
        // Unsigned 8-bit silence is 128, so 0 becomes -128 x 2^24 = INT32_MIN and 255 becomes 127
        // x 2^24 = 2130706432.
        return (static_cast<int32_t>(*p) - 128) * 16777216;
    } else if constexpr (L == SampleLayout::S32) {
        int32_t s;
        std::memcpy(&s, p, 4);
        return s;
    } else if constexpr (L == SampleLayout::F32 || L == SampleLayout::F64) {
        // Truncated toward zero, limited to the 32-bit range; NaN is lowest.
        const double v = pcm::Sample<L>::Read(p) * 2147483648.0;
        // The negated comparison also catches NaN, for which v > x is false.
        if (!(v > -2147483648.0))
            return INT32_MIN;
        // A double of 2^31 does not fit int32_t and casting it would be undefined, so an input of
        // 1.0 must stop here.
        if (v >= 2147483647.0)
            return INT32_MAX;
        return static_cast<int32_t>(v);
    } else {
        return 0;
    }
}

// Integer targets keep the top bits without rounding, so j = -1 becomes -1 in S16, not 0.
// Unsupported writes nothing.
template <SampleLayout L>
void WriteInteger(uint8_t* p, int32_t j)
{
    if constexpr (L == SampleLayout::S16) {
        const auto s = static_cast<int16_t>(j >> 16);
        std::memcpy(p, &s, 2);
    } else if constexpr (L == SampleLayout::S24) {
        p[0] = static_cast<uint8_t>(j >> 8);
        p[1] = static_cast<uint8_t>(j >> 16);
        p[2] = static_cast<uint8_t>(j >> 24);
    } else if constexpr (L == SampleLayout::U8) {
        *p = static_cast<uint8_t>((j >> 24) + 128);
    } else if constexpr (L == SampleLayout::S32) {
        std::memcpy(p, &j, 4);
    } else if constexpr (L == SampleLayout::F32) {
        const auto s = static_cast<float>(j / 2147483648.0);
        std::memcpy(p, &s, 4);
    } else if constexpr (L == SampleLayout::F64) {
        const double s = j / 2147483648.0;
        std::memcpy(p, &s, 8);
    }
}

// In place when the output is not wider: sample i is read before it is
// written, and its output never reaches past its own input bytes.
template <SampleLayout In, SampleLayout Out>
void ConvertSamples(const uint8_t* in, uint8_t* out, size_t count)
{
    constexpr size_t inBytes = pcm::Sample<In>::kBytes;
    constexpr size_t outBytes = pcm::Sample<Out>::kBytes;
    // Ascending order is what makes in-place narrowing work: from S24 to S16, sample 1 is read
    // from bytes 3 to 5 and written to bytes 2 and 3, which are already consumed.
    for (size_t i = 0; i < count; ++i)
        WriteInteger<Out>(out + i * outBytes, ReadInteger<In>(in + i * inBytes));
}

bool IsPcmBits(uint16_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }
bool IsFloatBits(uint16_t bits) { return bits == 32 || bits == 64; }

} // namespace

bool IsSampleFormatConvertible(const WaveFormat& source, uint16_t bits, bool asFloat)
{
    const uint16_t tag = source.FormatTag();
    if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_IEEE_FLOAT)
        return false;
    const uint16_t sourceBits = source->wBitsPerSample;
    // An identical form passes before the width checks, because it needs no conversion: 20-bit PCM
    // to 20-bit PCM is accepted although IsPcmBits rejects 20.
    if (sourceBits == bits && tag == (asFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM))
        return true;
    const bool sourceOk = tag == WAVE_FORMAT_IEEE_FLOAT ? IsFloatBits(sourceBits) : IsPcmBits(sourceBits);
    const bool targetOk = asFloat ? IsFloatBits(bits) : IsPcmBits(bits);
    return sourceOk && targetOk;
}

bool ConvertSampleFormat(PcmBuffer& destination, PcmBuffer& source, uint16_t bits, bool asFloat)
{
    const uint16_t encoding = asFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    const uint16_t sourceBits = source.format->wBitsPerSample;
    if (sourceBits == bits && source.format.FormatTag() == encoding) {
        destination.Copy(source);
        return true;
    }
    if (!IsSampleFormatConvertible(source.format, bits, asFloat))
        return false;

    const uint32_t channels = source.format->nChannels;
    // Integer division drops a trailing partial frame: 1000 bytes of 24-bit stereo give 333
    // samples, then 166 frames, or 664 bytes at 16 bits. The max avoids dividing by zero when the
    // channel count is 0.
    const uint32_t frames = source.GetLength() / source.format.BytesPerSample() / std::max<uint32_t>(channels, 1);
    WaveFormat format = source.format;
    format.SetBits(bits);
    if (sourceBits >= bits) {
        destination.Copy(source);
        // Only destination gets the new format; source.format must keep the old one, since the
        // input layout is read from it below.
        destination.format = format;
    } else if (!destination.AllocateFrames(frames, format)) {
        return false;
    }
    const uint32_t bytesPerSample = bits / 8u;
    const uint64_t bytes = static_cast<uint64_t>(frames) * channels * bytesPerSample;
    // Limiting the length to the capacity keeps the sample count derived from it within the memory
    // behind destination.
    destination.SetLength(static_cast<uint32_t>(std::min<uint64_t>(destination.GetCapacity(), bytes)));
    // Must precede LayoutOf(destination.format): 32-bit integer and 32-bit float differ by tag
    // alone.
    destination.format.SetFormatTag(encoding);

    const size_t count = destination.GetLength() / bytesPerSample;
    if (count == 0)
        return true;
    const uint8_t* in = source.GetData();
    uint8_t* out = destination.GetData();
    const SampleLayout fromLayout = LayoutOf(source.format);
    const SampleLayout toLayout = LayoutOf(destination.format);
    if (audio_internal::FastConvert(fromLayout, toLayout, in, out, count))
        return true;
    // Reached when FastConvert returns false. The nested calls turn both run-time layouts into
    // template arguments, so the choice is made once per block and not per sample.
    pcm::WithLayout(fromLayout, [&](auto from) {
        pcm::WithLayout(toLayout, [&](auto to) {
            ConvertSamples<decltype(from)::value, decltype(to)::value>(in, out, count);
        });
    });
    return true;
}

bool PcmConverter::Convert(PcmBuffer& input, const WaveFormat& target, bool endOfStream)
{
    const uint16_t inputTag = input.format.FormatTag();
    const uint16_t targetTag = target.FormatTag();
    const uint16_t targetBits = target->wBitsPerSample;
    const uint16_t targetChannels = target->nChannels;
    const uint32_t targetRate = target->nSamplesPerSec;
    if (inputTag == targetTag && input.format->nSamplesPerSec == targetRate &&
        input.format->wBitsPerSample == targetBits && input.format->nChannels == targetChannels) {
        output.Copy(input);
        return true;
    }

    // Sample format first: the target's bits (when it has a PCM-like width)
    // and float when the target is float; a float input for any other
    // target becomes integer PCM.
    WaveFormat intermediate = input.format;
    // A target that declares fewer than 8 bits, such as a compressed one with 4, leaves the
    // input's width alone.
    if (targetBits >= 8)
        intermediate.SetBits(targetBits);
    if (targetTag == WAVE_FORMAT_IEEE_FLOAT)
        intermediate.SetFormatTag(WAVE_FORMAT_IEEE_FLOAT);
    else if (inputTag == WAVE_FORMAT_IEEE_FLOAT)
        intermediate.SetFormatTag(WAVE_FORMAT_PCM);
    // When the width does not grow, this may overwrite the samples in input's own memory, so input
    // must not be read as its old format afterwards.
    if (!ConvertSampleFormat(formatStage_, input, intermediate->wBitsPerSample,
                             intermediate.FormatTag() == WAVE_FORMAT_IEEE_FLOAT))
        return false;

    if (matricesDirty_ && targetChannels != input.format->nChannels) {
        remixer_.BuildMatrices();
        matricesDirty_ = false;
    }
    // Runs even when the channel counts match, because the next stage reads remixer_.output.
    if (!remixer_.Remix(formatStage_, targetChannels))
        return false;

    // Init discards the filter history and the queue, so it must run once per stream and not per
    // block. It needs the remixed format, hence its place after Remix; the flag drops only on
    // success, so a failed Init is tried again with the next block.
    if (resamplerDirty_) {
        if (!resampler_.Init(remixer_.output.format, targetRate))
            return false;
        resamplerDirty_ = false;
    }
    // Fails if a later block differs from the first in rate, channel count or sample layout, until
    // Reset allows a new design.
    if (!resampler_.Process(remixer_.output, endOfStream))
        return false;

    PcmBuffer resampled;
    resampled.Copy(resampler_.output);
    if (!acm_.Convert(resampled, target, endOfStream))
        return false;
    output.Copy(acm_.output);
    return true;
}

void PcmConverter::Reset()
{
    remixer_.SelectMatrix(0, 0);
    resampler_.Release();
    acm_.Reset();
    matricesDirty_ = true;
    // Must accompany the Release above: a released rate converter refuses to process until Init
    // has run again.
    resamplerDirty_ = true;
}
