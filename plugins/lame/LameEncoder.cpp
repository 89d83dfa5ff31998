/*
 * Turns 16-bit PCM blocks into a constant bit rate MP3 stream. Begin checks the settings string
 * and the wave format, then builds a fresh LAME handle. Encode feeds that handle block by block
 * until one marked last flushes it, and refuses further blocks until the next Begin. The MP3 bytes
 * live in output_, so a block's pointer is good only until the next Encode or the encoder's
 * destruction.
 */
#include "plugins/lame/LameEncoder.h"

#include "foundation/audio/WaveFormat.h"

#include <lame/lame.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

// The bit rates of MPEG-1 and MPEG-2 Layer III.
constexpr int kBitRates[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 192, 224, 256, 320};
constexpr uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// A character outside ASCII becomes '?', which no accepted option contains, so such settings are
// refused.
std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

} // namespace

int ParseEncoderSettings(const std::u16string& settings)
{
    std::istringstream words(Narrow(settings));
    int bitRate = 0;
    bool cbr = false;
    bool iso = false;
    // Options may come in any order but each at most once: a repeated one falls through to the
    // final else. " -b 128 -cbr_only" gives 128.
    for (std::string word; words >> word;) {
        if (word == "-b" && bitRate == 0) {
            std::string value;
            // At most three digits reach std::stoi, so it cannot overflow. A value of 0 is not in
            // the table, which keeps 0 free to mean "no bit rate yet".
            if (!(words >> value) || value.empty() || value.size() > 3 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return 0;
            bitRate = std::stoi(value);
            if (std::find(std::begin(kBitRates), std::end(kBitRates), bitRate) == std::end(kBitRates))
                return 0;
        } else if (word == "-cbr_only" && !cbr) {
            cbr = true;
        } else if ((word == "-force_iso=\"1\"" || word == "-force_iso=1") && !iso) {
            iso = true;
        } else {
            return 0;
        }
    }
    // Still 0 when no -b was given, which Begin treats as a refusal.
    return bitRate;
}

LameEncoder::~LameEncoder()
{
    if (lame_)
        lame_close(lame_);
}

bool LameEncoder::Begin(const EncoderConversion& conversion)
{
    // A repeated Begin drops the earlier stream, along with whatever LAME still held of it.
    if (lame_) {
        lame_close(lame_);
        lame_ = nullptr;
    }
    if (!conversion.settings || !conversion.format)
        return false;
    const int bitRate = ParseEncoderSettings(conversion.settings);
    WaveFormat format(conversion.format, sizeof(WAVEFORMATEXTENSIBLE));
    const WAVEFORMATEX& pcm = *format.Get();
    if (bitRate == 0 || format.FormatTag() != WAVE_FORMAT_PCM || pcm.wBitsPerSample != 16 || pcm.nChannels < 1 ||
        pcm.nChannels > 2 || std::find(std::begin(kRates), std::end(kRates), pcm.nSamplesPerSec) == std::end(kRates))
        return false;
    lame_ = lame_init();
    if (!lame_)
        return false;
    channels_ = pcm.nChannels;
    lame_set_num_channels(lame_, channels_);
    lame_set_in_samplerate(lame_, static_cast<int>(pcm.nSamplesPerSec));
    // Set explicitly, since LAME may otherwise pick a lower output rate to suit the bit rate.
    lame_set_out_samplerate(lame_, static_cast<int>(pcm.nSamplesPerSec));
    lame_set_mode(lame_, channels_ == 1 ? MONO : JOINT_STEREO);
    lame_set_VBR(lame_, vbr_off);
    lame_set_brate(lame_, bitRate);
    lame_set_strict_ISO(lame_, MDB_STRICT_ISO);
    lame_set_bWriteVbrTag(lame_, 0);
    if (lame_init_params(lame_) < 0) {
        lame_close(lame_);
        lame_ = nullptr;
        return false;
    }
    flushed_ = false;
    return true;
}

bool LameEncoder::Encode(DecodedBlock& block)
{
    const uint8_t* input = block.data;
    const uint32_t inputLength = block.length;
    // Cleared before the first check, so a failed call never leaves the block pointing at its PCM
    // input.
    block.data = nullptr;
    block.length = 0;
    if (!lame_ || flushed_)
        return false;
    // Whole frames only: 4608 stereo bytes are 1152 frames, and the buffer below becomes 1440 +
    // 14400 = 15840 bytes.
    const int frames = input ? static_cast<int>(inputLength / (2u * channels_)) : 0;
    // LAME's own bound of what one call may make, and the flush's 7200.
    output_.resize(static_cast<size_t>(frames) * 5 / 4 + 7200 + 7200);
    int made = 0;
    if (frames > 0) {
        const auto* samples = reinterpret_cast<const short*>(input);
        if (channels_ == 2) {
            made = lame_encode_buffer_interleaved(lame_, const_cast<short*>(samples), frames, output_.data(),
                static_cast<int>(output_.size()));
        } else {
            // The planar call takes two channel pointers; mono passes the same one twice.
            left_.assign(samples, samples + frames);
            made = lame_encode_buffer(lame_, left_.data(), left_.data(), frames, output_.data(),
                static_cast<int>(output_.size()));
        }
        if (made < 0)
            return false;
    }
    if (block.last) {
        // The tail is written behind the bytes just made, so the last block carries both.
        const int tail = lame_encode_flush(lame_, output_.data() + made, static_cast<int>(output_.size()) - made);
        if (tail < 0)
            return false;
        made += tail;
        flushed_ = true;
    }
    block.data = output_.data();
    block.length = static_cast<uint32_t>(made);
    return true;
}
