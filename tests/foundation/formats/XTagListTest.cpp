/*
 * Checks how a tag list behaves in memory and how it turns into a byte block and back, in a
 * UTF-16LE and a UTF-8 form. A block is a 32-bit little-endian count followed by items, where an
 * item is its own total size, a zero-terminated name, a zero-terminated value and any remaining
 * bytes as data. The helpers at the top build such blocks by hand, so the serializers are compared
 * with an independent layout and the parsers can be fed broken input. Round trips, damaged blocks,
 * truncation and random bytes cover the format. The later tests cover lookup, copying, moving,
 * removal and the helpers for numbers and album art names.
 */
#include "foundation/formats/XTagList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, because the serialize helpers below pass a local buffer that is gone once
// they return.
Bytes ToBytes(const XBuffer& buffer)
{
    return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

Bytes SerializeUtf16(const XTagList& list)
{
    XBuffer buffer;
    SerializeTagList(list, buffer);
    return ToBytes(buffer);
}

Bytes SerializeUtf8(const XTagList& list)
{
    XBuffer buffer;
    SerializeTagListUtf8(list, buffer);
    return ToBytes(buffer);
}

// The parsers get an exactly sized heap copy, so a read past the block's end
// is caught by AddressSanitizer.
void ParseUtf16(XTagList& list, const Bytes& block)
{
    std::vector<uint8_t> exact(block.begin(), block.end());
    // An empty block is passed as a null pointer with size 0, since data() of an empty vector may
    // or may not be null. The truncation test reaches this case with a cut at 0.
    ParseTagList(list, exact.empty() ? nullptr : exact.data(), static_cast<int64_t>(exact.size()));
}

void ParseUtf8(XTagList& list, const Bytes& block)
{
    std::vector<uint8_t> exact(block.begin(), block.end());
    ParseTagListUtf8(list, exact.empty() ? nullptr : exact.data(), static_cast<int64_t>(exact.size()));
}

// Appends the value low byte first. The conversion to unsigned gives negative sizes and counts a
// defined bit pattern, so -8 becomes f8 ff ff ff.
void AppendInt32(Bytes& out, int32_t value)
{
    const auto u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// Reads four bytes, low byte first, without a bounds check, so the caller must make sure that at +
// 4 does not pass the end. The top byte is widened to unsigned before the shift because a value of
// 128 or more shifted by 24 does not fit in an int.
int32_t ReadInt32(const Bytes& bytes, size_t at)
{
    return static_cast<int32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                                (static_cast<uint32_t>(bytes[at + 3]) << 24));
}

// A UTF-8 item as the block holds it.
void AppendUtf8Item(Bytes& out, const std::string& name, const std::string& value, const Bytes& data = {})
{
    // The size counts its own four bytes and both terminators. Name "a" with value "1" gives 4 + 2
    // + 2 = 8. The data has no length of its own: it is whatever the size leaves after the value's
    // zero.
    AppendInt32(out, static_cast<int32_t>(4 + name.size() + 1 + value.size() + 1 + data.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.insert(out.end(), value.begin(), value.end());
    out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
}

void AppendUtf16Item(Bytes& out, std::u16string_view name, std::u16string_view value, const Bytes& data = {})
{
    // Text lengths count 16-bit units, so they are doubled, terminators included, while data is
    // counted in bytes. Name "a" with value "1" gives 4 + 4 + 4 = 12.
    AppendInt32(out, static_cast<int32_t>(4 + 2 * (name.size() + 1) + 2 * (value.size() + 1) + data.size()));
    for (std::u16string_view text : {name, value}) {
        for (char16_t c : text) {
            out.push_back(static_cast<uint8_t>(c));
            out.push_back(static_cast<uint8_t>(c >> 8));
        }
        out.push_back(0);
        out.push_back(0);
    }
    out.insert(out.end(), data.begin(), data.end());
}

// Makes an owning copy that gtest can compare with u"" literals and print, and that stays valid
// after a temporary XStr is gone.
std::u16string Text(const XStr& s)
{
    return std::u16string(s.View());
}

XTagList EchoList()
{
    XTagList list;
    list.Add(u"artist", u"Echo");
    list.Add(u"year", u"1976");
    return list;
}

// Compares names, values and data in order, but not the current item or the tags on the strings. A
// failed ASSERT leaves this helper and not the calling test.
void ExpectSameItems(const XTagList& expected, const XTagList& actual)
{
    ASSERT_EQ(expected.GetCount(), actual.GetCount());
    for (int64_t i = 0; i < expected.GetCount(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Text(expected.At(i)->name), Text(actual.At(i)->name));
        EXPECT_EQ(Text(expected.At(i)->value), Text(actual.At(i)->value));
        const XBuffer& a = expected.At(i)->data;
        const XBuffer& b = actual.At(i)->data;
        ASSERT_EQ(a.GetSize(), b.GetSize());
        // memcmp needs valid pointers even for a length of 0, so items without data stop at the
        // size comparison.
        if (a.GetSize() > 0) {
            EXPECT_EQ(0, std::memcmp(a.GetData(), b.GetData(), a.GetSize()));
        }
    }
}

} // namespace

TEST(XTagList, EmptyListWritesCountZeroInBothForms)
{
    XTagList empty;

    const Bytes wide = SerializeUtf16(empty);
    const Bytes narrow = SerializeUtf8(empty);

    EXPECT_EQ(Bytes({0, 0, 0, 0}), wide);
    EXPECT_EQ(Bytes({0, 0, 0, 0}), narrow);
    XTagList back;
    // The leftover item makes the final check meaningful: a count of 0 has to clear the list, not
    // just add nothing to it.
    back.Add(u"stale", u"x");
    ParseUtf16(back, wide);
    EXPECT_EQ(0, back.GetCount());
}

TEST(XTagList, BlockLayoutOfTwoTextItems)
{
    const XTagList list = EchoList();

    const Bytes wide = SerializeUtf16(list);
    const Bytes narrow = SerializeUtf8(list);

    // The count takes 4 bytes, the artist item 4 + 14 + 10 = 28 and the year item 4 + 10 + 10 =
    // 24, which makes 56. The second item therefore starts at offset 32.
    ASSERT_EQ(56u, wide.size());
    EXPECT_EQ(2, ReadInt32(wide, 0));
    EXPECT_EQ(28, ReadInt32(wide, 4));
    EXPECT_EQ(24, ReadInt32(wide, 32));
    Bytes expectedWide;
    AppendInt32(expectedWide, 2);
    AppendUtf16Item(expectedWide, u"artist", u"Echo");
    AppendUtf16Item(expectedWide, u"year", u"1976");
    EXPECT_EQ(expectedWide, wide);

    // In UTF-8 the items take 4 + 7 + 5 = 16 and 4 + 5 + 5 = 14 bytes, so with the count the block
    // has 34. The bytes are spelled out here, which also checks the layout without the append
    // helpers.
    ASSERT_EQ(34u, narrow.size());
    const Bytes expectedNarrow = {2, 0, 0, 0, 16, 0, 0, 0, 'a', 'r', 't', 'i', 's', 't', 0, 'E', 'c', 'h', 'o', 0,
                                  14, 0, 0, 0, 'y', 'e', 'a', 'r', 0, '1', '9', '7', '6', 0};
    EXPECT_EQ(expectedNarrow, narrow);
}

TEST(XTagList, DataOnlyItemSizes)
{
    XTagList list;
    const uint8_t bytes[] = {0xde, 0xad, 0x00};
    // Empty texts still cost their terminators: 4 + 2 + 2 + 3 = 11 bytes in UTF-16 and 4 + 1 + 1 +
    // 3 = 9 in UTF-8. The data ends in a zero that must not be taken for a terminator and dropped.
    list.AddBinary(u"", bytes, 3);

    const Bytes wide = SerializeUtf16(list);
    const Bytes narrow = SerializeUtf8(list);

    EXPECT_EQ(11, ReadInt32(wide, 4));
    EXPECT_EQ(9, ReadInt32(narrow, 4));
    XTagList back;
    // The UTF-8 parse must come first while the list is empty, because it appends. The UTF-16
    // parse that follows replaces the items, so the same list can be used again.
    ParseUtf8(back, narrow);
    ExpectSameItems(list, back);
    ParseUtf16(back, wide);
    ExpectSameItems(list, back);
}

// The items cover a character outside the 16-bit range (a surrogate pair in UTF-16, four bytes in
// UTF-8), an empty value, an empty name, and data with zero bytes in the middle.
TEST(XTagList, RoundTripKeepsNonAsciiTextsAndDataByteExact)
{
    XTagList list;
    list.Add(u"TundoName", u"B\u00e4renkl\u00e4nge \u266b \U0001F3B5");
    list.Add(u"k\u00f6\u00df", u"");
    list.Add(u"", u"\u65e5\u672c\u8a9e");
    const uint8_t art[] = {0xff, 0xd8, 0x00, 0x00, 0x01, 0xff, 0xd9};
    list.AddBinary(u"_albumart_1_Front Album Cover", art, sizeof art);

    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form == 0 ? "UTF-16LE" : "UTF-8");
        const Bytes block = form == 0 ? SerializeUtf16(list) : SerializeUtf8(list);
        XTagList back;
        if (form == 0)
            ParseUtf16(back, block);
        else
            ParseUtf8(back, block);
        ExpectSameItems(list, back);
        // Serializing the parsed list again must give the identical block, which also catches
        // differences that the item comparison does not look at.
        const Bytes again = form == 0 ? SerializeUtf16(back) : SerializeUtf8(back);
        EXPECT_EQ(block, again);
    }
    // The UTF-8 form holds the UTF-8 bytes of the texts.
    const Bytes narrow = SerializeUtf8(list);
    const std::string value = "B\xc3\xa4renkl\xc3\xa4nge \xe2\x99\xab \xf0\x9f\x8e\xb5";
    const std::string hay(narrow.begin(), narrow.end());
    // The terminator is appended as a one-character string, since a "\0" literal would add
    // nothing. Finding it right after the value shows that the text ends there.
    EXPECT_NE(std::string::npos, hay.find(value + std::string(1, '\0')));
}

// expectedNames fixes both the number of items the parser must keep and their names. Values are
// not compared in these cases.
struct MalformedCase {
    const char* name;
    Bytes block;
    std::vector<std::u16string> expectedNames;
};

// A block of a count and the items fill appends.
template <typename Fill>
Bytes BlockWith(int32_t count, Fill fill)
{
    Bytes b;
    AppendInt32(b, count);
    fill(b);
    return b;
}

// Runs the cases through one of the two parsers. The list is new for each case because the UTF-8
// parser appends, and items of an earlier case would otherwise spoil the count.
template <size_t N>
void ExpectNamesRead(const MalformedCase (&cases)[N], void (*parse)(XTagList&, const Bytes&))
{
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        XTagList list;

        parse(list, c.block);

        // This has to be an ASSERT, because the loop below calls At() for the expected indexes and
        // must not run on a shorter list.
        ASSERT_EQ(static_cast<int64_t>(c.expectedNames.size()), list.GetCount());
        for (size_t i = 0; i < c.expectedNames.size(); ++i)
            EXPECT_EQ(c.expectedNames[i], Text(list.At(static_cast<int64_t>(i))->name));
    }
}

// Items before the damage are kept in these cases. A size from 0 to 4 leaves no room for text and
// yields one empty item, after which reading ends, so "later" must not appear. A negative size
// yields no item, and one to three trailing bytes are too few for a size field and add nothing.
TEST(XTagList, MalformedUtf8BlocksStopCleanly)
{
    const MalformedCase cases[] = {
        {.name = "count larger than the items",
         .block = BlockWith(5, [](Bytes& b) { AppendUtf8Item(b, "a", "1"), AppendUtf8Item(b, "b", "2"); }),
         .expectedNames = {u"a", u"b"}},
        {.name = "second item runs past the end",
         .block = BlockWith(2,
                            [](Bytes& b) {
                                AppendUtf8Item(b, "a", "1");
                                // The size claims 100 bytes, but just six are there including the
                                // size itself, so the item is dropped whole and its readable name
                                // "b" is not kept.
                                AppendInt32(b, 100);
                                b.push_back('b');
                                b.push_back(0);
                            }),
         .expectedNames = {u"a"}},
        {.name = "item size 4",
         .block = BlockWith(3, [](Bytes& b) { AppendInt32(b, 4), AppendUtf8Item(b, "later", "x"); }),
         .expectedNames = {u""}},
        {.name = "item size 0",
         .block = BlockWith(3, [](Bytes& b) { AppendInt32(b, 0), AppendUtf8Item(b, "later", "x"); }),
         .expectedNames = {u""}},
        {.name = "item size 3",
         .block = BlockWith(2, [](Bytes& b) { AppendInt32(b, 3), b.push_back(0); }),
         .expectedNames = {u""}},
        {.name = "negative item size",
         .block = BlockWith(2, [](Bytes& b) { AppendInt32(b, -8), AppendUtf8Item(b, "a", "1"); }),
         .expectedNames = {}},
        {.name = "one trailing byte",
         .block = BlockWith(3, [](Bytes& b) { AppendUtf8Item(b, "a", "1"), b.push_back(7); }),
         .expectedNames = {u"a"}},
        {.name = "two trailing bytes",
         .block = BlockWith(3, [](Bytes& b) { AppendUtf8Item(b, "a", "1"), b.push_back(7), b.push_back(0); }),
         .expectedNames = {u"a"}},
        {.name = "three trailing bytes",
         .block = BlockWith(3,
                            [](Bytes& b) {
                                AppendUtf8Item(b, "a", "1");
                                b.insert(b.end(), {1, 0, 0});
                            }),
         .expectedNames = {u"a"}},
        {.name = "name without its zero inside the item",
         .block = BlockWith(2,
                            [](Bytes& b) {
                                // The size 7 covers itself and three letters, so no zero lies
                                // inside the item. The name must come out empty instead of running
                                // on into the next item's bytes, and the parse ends there without
                                // reading "next".
                                AppendInt32(b, 7);
                                b.insert(b.end(), {'a', 'b', 'c'});
                                AppendUtf8Item(b, "next", "v");
                            }),
         .expectedNames = {u""}},
        {.name = "value without its zero inside the item",
         .block = BlockWith(2,
                            [](Bytes& b) {
                                // Here the name is complete and the value is not: 4 + 'n', 0, 'v',
                                // 'v' = 8 bytes. The item stays with its name, but "next" is not
                                // read.
                                AppendInt32(b, 8);
                                b.insert(b.end(), {'n', 0, 'v', 'v'});
                                AppendUtf8Item(b, "next", "v");
                            }),
         .expectedNames = {u"n"}},
        {.name = "count zero", .block = BlockWith(0, [](Bytes& b) { AppendUtf8Item(b, "a", "1"); }), .expectedNames = {}},
        {.name = "negative count",
         .block = BlockWith(-1, [](Bytes& b) { AppendUtf8Item(b, "a", "1"); }),
         .expectedNames = {}},
        {.name = "count only", .block = BlockWith(9, [](Bytes&) {}), .expectedNames = {}},
    };
    ExpectNamesRead(cases, ParseUtf8);
}

// Mirrors the UTF-8 cases with one difference worth keeping in mind: a missing terminator inside
// an item does not end the UTF-16 parse, so the item after it is still read.
TEST(XTagList, MalformedUtf16BlocksStopCleanly)
{
    const MalformedCase cases[] = {
        {.name = "count larger than the items",
         .block = BlockWith(5, [](Bytes& b) { AppendUtf16Item(b, u"a", u"1"), AppendUtf16Item(b, u"b", u"2"); }),
         .expectedNames = {u"a", u"b"}},
        {.name = "second item runs past the end",
         .block = BlockWith(2,
                            [](Bytes& b) {
                                AppendUtf16Item(b, u"a", u"1");
                                AppendInt32(b, 100);
                                b.insert(b.end(), {'b', 0, 0, 0});
                            }),
         .expectedNames = {u"a"}},
        {.name = "item size 4",
         .block = BlockWith(3, [](Bytes& b) { AppendInt32(b, 4), AppendUtf16Item(b, u"later", u"x"); }),
         .expectedNames = {u""}},
        {.name = "item size 2",
         .block = BlockWith(3, [](Bytes& b) { AppendInt32(b, 2), AppendUtf16Item(b, u"later", u"x"); }),
         .expectedNames = {u""}},
        {.name = "negative item size",
         .block = BlockWith(2, [](Bytes& b) { AppendInt32(b, -1), AppendUtf16Item(b, u"a", u"1"); }),
         .expectedNames = {}},
        {.name = "one trailing byte",
         .block = BlockWith(3, [](Bytes& b) { AppendUtf16Item(b, u"a", u"1"), b.push_back(9); }),
         .expectedNames = {u"a"}},
        {.name = "two trailing bytes",
         .block = BlockWith(3, [](Bytes& b) { AppendUtf16Item(b, u"a", u"1"), b.insert(b.end(), {9, 0}); }),
         .expectedNames = {u"a"}},
        {.name = "three trailing bytes",
         .block = BlockWith(3, [](Bytes& b) { AppendUtf16Item(b, u"a", u"1"), b.insert(b.end(), {9, 0, 0}); }),
         .expectedNames = {u"a"}},
        {.name = "name without its zero unit reads as empty",
         .block = BlockWith(2,
                            [](Bytes& b) {
                                // The size 8 covers itself and two units, with no zero unit among
                                // them. The name reads as empty, and the valid size still leads to
                                // "next".
                                AppendInt32(b, 8);
                                b.insert(b.end(), {'a', 0, 'b', 0});
                                AppendUtf16Item(b, u"next", u"v");
                            }),
         .expectedNames = {u"", u"next"}},
        {.name = "odd item size",
         .block = BlockWith(2,
                            [](Bytes& b) {
                                // The size 11 leaves seven bytes: 'n' and its zero unit, 'v', and
                                // half a unit. The next item starts at an odd offset and must
                                // still be found, which also happens in valid blocks when an
                                // item's data has an odd length.
                                AppendInt32(b, 11);
                                b.insert(b.end(), {'n', 0, 0, 0, 'v', 0, 0});
                                AppendUtf16Item(b, u"next", u"v");
                            }),
         .expectedNames = {u"n", u"next"}},
        {.name = "block of four bytes", .block = BlockWith(3, [](Bytes&) {}), .expectedNames = {}},
    };
    ExpectNamesRead(cases, ParseUtf16);
}

// Cuts a valid block at every length from 0 to its full size. An item counts as soon as its last
// byte is present, and a partly present item must leave no trace.
TEST(XTagList, TruncatedBlocksKeepTheWholeItemsBeforeTheCut)
{
    XTagList list;
    list.Add(u"artist", u"Echo");
    const uint8_t art[] = {1, 2, 3, 4, 5};
    list.AddBinary(u"_albumart_1_Front Album Cover", art, sizeof art);
    list.Add(u"title", u"\u00c9t\u00e9");

    for (int form = 0; form < 2; ++form) {
        const Bytes block = form == 0 ? SerializeUtf16(list) : SerializeUtf8(list);
        // Ends of the whole items, so every cut can be checked against them.
        std::vector<size_t> itemEnds;
        // Walks the block by its own size fields, starting after the count. In the UTF-16 form the
        // first item starts at 4 with size 28, so its end is 32. The walk relies on the serializer
        // never writing a size of 0, which would keep it in place.
        for (size_t at = 4; at < block.size(); at += static_cast<size_t>(ReadInt32(block, at)))
            itemEnds.push_back(at + static_cast<size_t>(ReadInt32(block, at)));
        for (size_t cut = 0; cut <= block.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << (form == 0 ? "UTF-16LE" : "UTF-8") << " cut at " << cut);
            XTagList back;

            if (form == 0)
                ParseUtf16(back, Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut)));
            else
                ParseUtf8(back, Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut)));

            // In the UTF-8 form the first item ends at 20, so a cut at 19 expects no items and a
            // cut at 20 expects one. Cuts below 4 split the count itself and expect none.
            int64_t whole = 0;
            for (size_t end : itemEnds)
                whole += end <= cut ? 1 : 0;
            ASSERT_EQ(whole, back.GetCount());
            for (int64_t i = 0; i < whole; ++i) {
                EXPECT_EQ(Text(list.At(i)->name), Text(back.At(i)->name));
                EXPECT_EQ(Text(list.At(i)->value), Text(back.At(i)->value));
            }
        }
    }
}

// Overreads show up through the exactly sized copies in the parse helpers when AddressSanitizer is
// on. Without it, the test still checks that parsing ends and that the item count stays plausible.
TEST(XTagList, RandomBlocksNeverReadOutsideTheirBytes)
{
    // A fixed seed: the same blocks every run, so a failure can be replayed.
    std::mt19937 random(20261214);
    for (int round = 0; round < 3000; ++round) {
        const size_t length = random() % 64;
        Bytes block(length);
        // About three quarters of the bytes are below 24, so that zeros and small numbers, which
        // can pass as terminators and sizes, turn up often.
        for (auto& b : block)
            b = static_cast<uint8_t>(random() % 4 == 0 ? random() % 256 : random() % 24);
        // About half of the blocks long enough for a count get one from 1 to 6. A fully random
        // count would often be negative or huge, and the item code would be exercised less.
        if (length >= 4 && random() % 2)
            block[0] = static_cast<uint8_t>(1 + random() % 6), block[1] = block[2] = block[3] = 0;
        SCOPED_TRACE(testing::Message() << "round " << round << " length " << length);
        XTagList a;
        XTagList b;

        ParseUtf16(a, block);
        ParseUtf8(b, block);

        // An item needs at least its four-byte size field, so a block of 63 bytes can never give
        // more than 15 items. Blocks shorter than 4 bytes must give none.
        EXPECT_LE(a.GetCount(), static_cast<int64_t>(length / 4));
        EXPECT_LE(b.GetCount(), static_cast<int64_t>(length / 4));
    }
}

// The two parsers treat existing items differently, and callers that reuse a list depend on it:
// UTF-16 drops "old", while UTF-8 keeps it at index 0 and adds its two items behind it.
TEST(XTagList, Utf16ParseReplacesAndUtf8ParseAppends)
{
    const XTagList source = EchoList();
    const Bytes wide = SerializeUtf16(source);
    const Bytes narrow = SerializeUtf8(source);
    XTagList replaced;
    replaced.Add(u"old", u"1");
    XTagList appended;
    appended.Add(u"old", u"1");

    ParseUtf16(replaced, wide);
    ParseUtf8(appended, narrow);

    ASSERT_EQ(2, replaced.GetCount());
    EXPECT_EQ(u"artist", Text(replaced.At(0)->name));
    ASSERT_EQ(3, appended.GetCount());
    EXPECT_EQ(u"old", Text(appended.At(0)->name));
    EXPECT_EQ(u"year", Text(appended.At(2)->name));
}

TEST(XTagList, FindFoldsOnlyAsciiLetters)
{
    XTagList list;
    list.Add(u"artist", u"first");
    list.Add(u"ARTIST", u"second");
    list.Add(u"\u00e4rger", u"umlaut");

    XTagItem* found = list.Find(u"ARTIST");
    // This search fails because the two umlauts differ in case outside ASCII. It runs before
    // GetCurrent() is checked, so it also shows that a failed search leaves the current item as it
    // was.
    const XTagItem* umlaut = list.Find(u"\u00c4rger");

    ASSERT_NE(nullptr, found);
    EXPECT_EQ(u"first", Text(found->value));
    EXPECT_EQ(found, list.GetCurrent());
    EXPECT_EQ(nullptr, umlaut);
    EXPECT_EQ(u"", Text(list.GetValue(u"missing")));
    EXPECT_EQ(u"first", Text(list.GetValue(u"Artist")));
    // A name must match in full; a prefix such as "artis" is not enough.
    EXPECT_EQ(nullptr, list.Find(u"artis"));
}

// Names are compared with the growing list, ignoring ASCII case. "genre" is added with "Rock", the
// second "genre" then already exists, and "ARTIST" matches "artist", so two items remain. The tag
// on the name has to travel with the copied item.
TEST(XTagList, AddMissingAddsOnlyTheFirstItemOfANewName)
{
    XTagList list;
    list.Add(u"artist", u"Echo");
    XTagList other;
    other.Add(u"genre", u"Rock");
    other.Add(u"genre", u"Pop");
    other.Add(u"ARTIST", u"Other");
    other.At(0)->name.SetTag(77);

    list.AddMissing(other);

    ASSERT_EQ(2, list.GetCount());
    EXPECT_EQ(u"genre", Text(list.At(1)->name));
    EXPECT_EQ(u"Rock", Text(list.At(1)->value));
    EXPECT_EQ(77u, list.At(1)->name.GetTag());
}

TEST(XTagList, RemovalAndCopies)
{
    XTagList list;
    list.Add(u"compilation", u"1");
    list.Add(u"title", u"a");
    list.Add(u"Compilation", u"1");
    const uint8_t bytes[] = {9, 8};
    list.AddBinary(u"blob", bytes, 2);
    // Makes "title" the current item, so that removing it below shows that the list does not keep
    // a pointer to a removed item.
    list.Find(u"title");

    XTagList copy(list);
    const bool removed = list.RemoveCompilation();
    // Both spellings of "compilation" are gone by now, so index 0 is "title". The next two calls
    // use indexes outside the list and must change nothing.
    list.RemoveAt(0);
    list.RemoveAt(5);
    list.RemoveAt(-1);

    EXPECT_TRUE(removed);
    EXPECT_FALSE(list.RemoveCompilation());
    ASSERT_EQ(1, list.GetCount());
    EXPECT_EQ(u"blob", Text(list.At(0)->name));
    EXPECT_EQ(nullptr, list.GetCurrent());
    ASSERT_EQ(4, copy.GetCount());
    ASSERT_EQ(2u, copy.At(3)->data.GetSize());
    // Different addresses show that the copy owns its data, so changes to one list cannot reach
    // the bytes of the other.
    EXPECT_NE(list.At(0)->data.GetData(), copy.At(3)->data.GetData());
    EXPECT_EQ(8, copy.At(3)->data.GetData()[1]);
}

TEST(XTagList, MovesTakeTheItemsWithoutCopyingThem)
{
    XTagList list;
    list.Add(u"title", u"a");
    const uint8_t bytes[] = {7, 6, 5};
    list.AddBinary(u"_albumart_1_jpg", bytes, 3);
    // The address is taken before the moves, because equal contents alone could not tell a moved
    // buffer from a copied one.
    const uint8_t* data = list.At(1)->data.GetData();
    list.Find(u"title");

    XTagList moved(std::move(list));
    XTagList assigned;
    assigned.Add(u"old", u"x");
    assigned = std::move(moved);

    ASSERT_EQ(2, assigned.GetCount());
    EXPECT_EQ(u"a", Text(assigned.GetValue(u"title")));
    EXPECT_EQ(data, assigned.At(1)->data.GetData()) << "the picture's bytes were copied";
    EXPECT_EQ(assigned.At(0), assigned.GetCurrent());
    // A moved-from list is specified here as empty, without a current item, and usable again,
    // which is more than C++ promises for moved-from objects in general.
    EXPECT_EQ(0, list.GetCount());
    EXPECT_EQ(nullptr, list.GetCurrent());
    EXPECT_EQ(0, moved.GetCount());
    EXPECT_EQ(nullptr, moved.GetCurrent());
    list.Add(u"again", u"b");
    EXPECT_EQ(u"b", Text(list.GetValue(u"again")));
}

// The result needs 34 bytes and the buffer already has 500, so the address must stay the same
// while both the size and dataLength shrink to 34.
TEST(XTagList, SerializeReusesALargeEnoughBuffer)
{
    XBuffer buffer;
    ASSERT_TRUE(buffer.Resize(500, XBuffer::Keep::No, XBuffer::Zero::Yes));
    const uint8_t* before = buffer.GetData();

    SerializeTagListUtf8(EchoList(), buffer);

    EXPECT_EQ(before, buffer.GetData());
    EXPECT_EQ(34u, buffer.GetSize());
    EXPECT_EQ(34u, buffer.dataLength);
}

TEST(XTagList, ParseNumberOfTotal)
{
    struct Case {
        const char16_t* text;
        int64_t number;
        int64_t total;
    };
    const Case cases[] = {
        {u"3/12", 3, 12}, {u"7", 7, 0}, {u"/9", 0, 9}, {u" 4 / 10 ", 4, 10}, {u"", 0, 0}, {u"x/y", 0, 0},
        {u"-2/5", -2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(XStr(c.text).ToUtf8()));
        // The starting values appear in no case, so an output that the function leaves unwritten
        // is noticed, even where the expected result is 0.
        int64_t number = -99;
        int64_t total = -99;

        ParseNumberOfTotal(XStr(c.text), number, total);

        EXPECT_EQ(c.number, number);
        EXPECT_EQ(c.total, total);
    }
}

// The kind is the text after the underscore that follows the number, up to "<subdesc>", and the
// description is the rest. Without that underscore, as in "_albumart_1x", both are empty. The
// marker is matched with its exact case, so "<SUBDESC>" stays part of the kind.
TEST(XTagList, SplitAlbumArtName)
{
    struct Case {
        const char16_t* name;
        const char16_t* kind;
        const char16_t* description;
    };
    const Case cases[] = {
        {u"_albumart_1_Front Album Cover", u"Front Album Cover", u""},
        {u"_albumart_1_Front Album Cover<subdesc>Scan", u"Front Album Cover", u"Scan"},
        {u"_albumart_2_Back Album Cover", u"Back Album Cover", u""},
        {u"_albumart_1", u"", u""},
        {u"_albumart_1x", u"", u""},
        {u"_albumart_12_Booklet", u"Booklet", u""},
        {u"_albumart_1_Cover<SUBDESC>x", u"Cover<SUBDESC>x", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.name).ToUtf8());
        XStr kind(u"stale");
        XStr description(u"stale");

        SplitAlbumArtName(XStr(c.name), kind, description);

        EXPECT_EQ(std::u16string(c.kind), Text(kind));
        EXPECT_EQ(std::u16string(c.description), Text(description));
    }
}

TEST(XTagList, FindFrontCover)
{
    XTagList list;
    list.Add(u"artist", u"x");
    const uint8_t twelfth[] = {12};
    const uint8_t back[] = {2};
    const uint8_t front[] = {1};
    const uint8_t bare[] = {3};
    // Picture 12 stands before picture 1 on purpose: a search for 1 that compared just the leading
    // characters would stop here. The single data bytes tell which item was found.
    list.AddBinary(u"_albumart_12_Other", twelfth, 1);
    list.AddBinary(u"_albumart_2_Back Album Cover", back, 1);
    list.AddBinary(u"_ALBUMART_1_Front Album Cover<subdesc>Scan", front, 1);
    list.AddBinary(u"_albumart_3", bare, 1);
    struct Case {
        int n;
        int byte; // -1: none
        const char16_t* kind;
        const char16_t* description;
    };
    const Case cases[] = {
        {1, 1, u"Front Album Cover", u"Scan"}, // "_albumart_12" is not picture 1
        {2, 2, u"Back Album Cover", u""},
        {3, 3, u"", u""},                      // the name may end after the number
        {12, 12, u"Other", u""},
        {4, -1, u"", u""},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        XStr kind(u"stale");
        XStr description(u"stale");
        // The prefix is matched regardless of ASCII case, so n = 1 finds "_ALBUMART_1_...". When
        // nothing matches, as for n = 4, the result is null and both strings must still be cleared
        // of "stale".
        const XTagItem* item = list.FindFrontCover(c.n, kind, description);

        if (c.byte < 0) {
            EXPECT_EQ(nullptr, item);
        } else {
            ASSERT_NE(nullptr, item);
            EXPECT_EQ(c.byte, item->data.GetData()[0]);
        }
        EXPECT_EQ(std::u16string(c.kind), Text(kind));
        EXPECT_EQ(std::u16string(c.description), Text(description));
    }
}

TEST(XTagList, TakeSetAndRemoveAll)
{
    XTagList list;
    list.Add(u"Year", u"1997");
    list.Add(u"title", u"T");
    list.Add(u"YEAR", u"2001");

    // Take returns the first match's value, "1997", and removes all items of that name. The second
    // call coming back empty shows that "YEAR" went as well.
    const XStr taken = list.Take(u"year");
    const XStr absent = list.Take(u"year");
    // Set replaces the value of an existing item and leaves the spelling of its name alone, hence
    // "title" at the end. For a name not in the list, such as "disc", it adds an item.
    list.Set(u"TITLE", XStr(u"New"));
    list.Set(u"disc", XStr(u"2"));
    // A second "disc" makes sure that RemoveAll does not stop at the first match. Its result tells
    // whether something was removed, so the repeated call returns false.
    list.Add(u"disc", u"3");
    const bool removed = list.RemoveAll(u"Disc");
    const bool removedAgain = list.RemoveAll(u"Disc");

    EXPECT_EQ(u"1997", Text(taken));
    EXPECT_EQ(u"", Text(absent));
    EXPECT_TRUE(removed);
    EXPECT_FALSE(removedAgain);
    ASSERT_EQ(1, list.GetCount());
    EXPECT_EQ(u"title", Text(list.At(0)->name));
    EXPECT_EQ(u"New", Text(list.At(0)->value));
}
