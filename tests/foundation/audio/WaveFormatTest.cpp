/*
 * Checks how a WaveFormat completes, edits and describes the variable-length audio header it
 * holds. Most tests build a record by hand or with the Plain and Extensible fixtures, then read
 * raw fields through operator-> and derived facts through FormatTag, IsExtensible and GetSize. For
 * PCM and float, block align is channels times container bytes, and byte rate is block align times
 * sample rate, so an edit of channels or bits has to refresh both. Record size follows the same
 * care: 18 bytes for a plain header, 40 for an extensible one, plus any codec bytes behind it.
 */
#include "foundation/audio/WaveFormat.h"
#include "tests/foundation/audio/PcmFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using pcmtest::Extensible;
using pcmtest::Plain;

// The returned string owns its characters, so it outlives the by-value parameter, and gtest
// compares contents rather than pointers.
std::string Utf8(XStr text) { return text.GetUtf8(); }

TEST(WaveFormat, SetFillsBlockAlignAndByteRate)
{
    struct Case {
        const char* name;
        WAVEFORMATEX in;
        uint16_t blockAlign;
        uint32_t byteRate;
    };
    // For tags 1 and 3 the input values of the derived fields are ignored: 6 channels of 24 bits
    // give 6 * 3 = 18 bytes, and 18 * 48000 = 864000. MP3 keeps its own values, as a compressed
    // block size does not follow from channels and bits. A zero result is raised to 1, so a
    // division by either field stays defined. With no channels the rate is 1 and not 44100: the
    // raised block align must not feed the rate.
    const Case cases[] = {
        {.name = "PCM stereo 16-bit 44.1 kHz with zero fields", .in = {1, 2, 44100, 0, 0, 16, 0}, .blockAlign = 4,
         .byteRate = 176400},
        {.name = "no channels", .in = {1, 0, 44100, 0, 0, 16, 0}, .blockAlign = 1, .byteRate = 1},
        {.name = "wrong fields of PCM are recomputed", .in = {1, 6, 48000, 7, 3, 24, 0}, .blockAlign = 18,
         .byteRate = 864000},
        {.name = "float stereo 32-bit 48 kHz", .in = {3, 2, 48000, 0, 0, 32, 0}, .blockAlign = 8, .byteRate = 384000},
        {.name = "MP3 keeps its fields", .in = {0x55, 2, 44100, 16000, 1152, 0, 0}, .blockAlign = 1152,
         .byteRate = 16000},
        {.name = "MP3 with zero fields", .in = {0x55, 2, 44100, 0, 0, 0, 0}, .blockAlign = 1, .byteRate = 1},
        {.name = "empty", .in = {}, .blockAlign = 1, .byteRate = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        WaveFormat format;
        format.Set(&c.in);

        EXPECT_EQ(format->nBlockAlign, c.blockAlign);
        EXPECT_EQ(format->nAvgBytesPerSec, c.byteRate);
        // Channels and sample rate are inputs to the calculation and must come through unchanged,
        // even when they are zero.
        EXPECT_EQ(format->nChannels, c.in.nChannels);
        EXPECT_EQ(format->nSamplesPerSec, c.in.nSamplesPerSec);
    }
}

TEST(WaveFormat, EmptyHolderReadsZeroWithUnitAlignAndRate)
{
    // A holder that was never given a record can still be dereferenced, and reads the same as one
    // given an all-zero record.
    WaveFormat format;

    EXPECT_EQ(format->wFormatTag, 0);
    EXPECT_EQ(format->nChannels, 0);
    EXPECT_EQ(format->nSamplesPerSec, 0u);
    EXPECT_EQ(format->wBitsPerSample, 0);
    EXPECT_EQ(format->cbSize, 0);
    EXPECT_EQ(format->nBlockAlign, 1);
    EXPECT_EQ(format->nAvgBytesPerSec, 1u);
}

TEST(WaveFormat, FormatTagComesFromTheSubFormatOfAnExtensibleFormat)
{
    constexpr GUID unknown = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* name;
        WaveFormat format;
        uint16_t tag;
        bool extensible;
    };
    // WAVEFORMATEXTENSIBLE adds 22 bytes to the 18-byte header, so cbSize 21 is one byte short:
    // the sub-format is ignored and the tag stays 0xFFFE. An unknown sub-format gives 0xFFFE too,
    // yet that record does count as extensible, so the tag alone cannot tell the two apart.
    const Case cases[] = {
        {"PCM sub-format, cbSize 22", Extensible(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 16, 16, 3), 1, true},
        {"PCM sub-format, cbSize 21", Extensible(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 16, 16, 3, 21), 0xFFFE, false},
        {"unknown sub-format", Extensible(unknown, 2, 44100, 16, 16, 3), 0xFFFE, true},
        {"float", Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 44100, 32, 32, 3), 3, true},
        {"A-law", Extensible(KSDATAFORMAT_SUBTYPE_ALAW, 1, 8000, 8, 8, 4), 6, true},
        {"mu-law", Extensible(KSDATAFORMAT_SUBTYPE_MULAW, 1, 8000, 8, 8, 4), 7, true},
        {"ADPCM", Extensible(KSDATAFORMAT_SUBTYPE_ADPCM, 1, 8000, 4, 4, 4), 2, true},
        {"MPEG", Extensible(KSDATAFORMAT_SUBTYPE_MPEG, 2, 44100, 0, 0, 3), 0x50, true},
        {"plain MP3", Plain(0x55, 2, 44100, 0), 0x55, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(c.format.FormatTag(), c.tag);
        EXPECT_EQ(c.format.IsExtensible(), c.extensible);
    }
}

TEST(WaveFormat, ExtensibleFloatGetsItsBlockAlignFromItsSubFormat)
{
    // Six channels of 4 bytes make 24 bytes a frame. The header tag here is 0xFFFE, so a
    // calculation that looked at wFormatTag alone would not see that this is float. The mask 0x3F
    // has six bits set, one for each channel.
    const WaveFormat format = Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 6, 96000, 32, 32, 0x3F);

    EXPECT_EQ(format->nBlockAlign, 24);
    EXPECT_EQ(format->nAvgBytesPerSec, 96000u * 24);
    EXPECT_EQ(format.GetSize(), 40u);
}

TEST(WaveFormat, ToPlainKeepsTheContainerAndDropsTheExtensiblePart)
{
    // 24 valid bits in 32-bit containers, stereo.
    WaveFormat format = Extensible(KSDATAFORMAT_SUBTYPE_PCM, 2, 96000, 32, 24, 3);

    // A plain header has no field for valid bits, so the 24 is lost and the container size 32
    // stays. That keeps the frame layout of the audio data: 2 * 4 = 8 bytes a frame, and 8 * 96000
    // = 768000 a second.
    ASSERT_TRUE(format.ToPlain());

    EXPECT_EQ(format->wFormatTag, 1);
    EXPECT_EQ(format->cbSize, 0);
    EXPECT_EQ(format->wBitsPerSample, 32);
    EXPECT_EQ(format->nBlockAlign, 8);
    EXPECT_EQ(format->nAvgBytesPerSec, 768000u);
    EXPECT_FALSE(format.IsExtensible());
    EXPECT_EQ(format.GetSize(), 18u);
}

TEST(WaveFormat, ToPlainMovesTrailingBytesBehindThePlainHeader)
{
    // Two codec bytes after the 40-byte extensible record.
    std::vector<uint8_t> bytes(42, 0);
    WAVEFORMATEXTENSIBLE x{};
    // cbSize 24 covers the 22 bytes of the extensible part and the two codec bytes.
    x.Format = {WAVE_FORMAT_EXTENSIBLE, 1, 8000, 0, 0, 4, 24};
    x.Samples.wValidBitsPerSample = 4;
    x.SubFormat = KSDATAFORMAT_SUBTYPE_ADPCM;
    std::memcpy(bytes.data(), &x, sizeof x);
    bytes[40] = 0xAB;
    bytes[41] = 0xCD;
    WaveFormat format(reinterpret_cast<const WAVEFORMATEX*>(bytes.data()), bytes.size());

    ASSERT_TRUE(format.ToPlain());

    // Removing the 22 extensible bytes leaves cbSize 24 - 22 = 2 and a size of 18 + 2 = 20, and
    // the codec bytes move from offset 40 to offset 18. A wrong size has to end the test here,
    // before offsets 18 and 19 are read.
    ASSERT_EQ(format.GetSize(), 20u);
    EXPECT_EQ(format->wFormatTag, 2);
    EXPECT_EQ(format->cbSize, 2);
    const auto* raw = reinterpret_cast<const uint8_t*>(format.Get());
    EXPECT_EQ(raw[18], 0xAB);
    EXPECT_EQ(raw[19], 0xCD);
}

TEST(WaveFormat, ToPlainRefusesPlainAndUnknownFormats)
{
    constexpr GUID unknown = {0xDEADBEEF, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    WaveFormat plain = Plain(1, 2, 44100, 16);
    WaveFormat strange = Extensible(unknown, 2, 44100, 16, 16, 3);

    // Neither record can be converted: one is plain already, and the other has a sub-format with
    // no matching 16-bit tag. A refusal must leave the record as it was, which the checks below
    // confirm.
    EXPECT_FALSE(plain.ToPlain());
    EXPECT_FALSE(strange.ToPlain());

    EXPECT_EQ(plain->wFormatTag, 1);
    EXPECT_EQ(strange->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(strange->cbSize, 22);
}

TEST(WaveFormat, SetChannelsAndSetBitsRecomputeTheRecord)
{
    WaveFormat format = Extensible(KSDATAFORMAT_SUBTYPE_PCM, 6, 48000, 24, 24, 0x3F);

    format.SetChannels(6);
    EXPECT_EQ(format.GetExtensible()->dwChannelMask, 0x3Fu) << "same count keeps the mask";

    // A channel mask names particular speakers, so a new count clears it to 0 instead of leaving
    // six speaker bits on two channels. The frame shrinks to 2 * 3 = 6 bytes, and the rate to 6 *
    // 48000 = 288000.
    format.SetChannels(2);
    EXPECT_EQ(format.GetExtensible()->dwChannelMask, 0u);
    EXPECT_EQ(format->nChannels, 2);
    EXPECT_EQ(format->nBlockAlign, 6);
    EXPECT_EQ(format->nAvgBytesPerSec, 288000u);

    // On an extensible record the container size and the valid bits change together; 24 valid bits
    // in a 16-bit container would make no sense. The results are 2 * 2 = 4 and 4 * 48000 = 192000.
    format.SetBits(16);
    EXPECT_EQ(format.GetExtensible()->Samples.wValidBitsPerSample, 16);
    EXPECT_EQ(format->nBlockAlign, 4);
    EXPECT_EQ(format->nAvgBytesPerSec, 192000u);

    WaveFormat plain = Plain(3, 2, 44100, 32);
    plain.SetBits(64);
    EXPECT_EQ(plain->nBlockAlign, 16);
    EXPECT_EQ(plain->nAvgBytesPerSec, 705600u);
}

TEST(WaveFormat, SetFormatTagChangesTheSubFormatOfAnExtensibleFormat)
{
    WaveFormat extensible = Extensible(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 32, 32, 3);
    WaveFormat plain = Plain(1, 2, 44100, 32);

    // In an extensible record the new tag goes into the sub-format, and the header keeps 0xFFFE;
    // replacing that would stop the record from being read as extensible.
    extensible.SetFormatTag(WAVE_FORMAT_IEEE_FLOAT);
    plain.SetFormatTag(WAVE_FORMAT_IEEE_FLOAT);

    EXPECT_EQ(extensible->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(extensible.FormatTag(), WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(plain->wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
}

TEST(WaveFormat, MsToBytesGivesWholeFrames)
{
    struct Case {
        const char* name;
        int64_t ms;
        int64_t bytes;
    };
    // One millisecond at 176400 bytes a second is 176.4 bytes, or 44.1 frames; 44 whole frames of
    // 4 bytes make 176. Negative lengths round toward zero, so the result is -176 and not -180. In
    // the last row the product before dividing by 1000 is about 7.1e17, which still fits in 64
    // bits.
    const Case cases[] = {
        {"one second", 1000, 176400},
        {"one millisecond: 44 whole frames", 1, 176},
        {"minus one millisecond", -1, -176},
        {"an hour", 3600000, 635040000},
        {"a length far beyond 32 bits", 4000000000000LL, 705600000000000LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaveFormat format = Plain(1, 2, 44100, 16);

        EXPECT_EQ(format.MsToBytes(c.ms), c.bytes);
        EXPECT_EQ(format.MsToBytes(c.ms) % format->nBlockAlign, 0);
    }
}

TEST(WaveFormat, MsToBytesStoresAZeroBlockAlignAsOne)
{
    WaveFormat format = Plain(0x55, 2, 44100, 0);
    // Writing through operator-> changes the fields directly, without the correction that Set
    // makes, so the zero stays until MsToBytes meets it. MsToBytes then stores 1 in the record
    // itself, so the call can change the format and not just read it.
    format->nAvgBytesPerSec = 16000;
    format->nBlockAlign = 0;

    EXPECT_EQ(format.MsToBytes(1000), 16000);
    EXPECT_EQ(format->nBlockAlign, 1);
}

TEST(WaveFormat, DescribeWritesEveryField)
{
    struct Case {
        const char* name;
        WaveFormat format;
        const char* text;
    };
    // The rates are written after the fixture has built the record. Read as signed 32-bit numbers,
    // 0x80000000 is -2147483648 and 0xFFFFFFFF is -1, which is how Describe prints them.
    WaveFormat huge = Plain(0x55, 2, 0, 0);
    huge->nSamplesPerSec = 0x80000000u;
    huge->nAvgBytesPerSec = 0xFFFFFFFFu;
    // Format Tag shows the raw header value, 65534 for an extensible record; the tag resolved from
    // the sub-format follows at the end, and plain records leave that part out.
    const Case cases[] = {
        {"plain PCM", Plain(1, 2, 44100, 16),
         "Format Tag: 1  Channels: 2  Bits per Sample: 16  Samples Per Second: 44100  Bytes Per Second: 176400  "
         "Block Align: 4  CB Size: 0"},
        {"extensible float", Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 6, 96000, 32, 32, 0x3F),
         "Format Tag: 65534  Channels: 6  Bits per Sample: 32  Samples Per Second: 96000  Bytes Per Second: 2304000  "
         "Block Align: 24  CB Size: 22  Extensible Sub-Format: 3"},
        {"rates past 31 bits print signed", huge,
         "Format Tag: 85  Channels: 2  Bits per Sample: 0  Samples Per Second: -2147483648  Bytes Per Second: -1  "
         "Block Align: 1  CB Size: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(Utf8(c.format.Describe()), c.text);
    }
}

TEST(WaveFormat, SetReadsNoFurtherThanTheRecordHolds)
{
    // A record that claims 100 extra bytes but is only 40 long, on the heap
    // so that a read past it is caught.
    auto record = std::make_unique<uint8_t[]>(40);
    WAVEFORMATEXTENSIBLE x{};
    x.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 44100, 0, 0, 16, 100};
    x.Samples.wValidBitsPerSample = 16;
    x.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(record.get(), &x, 40);

    // The claimed size would be 18 + 100 = 118 bytes. The length passed here wins, so cbSize is
    // cut to 40 - 18 = 22, which is just enough for the sub-format to be used.
    WaveFormat format(reinterpret_cast<const WAVEFORMATEX*>(record.get()), 40);

    EXPECT_EQ(format->cbSize, 22);
    EXPECT_EQ(format.GetSize(), 40u);
    EXPECT_EQ(format.FormatTag(), 1);
    EXPECT_EQ(format->nBlockAlign, 4);
}

TEST(WaveFormat, CopiesAreIndependent)
{
    WaveFormat original = Extensible(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 16, 16, 3);
    WaveFormat copy = original;
    WaveFormat moved = std::move(copy);

    // The original is changed after the copy and the move, so storage shared between the holders
    // would show up as a wrong channel count or a cleared mask in moved. Set(nullptr) empties the
    // holder.
    original.SetChannels(1);
    original.Set(nullptr);

    EXPECT_EQ(moved->nChannels, 2);
    EXPECT_EQ(moved.GetExtensible()->dwChannelMask, 3u);
    EXPECT_EQ(moved.FormatTag(), 1);
    EXPECT_EQ(original->nChannels, 0);
}

} // namespace
