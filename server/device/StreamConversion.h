#pragma once

#include "foundation/audio/CodecAbi.h"
#include "foundation/audio/CodecWrappers.h"
#include "foundation/audio/PcmConverter.h"
#include "foundation/audio/WaveFormat.h"
#include "foundation/core/XStr.h"
#include "server/common/StreamRules.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class XTagList;

// What a "/content/" stream reads: a library file, an internet-radio station
// or a sound-card input.
enum class SourceKind : int32_t { File = 0, Radio = 1, Capture = 2 };

// The stream settings of the current instance, read once when a stream is set
// up. available is false where the process has no settings of its own.
struct StreamSettings {
    bool available = false;
    bool replayGain = false;  // TundoUPnPRPGEnable
    bool albumGain = false;   // TundoUPnPRPGAlbumGain
    bool to24Bits = false;    // TundoUPnPRPG24Bit
    double preAmpDb = 0;      // TundoUPnPRPGactivedb
    double noTagGainDb = 0;   // TundoUPnPRPGnonactivedb
    int32_t mp3BitRate = 0;   // TundoUPnPMp3BitRate (kbit/s)
};

// The stream settings from the current instance's settings store.
StreamSettings ReadStreamSettings();

// What a stream sends (OutputMode, StreamRules.h): the file's own bytes, or
// the decoded audio as big-endian 16-bit LPCM, 24-bit LPCM in two-frame
// groups, WAV, WAV carrying DSD over PCM frames, or MP3. A format a player
// asks for through the URL's format folders outside the stream limits of
// StreamRules.h is refused before the stream starts; so is 24-bit LPCM of
// more channels than it carries, which would announce a length and send
// nothing.

// The length announced for a radio station or a sound-card input.
inline constexpr int64_t kLiveStreamLength = 1999999999;

// The conversion stage of a stream: brings the decoder's PCM to the target
// format and applies the ReplayGain factor.
class StreamConverter {
public:
    WaveFormat input;   // the decoder's output format
    WaveFormat target;  // what goes to the output stage
    PcmConverter converter;
    double gain = 1.0;

    // Converts a block in place (its data, length and format then describe
    // the converted samples, in memory of the converter or of the decoder)
    // and applies the gain. False when the conversion failed; the block is
    // then left as it was and must not be sent.
    [[nodiscard]] bool ConvertBlock(DecodedBlock& block);
    // Forgets the converter's stream state (after a seek).
    void Restart() { converter.Reset(); }
    // Whether input and target differ in rate, channels or bits.
    bool Converts() const;
};

// Describes format in a block: all 40 bytes with cbSize 22 for an extensible
// format, else the first 16 with cbSize 0 and the rest zero.
void SetBlockFormat(const WaveFormat& format, DecodedBlock& block);

// Multiplies every sample of length bytes of PCM in format by gain, with the
// layout's rounding and saturation; layouts it does not know stay as they are.
void ApplyGain(uint8_t* data, uint32_t length, const WaveFormat& format, double gain);

// The gain factor of a track's ReplayGain tags under the settings: 1 when
// ReplayGain is off.
double ReplayGainFactor(XTagList& tags, const StreamSettings& settings);

// Fixes the converter's input, target and gain for a stream: the target
// takes the format folders of the request path (UTF-8), floats become
// integer PCM, more than kMaxStreamBits become kMaxStreamBits; Lpcm16 and
// Lpcm24 always send 16 and 24 bits; WaveDoP keeps the decoder's format
// untouched and never gains.
// False, with failure saying why (for the debug log), when the path asks for
// a format outside the limits above or 24-bit LPCM of more channels than it
// carries.
[[nodiscard]] bool SetupReplayGain(StreamConverter& converter, const WaveFormat& source, const std::string& path,
                                   OutputMode mode, XTagList& tags, const StreamSettings& settings, XStr& failure);

// Whether the conversion chain can bring input to target: channel counts of
// 1 to 8, a sample format it converts, and a rate pair the rate converter
// has a design for.
[[nodiscard]] bool CanConvert(const WaveFormat& input, const WaveFormat& target);

// The output stage of a stream: turns PCM into the bytes of the output mode.
class StreamOutput {
public:
    // The encoder's instance goes with the stage; its conversion is never
    // ended, so it writes nothing more.
    StreamOutput() = default;
    ~StreamOutput() = default;
    StreamOutput(const StreamOutput&) = delete;
    StreamOutput& operator=(const StreamOutput&) = delete;

    WaveFormat format;
    SourceKind kind = SourceKind::File;
    OutputMode mode = OutputMode::Untouched;
    std::vector<uint8_t> output; // the regrouped bytes of an Lpcm24 block
    std::vector<uint8_t> carry;  // Lpcm24 bytes short of a whole group
    clTwEncoder encoder;
    EncoderConversion conversion{};
    XStr settingsText;
    XStr sourceText = u"-";
    XStr destinationText = u"[memory]";
    WAVEFORMATEXTENSIBLE encoderFormat{};
    int32_t bitRate = 0;
    bool encodeFailed = false; // the encoder refused a block since the set-up

    // Turns a converted block into output bytes in place (its data and length
    // then describe what to send).
    void ProcessBlock(DecodedBlock& block);
    // Drops Lpcm24 carry bytes (after a seek).
    void Restart() { carry.clear(); }
    // The bytes that make one seekable unit of the output: a frame, two for
    // Lpcm24; 1 for MP3.
    uint32_t SeekUnit() const;
};

// Sets up the output stage; for Mp3 also the target (16-bit stereo, at most
// 48000 Hz) and the encoder, whose loading and instance write their debug
// lines through log (null: none). False only when the MP3 encoder cannot be
// started; failure then says why.
[[nodiscard]] bool SetupMp3Encoder(StreamOutput& output, WaveFormat& target, SourceKind kind, OutputMode mode,
                                   const StreamSettings& settings, const XStr& programFolder,
                                   const DebugLogContext* log, XStr& failure);

// The sizes of a stream's body, fixed before its first byte.
struct StreamSizes {
    int64_t bodyLength = 0;     // L, without the WAV header
    int64_t sampleCount = 0;    // N, at the output rate
    int64_t bytesPerSecond = 0; // B
};
// Computes L, N and B from the decoder's "Sample Count" property (the
// AudioInfo length when absent), the source and output formats and the mode.
StreamSizes ComputeSizes(const StreamOutput& output, XTagList& properties, const WaveFormat& source,
                         const AudioInfo& audio);

// The 44-byte WAV header of a body of bodyLength bytes in format.
std::array<uint8_t, kWaveHeaderLength> MakeWaveHeader(const WaveFormat& format, int64_t bodyLength);

// Regroups whole two-frame groups of 24-bit samples (one or two channels)
// into the LPCM order: the upper two bytes of every sample of the group,
// big-endian, then the low bytes in the same order. length must be a
// multiple of 2 x blockAlign.
void RegroupLpcm24(const uint8_t* in, uint32_t length, uint32_t channels, uint8_t* out);

// The Content-Type of an LPCM stream: "audio/L16;rate=R;channels=C" (or L24).
std::string LpcmContentType(OutputMode mode, const WaveFormat& format);
