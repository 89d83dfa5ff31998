/*
 * Checks ReadDsfChunks and ReadDffChunks on byte strings built by MakeDsf and MakeDff. The first
 * test compares the fields read from well-formed files with a table. The second damages a copy of
 * one good DSF or DFF and states whether the read still succeeds and whether the tag is still
 * found. Read picks the parser and passes it a callback from ReaderOf, so no file is opened. The
 * damage is done at fixed offsets and therefore depends on the exact layout the two builders
 * write.
 */
#include "foundation/audio/ChunkFiles.h"

#include "tests/scanner/readtags/DsdTestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// The reader refers to the caller's string instead of copying it, so the string must outlive the
// reader.
ByteReader ReaderOf(const std::string& bytes)
{
    return [&bytes](uint64_t offset, uint8_t* out, size_t length) {
        // Comparing length with the bytes left avoids a sum that could wrap round: for 100 bytes,
        // offset 90 and length 20, 20 > 10 refuses the read. The offset is tested first so that
        // the subtraction cannot go below zero.
        if (offset > bytes.size() || length > bytes.size() - offset)
            return false;
        std::memcpy(out, bytes.data() + offset, length);
        return true;
    };
}

bool Read(bool dsf, const std::string& bytes, DsdStreamInfo& info, std::string& error)
{
    return dsf ? ReadDsfChunks(ReaderOf(bytes), bytes.size(), info, error)
               : ReadDffChunks(ReaderOf(bytes), bytes.size(), info, error);
}

// Overwrites eight bytes in place and leaves the size alone; the string must already reach offset
// + 8.
void PutLE64(std::string& bytes, size_t offset, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes[offset + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

void PutBE64(std::string& bytes, size_t offset, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes[offset + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (7 - i)));
}

TEST(DsdChunks, ReadsTheFormatOfBothLayouts)
{
    // The explicit length keeps the zero bytes, at the first of which the literal would otherwise
    // end.
    const std::string id3 = std::string("ID3\x04\0\0\0\0\0\0", 10);
    struct Case {
        const char* name;
        bool dsf;
        std::string bytes;
        uint16_t channels;
        uint32_t rate;
        uint64_t samples;
        uint64_t lengthMs;
        bool compressed;
        bool id3;
    };
    // Lengths are samples over rate: 1411200 / 5644800 gives 250 ms, 28224 / 2822400 gives 10 ms.
    const Case cases[] = {
        {"DSF stereo DSD64", true, MakeDsf(2, 2822400, 2822400, id3), 2, 2822400, 2822400, 1000, false, true},
        {"DSF mono DSD128 without tag", true, MakeDsf(1, 5644800, 1411200, ""), 1, 5644800, 1411200, 250, false, false},
        {"DSF 5 channels", true, MakeDsf(5, 2822400, 28224, ""), 5, 2822400, 28224, 10, false, false},
        {"DFF stereo", false, MakeDff(2, 2822400, 1411200, id3), 2, 2822400, 1411200, 500, false, true},
        {"DFF without tag", false, MakeDff(2, 2822400, 282240, ""), 2, 2822400, 282240, 100, false, false},
        // 150 frames at 75 per second: two seconds.
        {"DFF DST", false, MakeDff(2, 2822400, 0, "", 150), 2, 2822400, 5644800, 2000, true, false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DsdStreamInfo info;
        std::string error;

        const bool ok = Read(c.dsf, c.bytes, info, error);

        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(c.channels, info.channels);
        EXPECT_EQ(c.rate, info.sampleRate);
        EXPECT_EQ(c.samples, info.sampleCount);
        EXPECT_EQ(c.lengthMs, info.LengthMs());
        EXPECT_EQ(c.compressed, info.compressed);
        if (c.id3) {
            // Stops the case before memcmp could read past the end of the bytes.
            ASSERT_GE(c.bytes.size(), info.id3Offset + 10);
            EXPECT_EQ(0, std::memcmp(c.bytes.data() + info.id3Offset, "ID3", 3));
            EXPECT_LE(info.id3Offset + info.id3Length, c.bytes.size());
        } else {
            EXPECT_EQ(0u, info.id3Offset);
        }
    }
}

TEST(DsdChunks, RefusesOrBoundsBrokenFiles)
{
    const std::string id3 = std::string("ID3\x04\0\0\0\0\0\0", 10);
    const std::string dsf = MakeDsf(2, 2822400, 28224, id3);
    const std::string dff = MakeDff(2, 2822400, 28224, id3);
    struct Case {
        const char* name;
        bool dsf;
        std::function<void(std::string&)> change;
        bool ok;
        bool id3; // the tag is still found
    };
    // In the DSF, offset 20 holds the metadata pointer, 32 the fmt length, 52 the channel count,
    // 56 the rate and 84 the data length. In the DFF, 4 holds the form length and 12 the form
    // type; PROP starts at 32 and the sound data at 130, so cuts at 30 and 200 fall before the one
    // and inside the other. The fmt length of 2^64 - 11 would wrap to 17 if simply added to the
    // chunk's start at 28.
    const Case cases[] = {
        {"DSF cut inside the headers", true, [](std::string& b) { b.resize(60); }, false, false},
        {"DSF wrong mark", true, [](std::string& b) { b[0] = 'X'; }, false, false},
        {"DSF no channels", true, [](std::string& b) { b[52] = 0; }, false, false},
        {"DSF seven channels", true, [](std::string& b) { b[52] = 7; }, false, false},
        {"DSF rate 0", true, [](std::string& b) { std::memset(b.data() + 56, 0, 4); }, false, false},
        {"DSF metadata pointer beyond the file", true, [](std::string& b) { PutLE64(b, 20, ~0ull); }, true, false},
        {"DSF metadata pointer near the end", true, [](std::string& b) { PutLE64(b, 20, b.size() - 4); }, true, false},
        {"DSF data chunk claims more than the file", true, [](std::string& b) { PutLE64(b, 84, ~0ull); }, true, true},
        {"DSF fmt chunk size beyond the file", true, [](std::string& b) { PutLE64(b, 32, ~0ull - 10); }, true, true},
        {"DFF cut in the form header", false, [](std::string& b) { b.resize(12); }, false, false},
        {"DFF wrong form type", false, [](std::string& b) { b[12] = 'X'; }, false, false},
        {"DFF form size beyond the file", false, [](std::string& b) { PutBE64(b, 4, ~0ull); }, true, true},
        {"DFF cut inside the sound data", false, [](std::string& b) { b.resize(200); }, true, false},
        {"DFF cut before the properties", false, [](std::string& b) { b.resize(30); }, false, false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.dsf ? dsf : dff;
        c.change(bytes);
        DsdStreamInfo info;
        std::string error;

        const bool ok = Read(c.dsf, bytes, info, error);

        EXPECT_EQ(c.ok, ok) << error;
        EXPECT_EQ(c.ok, error.empty()) << error;
        EXPECT_EQ(c.id3, info.id3Offset != 0);
        // Checked for refused files too: whatever the outcome, the reported tag range must lie
        // within the bytes given.
        EXPECT_LE(info.id3Offset + info.id3Length, bytes.size());
    }
}

} // namespace
