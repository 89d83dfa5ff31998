/*
 * Checks the byte-order helpers on buffers addressed at odd offsets, first reading fixed bytes in
 * both orders, then writing values and reading them back, and finally appending UTF-16 text to a
 * byte string.
 */
#include "foundation/core/XByteOrder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(XByteOrder, ReadsBothOrdersAtAnyOffset)
{
    // An odd start, so no read may rely on alignment.
    const uint8_t bytes[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
    const uint8_t* at = bytes + 1;

    EXPECT_EQ(ReadUInt16LE(at), 0x0201u);
    EXPECT_EQ(ReadUInt24LE(at), 0x030201u);
    EXPECT_EQ(ReadUInt32LE(at), 0x04030201u);
    EXPECT_EQ(ReadUInt64LE(at), 0xF807060504030201u);
    EXPECT_EQ(ReadUInt16BE(at), 0x0102u);
    EXPECT_EQ(ReadUInt32BE(at), 0x01020304u);
    EXPECT_EQ(ReadInt32LE(bytes + 5), static_cast<int32_t>(0xF8070605u)) << "the top bit gives a negative value";
}

TEST(XByteOrder, WritesWhatItReads)
{
    uint8_t bytes[7] = {};
    uint8_t wide[9] = {};

    WriteInt32LE(bytes + 1, -2);
    WriteUInt16LE(bytes + 5, 0xBEEF);
    WriteUInt64LE(wide + 1, 0xF807060504030201u);

    EXPECT_EQ(ReadInt32LE(bytes + 1), -2);
    // The length is given because the expected bytes start with a zero. That first byte also shows
    // that nothing was written before the start offset.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 7), std::string("\0\xFE\xFF\xFF\xFF\xEF\xBE", 7));
    EXPECT_EQ(ReadUInt64LE(wide + 1), 0xF807060504030201u);
    EXPECT_EQ(wide[1], 0x01);
    EXPECT_EQ(wide[8], 0xF8);
}

TEST(XByteOrder, AppendsUtf16LittleEndian)
{
    std::string out = "x";

    AppendUtf16LE(out, u"A\u20AC");

    // The old "x" stays in front; U+20AC follows as AC 20.
    EXPECT_EQ(out, std::string("xA\0\xAC\x20", 5));
}

} // namespace
