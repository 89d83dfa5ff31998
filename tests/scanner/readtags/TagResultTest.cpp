/*
 * Checks the byte layout in which a tag result is written and parsed again. SampleResult builds
 * one good result from fixed tags, properties and audio data; the first test parses it back and
 * compares, and the second damages a copy of it in one way per case. The layout is three blocks in
 * a row, each a four-byte mark, a 32-bit little-endian length and the data: tags, properties, then
 * the audio data. Parsing must use up the bytes exactly, and a refused result must not touch the
 * tags passed in.
 */
#include "scanner/readtags/TagResult.h"

#include "foundation/core/XByteOrder.h"
#include "foundation/formats/XTagList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

AudioInfo SampleInfo()
{
    AudioInfo info{};
    info.formatTag = 1;
    info.channels = 2;
    info.samplesPerSec = 96000;
    info.bitsPerSample = 24;
    // Agrees with the fields above: 96000 * 2 * 24 = 4608000.
    info.bitrate = 4608000;
    // Cut to 32 bits, this would come back as 1.
    info.lengthMs = 0x100000001LL; // beyond 32 bits
    info.fileSize = 123456789;
    return info;
}

std::string SampleResult()
{
    XTagList tags;
    tags.Add(u"title", u"T\u00eftle");
    const uint8_t picture[] = {1, 2, 3};
    tags.AddBinary(u"_albumart_1_Front Album Cover", picture, sizeof picture);
    XTagList properties;
    properties.Add(u"codec", u"FLAC");
    return BuildTagResult(tags, properties, SampleInfo());
}

TagResultCheck Parse(const std::string& bytes, XTagList& tags, XTagList& properties, AudioInfo& info)
{
    return ParseTagResult(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), tags, properties, info);
}

// Overwrites the 32-bit length after the mark at offset.
void SetLength(std::string& bytes, size_t markOffset, uint32_t length)
{
    WriteUInt32LE(reinterpret_cast<uint8_t*>(bytes.data() + markOffset + 4), length);
}

TEST(TagResult, ReadsBackWhatItWrites)
{
    const std::string bytes = SampleResult();
    XTagList tags;
    XTagList properties;
    AudioInfo info{};

    const TagResultCheck check = Parse(bytes, tags, properties, info);

    ASSERT_EQ(TagResultCheck::ok, check);
    ASSERT_EQ(2, tags.GetCount());
    EXPECT_EQ(u"T\u00eftle", std::u16string(tags.GetValue(u"title").View()));
    EXPECT_EQ(3u, tags.At(1)->data.GetSize());
    EXPECT_EQ(u"FLAC", std::u16string(properties.GetValue(u"codec").View()));
    const AudioInfo expected = SampleInfo();
    EXPECT_EQ(0, std::memcmp(&expected, &info, sizeof info));
    EXPECT_EQ("IDTG", bytes.substr(0, 4));
    // The last block is 4 bytes of mark, 4 of length and 68 of data, 76 in all, so its length
    // field starts 72 bytes before the end.
    EXPECT_EQ("AUDI", bytes.substr(bytes.size() - 76, 4));
    EXPECT_EQ(68u, ReadUInt32LE(reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - 72)));
}

TEST(TagResult, RefusesBrokenLayouts)
{
    const std::string good = SampleResult();
    const uint32_t l1 = ReadUInt32LE(reinterpret_cast<const uint8_t*>(good.data() + 4));
    // The second mark follows the first block's 8-byte head and its l1 bytes of data.
    const size_t audp = 8 + l1;
    const size_t audi = good.size() - 76;
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        TagResultCheck expected;
    };
    // 0xFFFFFFFF as the second length would wrap round in a 32-bit sum of offset and length and
    // seem to fit. The first "AUDI length 64" row also drops 4 bytes, so length and data agree and
    // just the fixed size of 68 is wrong. The unchanged row shows that the refusals come from the
    // damage.
    const Case cases[] = {
        {"empty", [](std::string& b) { b.clear(); }, TagResultCheck::empty},
        {"eight bytes", [](std::string& b) { b.resize(8); }, TagResultCheck::malformed},
        {"wrong first mark", [](std::string& b) { b[0] = 'X'; }, TagResultCheck::malformed},
        {"L1 beyond the data", [](std::string& b) { SetLength(b, 0, 0x7FFFFFFF); }, TagResultCheck::malformed},
        {"L1 one too long", [l1](std::string& b) { SetLength(b, 0, l1 + 1); }, TagResultCheck::malformed},
        {"wrong second mark", [audp](std::string& b) { b[audp] = 'x'; }, TagResultCheck::malformed},
        {"L2 beyond the data", [audp](std::string& b) { SetLength(b, audp, 0xFFFFFFFF); }, TagResultCheck::malformed},
        {"wrong third mark", [audi](std::string& b) { b[audi + 3] = 'X'; }, TagResultCheck::malformed},
        {"AUDI length 64", [audi](std::string& b) { SetLength(b, audi, 64); b.resize(b.size() - 4); }, TagResultCheck::malformed},
        {"AUDI length 64, 68 bytes", [audi](std::string& b) { SetLength(b, audi, 64); }, TagResultCheck::malformed},
        {"a byte more", [](std::string& b) { b.push_back('\0'); }, TagResultCheck::malformed},
        {"a byte less", [](std::string& b) { b.pop_back(); }, TagResultCheck::malformed},
        {"unchanged", [](std::string&) {}, TagResultCheck::ok},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.change(bytes);
        XTagList tags;
        // Put in before parsing, to show whether a refusal clears or replaces the caller's list.
        tags.Add(u"kept", u"1");
        XTagList properties;
        AudioInfo info{};

        const TagResultCheck check = Parse(bytes, tags, properties, info);

        EXPECT_EQ(c.expected, check);
        if (check != TagResultCheck::ok) {
            EXPECT_EQ(u"1", std::u16string(tags.GetValue(u"kept").View())) << "outputs are left alone";
        }
    }
}

} // namespace
