/*
 * Checks the MD5 functions against known digests and PathHash against fixed ids. Digest makes the
 * streaming calls in the order they need, MD5Init, then MD5Update for each piece, then MD5Final,
 * and HexOf turns the result into text that can be compared with printed digests. One test calls
 * MD5Transform directly, without that buffering. The ids are pinned as exact numbers, so a change
 * in how text is hashed makes these tests fail.
 */
#include "foundation/core/MD5.h"

#include "foundation/core/XStr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Writes the high half of each byte first and keeps leading zeros, so 0xD4 gives "d4" and 0x0C
// gives "0c".
std::string HexOf(const MD5Digest& digest)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Feeds pieces of at most chunk bytes; the last may be shorter, as 65 bytes in chunks of 64 give
// 64 and 1. Empty input makes no MD5Update call at all. With other input chunk must not be 0, or
// the loop would not advance.
std::string Digest(const std::string& bytes, size_t chunk)
{
    MD5Context context;
    MD5Init(context);
    for (size_t at = 0; at < bytes.size(); at += chunk)
        MD5Update(context, bytes.data() + at, std::min(chunk, bytes.size() - at));
    return HexOf(MD5Final(context));
}

TEST(MD5, KnownDigests)
{
    struct Case {
        const char* name;
        std::string input;
        const char* expected;
    } const cases[] = {
        // The test suite of RFC 1321.
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"alphanumerics", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"eighty digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the padding boundary: 55 still fits the length into
        // the last block, 56 needs another, 64 is a whole block.
        {"55 bytes", std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {"56 bytes", std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {"63 bytes", std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {"64 bytes", std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {"65 bytes", std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {"128 bytes", std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    };
    for (const auto& c : cases) {
        // The digest must not depend on how the input is cut. 1000 passes each input whole and 64
        // matches the block size, while 7 makes pieces straddle a block end: the tenth piece
        // covers bytes 63 to 69.
        for (size_t chunk : {size_t{1000}, size_t{1}, size_t{7}, size_t{63}, size_t{64}}) {
            SCOPED_TRACE(std::string(c.name) + ", fed in chunks of " + std::to_string(chunk));

            EXPECT_EQ(Digest(c.input, chunk), c.expected);
        }
    }
}

TEST(MD5, TransformRunsOverSeveralBlocks)
{
    const std::string blocks(128, 'a');
    MD5Context whole;
    MD5Init(whole);
    MD5Context stepwise;
    MD5Init(stepwise);

    // The last argument counts 64-byte blocks, not bytes. Each block continues from the state the
    // one before it left, so one call over two blocks must equal two calls over one.
    MD5Transform(whole, reinterpret_cast<const uint8_t*>(blocks.data()), 2);
    MD5Transform(stepwise, reinterpret_cast<const uint8_t*>(blocks.data()), 1);
    MD5Transform(stepwise, reinterpret_cast<const uint8_t*>(blocks.data() + 64), 1);

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(whole.state[i], stepwise.state[i]);
    // Two transforms that did nothing would agree as well, so the first word must have left its
    // RFC 1321 starting value.
    EXPECT_NE(whole.state[0], 0x67452301u);
}

TEST(PathHash, IdsOfTexts)
{
    struct Case {
        const char* name;
        const char16_t* text;
        int64_t expected;
    } const cases[] = {
        {"empty", u"", 8858853572222491965},
        {"abc", u"abc", -1697738835985893530},
        // Linux paths are case-sensitive: a different case is a different file.
        {"ABC", u"ABC", -831534686163051436},
        {"A umlaut", u"\u00c4", -516664234164845333},
        {"a umlaut", u"\u00e4", 8887656518393558045},
        {"path", u"/music/Track.flac", 6335779136979150985},
        {"same path lower-case", u"/music/track.flac", 2403589700538047861},
        {"non-BMP", u"\U0001F3B5", 1941183713004722985},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        // Both overloads must give the same id for the same text. Ids are signed, so some are
        // negative.
        EXPECT_EQ(PathHash(std::u16string_view(c.text)), c.expected);
        EXPECT_EQ(PathHash(XStr(c.text)), c.expected);
    }
}

TEST(PathHash, LongPathsHashAllTheirUnits)
{
    std::u16string a(1000, u'x');
    std::u16string b = a;
    // Only the last of 1000 units differs, so a hash that stopped early would give equal ids.
    b[999] = u'y';

    EXPECT_NE(PathHash(a), PathHash(b));
    EXPECT_EQ(PathHash(a), PathHash(std::u16string(1000, u'x')));
}

} // namespace
