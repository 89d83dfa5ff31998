/*
 * Checks how ParseItemId splits an item id into its kind letter, its number and the parent's id
 * after the dash.
 */
#include "server/library/ItemIds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ItemIds, TheKindLetterTheNumberAndTheParentAreRead)
{
    struct Case {
        const char16_t* id;
        bool read;
        char16_t prefix;
        int64_t number;
        const char16_t* parent;
    };
    // Blanks before the number are skipped and the first character that is no digit ends it. In
    // d-123.flac the dash is the sign, so no parent is left. The f row holds 2 to the power of 64
    // less 1, which reads as -1 in 64 signed bits.
    const Case cases[] = {
        {u"d1234567-co00A1B2C3D4E5F607", true, u'd', 1234567, u"co00A1B2C3D4E5F607"},
        {u"d-123.flac", true, u'd', -123, u""},
        {u"d+42", true, u'd', 42, u""},
        {u"d  77x", true, u'd', 77, u""},
        {u"d-9001-co00A1B2C3D4E5F607", true, u'd', -9001, u"co00A1B2C3D4E5F607"},
        {u"r17x", true, u'r', 17, u""},
        {u"f18446744073709551615", true, u'f', -1, u""},
        {u"w3-co0000000000000001", true, u'w', 3, u"co0000000000000001"},
        // A sign is read for tracks only.
        {u"r-5", true, u'r', 0, u""},
        {u"_ignore7-co00A1B2C3D4E5F607", true, u'_', 0, u"co00A1B2C3D4E5F607"},
        {u"d", true, u'd', 0, u""},
        {u"", false, 0, 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.id).ToUtf8());
        ItemIdParts parts;

        EXPECT_EQ(c.read, ParseItemId(XStr(c.id), parts));

        // Checked for the refused empty id too, whose parts must stay zero and empty.
        EXPECT_EQ(c.prefix, parts.Prefix);
        EXPECT_EQ(c.number, parts.Number);
        EXPECT_EQ(std::u16string(c.parent), std::u16string(parts.ParentId.View()));
    }
}

} // namespace
