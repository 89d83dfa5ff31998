/*
 * Checks the mapping between picture kind numbers and names in both directions, for known kinds
 * and for input that matches none.
 */
#include "foundation/audio/PictureKinds.h"

#include "foundation/core/XStr.h"

#include <gtest/gtest.h>

namespace {

TEST(PictureKinds, NamesAndNumbersMatch)
{
    struct Case {
        uint32_t kind;
        const char* name;
    };
    const Case cases[] = {
        {0, "Other"}, {1, "32x32 File Icon"}, {3, "Front Album Cover"}, {4, "Back Album Cover"},
        {8, "Artist"}, {17, "Coloured Fish"}, {20, "Publisher Logo"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(c.name, XStr(PictureKindName(c.kind)).ToUtf8());
        EXPECT_EQ(static_cast<int32_t>(c.kind), PictureKindFromName(XStr(c.name, true).GetText()));
    }
}

TEST(PictureKinds, UnknownNumbersAndNames)
{
    // An unknown number falls back to "Other", but an unknown name gives -1, so it cannot be
    // mistaken for kind 0.
    EXPECT_EQ("Other", XStr(PictureKindName(21)).ToUtf8());
    EXPECT_EQ("Other", XStr(PictureKindName(0xFFFFFFFFu)).ToUtf8());
    // Letter case is ignored, but the whole name must match: a trailing space or a mere prefix
    // fails.
    EXPECT_EQ(3, PictureKindFromName(u"FRONT ALBUM COVER"));
    EXPECT_EQ(-1, PictureKindFromName(u"Front Album Cover "));
    EXPECT_EQ(-1, PictureKindFromName(u"Front"));
    EXPECT_EQ(-1, PictureKindFromName(u""));
    EXPECT_EQ(-1, PictureKindFromName(nullptr));
}

} // namespace
