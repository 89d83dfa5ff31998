#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

// The rules that Browse's announced resources and the streams behind them
// must agree on. Browse writes a stream's format into its URL and announces
// the size and bit rate the stream will send; the stream reads the URL back
// and sends exactly that. Each rule is written once, here, for both sides and
// for the options page that offers the settings they read.

// What a stream URL asks for, by the end of its name.
enum class OutputMode : int32_t { Untouched = 0, Lpcm16 = 1, Lpcm24 = 2, Wave = 3, WaveDoP = 4, Mp3 = 5 };

// The name endings Browse gives the converted resources of an item.
inline constexpr std::u16string_view kForcedWaveSuffix = u".forced.wav";
inline constexpr std::u16string_view kForcedLpcm16Suffix = u".forced.l16";
inline constexpr std::u16string_view kForcedLpcm24Suffix = u".forced.l24";
inline constexpr std::u16string_view kForcedMp3Suffix = u".forced.mp3";
inline constexpr std::u16string_view kForcedDopSuffix = u".forced.wavdop";

namespace streamrules {
template <typename Char>
OutputMode OutputModeOf(std::basic_string_view<Char> name)
{
    constexpr Char kForced[] = {'.', 'f', 'o', 'r', 'c', 'e', 'd'};
    if (std::search(name.begin(), name.end(), std::begin(kForced), std::end(kForced)) == name.end())
        return OutputMode::Untouched;
    const auto endsWith = [name](std::string_view end) {
        if (name.size() < end.size())
            return false;
        const auto lower = [](Char c) { return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c; };
        return std::equal(end.begin(), end.end(), name.end() - static_cast<std::ptrdiff_t>(end.size()),
                          [&](char e, Char c) { return lower(c) == static_cast<Char>(e); });
    };
    if (endsWith(".wav"))
        return OutputMode::Wave;
    if (endsWith(".wavdop"))
        return OutputMode::WaveDoP;
    if (endsWith(".l16"))
        return OutputMode::Lpcm16;
    if (endsWith(".l24"))
        return OutputMode::Lpcm24;
    if (endsWith(".mp3"))
        return OutputMode::Mp3;
    return OutputMode::Untouched;
}
} // namespace streamrules

// The output a stream name (a URL, or the suffix Browse gives it) asks for:
// Untouched unless ".forced" occurs in it (case-sensitive); then by its end,
// ".wav", ".wavdop", ".l16", ".l24" or ".mp3" in any ASCII case; Untouched for
// any other end.
inline OutputMode OutputModeOfName(std::string_view name)
{
    return streamrules::OutputModeOf(name);
}
inline OutputMode OutputModeOfName(std::u16string_view name)
{
    return streamrules::OutputModeOf(name);
}

// MP3: the constant bit rates of MPEG-1 Layer III in kbit/s, which the
// options page offers and the encoder takes.
inline constexpr std::array<int32_t, 14> kMp3BitRates = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
// The bit rate of a setting that holds none.
inline constexpr int32_t kDefaultMp3BitRate = 256;
// The bit rate a stream is encoded at for the setting's value: the default
// below the lowest bit rate, else the value itself.
constexpr int32_t Mp3BitRateOf(int32_t setting)
{
    return setting < kMp3BitRates.front() ? kDefaultMp3BitRate : setting;
}
// The bytes of an MP3 stream of lengthMs at kbps, and its bytes per second.
constexpr int64_t Mp3StreamLength(int32_t kbps, int64_t lengthMs)
{
    return int64_t{kbps} * lengthMs / 8;
}
constexpr int64_t Mp3BytesPerSecond(int32_t kbps)
{
    return int64_t{kbps} * 1000 / 8;
}

// The sample-rate limit setting: 0 offers any rate, 1 to 3 these highest
// rates (88000, not 88200).
inline constexpr std::array<int32_t, 3> kSampleRateLimits = {48000, 88000, 96000};
// The highest rate for the setting's value; 0 (no limit) for 0 and for any
// value outside 1 to 3.
constexpr int32_t MaxSampleRateOf(int32_t setting)
{
    return setting >= 1 && setting <= static_cast<int32_t>(kSampleRateLimits.size())
               ? kSampleRateLimits[static_cast<size_t>(setting - 1)]
               : 0;
}
// The bit depth and the channel count of the two other limit settings.
inline constexpr int32_t kLimitedBits = 16;
inline constexpr int32_t kLimitedChannels = 2;

// The formats a stream URL may name (its c<channels>, b<bits> and
// f<rate> folders). The conversion chain handles 1 to 8 channels and integer
// samples of up to 24 bits on output; rates outside this range are no audio
// any player plays.
inline constexpr int32_t kMinStreamChannels = 1;
inline constexpr int32_t kMaxStreamChannels = 8;
inline constexpr int32_t kMinStreamRate = 8000;
inline constexpr int32_t kMaxStreamRate = 768000;
inline constexpr int32_t kMaxStreamBits = 24;
// The depth the ReplayGain option "Increase bit depth to 24-bit" gives a
// converted stream, so that the gain does not cost the quiet passages bits.
inline constexpr int32_t kReplayGainBits = 24;
// 24-bit LPCM is sent in groups of two frames of at most two channels.
inline constexpr int32_t kMaxLpcm24Channels = 2;

// WAV: the header in front of the body, and the longest body whose size
// still fits the RIFF size field with its 36 header bytes.
inline constexpr uint32_t kWaveHeaderLength = 44;
inline constexpr int64_t kMaxWaveBodyLength = 4294966294LL;
// The body a WAV stream of pcmBytes sends.
constexpr int64_t WaveBodyLength(int64_t pcmBytes)
{
    return std::min(pcmBytes, kMaxWaveBodyLength);
}
