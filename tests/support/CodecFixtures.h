#pragma once

// Test support for the codec plug-ins: audio files made at test time by the
// real encoders from short sources of known PCM, decoding through the
// plug-in interface, and the signal measures the decoding tests compare.

#include "foundation/audio/CodecAbi.h"
#include "foundation/audio/CodecWrappers.h"
#include "foundation/formats/XTagList.h"

#include <cstdint>
#include <string>
#include <vector>

namespace codectest {

// A fixture's name as a test name: every character but letters and digits
// becomes '_'.
std::string TestNameOf(const std::string& fixture);

// The path of a fixture, made on first use in a folder of the build that all
// test processes share (made under a lock, written under a temporary name):
//   "src16.wav"  2 s, 44100 Hz, 16 bits, stereo, two sweeps (sox)
//   "src24.wav"  2 s, 96000 Hz, 24 bits, stereo, the same sweeps
//   "<kind>16.<ext>", "<kind>24.<ext>" lossless copies of them (flac, alac
//       ".m4a", wv, w64, aiff)
//   "cbr.mp3", "vbr.mp3", "vbr-nolame.mp3", "vorbis.ogg", "opus.opus",
//       "aac.m4a", "adts.aac", "wma.wma", "mpc.mpc" lossy copies of src16
//   "tone.dsf", "tone.dff" 2 s of a 1 kHz tone at -6 dBFS, DSD64 stereo, from
//       the delta-sigma modulator below; "tone-dsd.wv" WavPack from tone.dsf;
//       "tone-dsd.wav" the modulator's input as 24-bit PCM at 352800 Hz
// An unknown name, or a tool that fails, fails the calling test.
std::string Fixture(const std::string& name);

// The PCM bytes of a WAV file's "data" chunk, and its format.
struct WavData {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    std::vector<uint8_t> bytes;
};
WavData ReadWav(const std::string& path);

// A file copied to a fresh name in folder, then cut to keep bytes or with
// the byte at each offset inverted.
std::string CutCopy(const std::string& path, const std::string& folder, uint64_t keep);
std::string FlippedCopy(const std::string& path, const std::string& folder, const std::vector<uint64_t>& offsets);

// What a decode through the plug-in interface gave.
struct Decoded {
    bool opened = false;
    AudioInfo audio{};
    int64_t sampleCount = -1; // "Sample Count"; -1 when absent
    XTagList tags;
    WAVEFORMATEXTENSIBLE format{}; // of the first block
    std::vector<uint8_t> bytes;
    int blocks = 0;
    bool lastOnFinalBlock = false; // "last" on the final block and no other
    bool formatChanged = false;
    bool unalignedBlock = false;
    int64_t Frames() const;
    uint16_t FrameBytes() const { return format.Format.nBlockAlign; }
};

// Options of a decode: Set properties before Open, a seek before the first
// block, and a bound on the blocks read.
struct DecodeOptions {
    int32_t flags = kDecoderOpenForDecoding;
    std::vector<std::u16string> setProperties; // "ForceDOP", "ForceNoneDOP"...
    int64_t seekTo = -1;
    int maxBlocks = 1000000;

    static DecodeOptions Flags(int32_t flags)
    {
        DecodeOptions options;
        options.flags = flags;
        return options;
    }
    static DecodeOptions SeekTo(int64_t frame)
    {
        DecodeOptions options;
        options.seekTo = frame;
        return options;
    }
    static DecodeOptions Setting(const char16_t* property)
    {
        DecodeOptions options;
        options.setProperties.push_back(property);
        return options;
    }
};

// The program folder of the build (holding "decoder/" and "encoder/").
XStr BuiltProgramFolder();
// The path of a built plug-in module: "decoder/ffmpeg.so", "encoder/mp3 (Lame).so".
XStr PluginPath(const std::string& relative);

// Loads the plug-in, creates an instance and decodes path.
Decoded DecodeWith(const XStr& plugin, const std::string& path, const DecodeOptions& options = {});

// Interleaved samples of PCM bytes (16, 24 or 32-bit integers, or 32-bit
// float when isFloat), scaled to -1..1.
std::vector<double> Samples(const std::vector<uint8_t>& bytes, uint16_t bits, bool isFloat);
// The samples of a decode.
std::vector<double> Samples(const Decoded& decoded);

// The lag (in frames, within -maxLag..maxLag) at which the cross-correlation
// of channel 0 of b against a peaks.
int BestLag(const std::vector<double>& a, const std::vector<double>& b, int channels, int maxLag);
// The energy of (a - b) over the energy of a, in dB, over the common frames.
double DifferenceDb(const std::vector<double>& a, const std::vector<double>& b);
// The level of a sine of frequency in channel 0, in dBFS (by a single-bin
// Fourier sum over whole periods).
double ToneLevelDb(const std::vector<double>& samples, int channels, uint32_t rate, double frequency);

// Checks shared by the decoder tests (gtest expectations):
// every seek of the table (0, 1, 4095, 44100, last frame) gives the rest of
// a decode from 0: the same bytes when lossless; else aligned (peak of the
// cross-correlation at lag 0) and within limitDb of it.
void ExpectExactSeeks(const XStr& plugin, const std::string& path, bool lossless, double limitDb,
    const DecodeOptions& options = {});
// Cut and byte-flipped copies fail Open or end early, without harm; a
// lossless one never decodes to the whole file's bytes.
void ExpectDamageHandled(const XStr& plugin, const std::string& path, bool lossless, const DecodeOptions& options = {});

// DSD: a second-order delta-sigma modulator of a 1 kHz sine at -6 dBFS, the
// bits of each channel in time order (one bool per DSD sample).
std::vector<std::vector<bool>> ModulateToneDsd(uint32_t dsdRate, double seconds, uint16_t channels);
// DSD over PCM as an independent packer makes it: 24-bit frames at
// dsdRate / 16, per channel a marker byte (0x05 and 0xFA alternating per
// frame, starting with 0x05) over 16 DSD bits, the oldest in the highest bit
// of the middle byte; little-endian, interleaved.
std::vector<uint8_t> PackDop(const std::vector<std::vector<bool>>& bits);

} // namespace codectest
