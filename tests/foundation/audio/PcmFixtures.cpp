/*
 * Builds wave formats and PCM blocks for the audio tests and reads blocks back as numbers or raw
 * bytes. The format builders fill a Windows format structure and hand it to WaveFormat. Samples
 * are encoded and decoded through the layout that LayoutOf picks for the block's format, so both
 * directions agree on size and byte order.
 */
#include "tests/foundation/audio/PcmFixtures.h"

#include "foundation/audio/SampleLayout.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pcmtest {

WaveFormat Plain(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    return WaveFormat(&f);
}

WaveFormat Extensible(const GUID& subFormat, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t validBits,
                      uint32_t channelMask, uint16_t cbSize)
{
    // The buffer is the header plus cbSize bytes: under 22 the extension is cut short, above 22
    // zero bytes follow it.
    std::vector<uint8_t> bytes(sizeof(WAVEFORMATEX) + cbSize, 0);
    WAVEFORMATEXTENSIBLE x{};
    x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    x.Format.nChannels = channels;
    x.Format.nSamplesPerSec = rate;
    x.Format.wBitsPerSample = bits;
    x.Format.cbSize = cbSize;
    x.Samples.wValidBitsPerSample = validBits;
    x.dwChannelMask = channelMask;
    x.SubFormat = subFormat;
    // The smaller size bounds the copy: with cbSize 10 only 18 + 10 = 28 of the structure's 40
    // bytes are copied.
    std::memcpy(bytes.data(), &x, std::min(bytes.size(), sizeof x));
    return WaveFormat(reinterpret_cast<const WAVEFORMATEX*>(bytes.data()), bytes.size());
}

PcmBuffer Block(const WaveFormat& format, const std::vector<uint8_t>& bytes)
{
    return PcmBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), format);
}

PcmBuffer BlockOf(const WaveFormat& format, const std::vector<double>& samples)
{
    const uint32_t size = format.BytesPerSample();
    // Zero-filled, so samples of a layout that WriteSample does not write stay zero bytes.
    std::vector<uint8_t> bytes(samples.size() * size);
    const SampleLayout layout = LayoutOf(format);
    for (size_t i = 0; i < samples.size(); ++i)
        pcm::WriteSample(layout, bytes.data() + i * size, samples[i]);
    return Block(format, bytes);
}

std::vector<double> SamplesOf(const PcmBuffer& block)
{
    const uint32_t size = block.format.BytesPerSample();
    const SampleLayout layout = LayoutOf(block.format);
    // Whole-number division drops a trailing partial sample; the format's sample size must not be
    // 0.
    std::vector<double> samples(block.GetLength() / size);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = pcm::ReadSample(layout, block.GetData() + i * size);
    return samples;
}

std::vector<uint8_t> BytesOf(const PcmBuffer& block)
{
    if (!block.GetData())
        return {};
    return std::vector<uint8_t>(block.GetData(), block.GetData() + block.GetLength());
}

} // namespace pcmtest
