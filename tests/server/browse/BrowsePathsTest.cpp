/*
 * Pins down the text rules for container paths, option texts, object ids and cache keys, without a
 * database or a data folder. The tests run tables of literals through one function each, and the
 * results are compared as UTF-8 so that a failure prints readably. The path functions share one
 * convention: parts are separated by backslashes, and a text without a backslash has no last part.
 */
#include "server/browse/BrowsePaths.h"

#include "server/browse/BrowseWorker.h"

#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::ListOf;

namespace {

std::string Utf8(const XStr& text)
{
    return text.ToUtf8();
}

TEST(SplitLastPathPart, GivesTheLastPartAndCutsItWhenAsked)
{
    struct Case {
        const char16_t* path;
        bool pop;
        const char* part;
        // What the path argument holds after the call.
        const char* left;
    };
    // Trailing backslashes shrink to one even when nothing is popped: three after Genre become
    // one. With pop the part goes too and leaves "0" with its backslash. "Album" has no separator,
    // so its part is empty and it stays whole.
    const Case cases[] = {
        {u"0\\Album Artist\\", false, "Album Artist", "0\\Album Artist\\"},
        {u"0\\Album Artist\\", true, "Album Artist", "0\\"},
        {u"0\\Album Artist", false, "Album Artist", "0\\Album Artist"},
        {u"0\\Album Artist", true, "Album Artist", "0\\"},
        {u"0\\Genre\\\\\\", false, "Genre", "0\\Genre\\"},
        {u"0\\Genre\\\\\\", true, "Genre", "0\\"},
        {u"0\\Additional\\[Details]\\Library Details", false, "Library Details",
         "0\\Additional\\[Details]\\Library Details"},
        {u"Album", false, "", "Album"},
        {u"Album", true, "", "Album"},
        {u"Album\\", false, "", "Album\\"},
        {u"Album\\", true, "", "Album"},
        {u"", false, "", ""},
        {u"\\", false, "", "\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Utf8(XStr(c.path))) + (c.pop ? " pop" : ""));
        // The function changes its argument in place, so each case starts from a fresh copy.
        XStr path(c.path);

        const XStr part = SplitLastPathPart(path, c.pop);

        EXPECT_EQ(c.part, Utf8(part));
        EXPECT_EQ(c.left, Utf8(path));
    }
}

TEST(PathHasPartInList, LooksFromTheLastPartUntilAnEmptyOne)
{
    const XStrList words = ListOf({u"Album", u"Album Artist", u"UNIQUE-SEARCH"});
    struct Case {
        const char16_t* path;
        bool has;
    };
    // Parts are compared whole and without regard to case. For the third case Year is tried first
    // and is not in the list, then Album is, which gives true.
    const Case cases[] = {
        {u"0\\Album Artist\\Album", true},
        {u"0\\album", true},
        {u"0\\Album\\Year", true},
        {u"0\\Genre\\Year", false},
        // A trailing backslash gives an empty last part, which ends the look.
        {u"0\\Album\\", false},
        {u"0\\UNIQUE-SEARCH\\Title", true},
        {u"Albums", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(XStr(c.path)));
        EXPECT_EQ(c.has, PathHasPartInList(words, XStr(c.path)));
    }
}

TEST(NoDisplayPaths, AreTheNodisplayItemsOfAnOptionText)
{
    struct Case {
        const char16_t* options;
        std::vector<std::string> paths;
    };
    // Items are separated by "+*+" and empty ones are skipped. The key must be in lower case,
    // backslashes at the end of a path are cut, and "nodisplay=" alone gives one empty path, not
    // an empty list.
    const Case cases[] = {
        {u"", {}},
        {u"+*+streamasmp3+*+nodisplay=0\\Additional\\Stream As\\", {"0\\Additional\\Stream As"}},
        {u"+*+nodisplay=0\\Genre+*++*+nodisplay=0\\Composer\\\\", {"0\\Genre", "0\\Composer"}},
        {u"nodisplay=", {""}},
        {u"+*+Nodisplay=0\\Genre", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(XStr(c.options)));
        std::vector<std::string> paths;
        for (const XStr& path : NoDisplayPaths(XStr(c.options)))
            paths.push_back(Utf8(path));
        EXPECT_EQ(c.paths, paths);
    }
}

TEST(IsContainerObjectId, TakesTheRootAndShortIdsOnly)
{
    struct Case {
        const char16_t* id;
        bool container;
    };
    // After a lower-case "co" come 1 to 16 hex digits of either case; 17 digits or a G fail. This
    // is a test of form only, so an id that passes may still name nothing.
    const Case cases[] = {
        {u"0", true},
        {u"co00A1B2C3D4E5F607", true},
        {u"co00a1b2c3d4e5f607", true},
        {u"co0", true},
        {u"co", false},
        {u"co00A1B2C3D4E5F6070", false},
        {u"co00A1B2C3D4E5F60G", false},
        {u"CO00A1B2C3D4E5F607", false},
        {u"00", false},
        {u"", false},
        {u"d1234-co00A1B2C3D4E5F607", false},
        {u"0\\Album", false},
        {u"playliststore", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(XStr(c.id)));
        EXPECT_EQ(c.container, IsContainerObjectId(XStr(c.id)));
    }
}

TEST(ControlPointKey, IsTheNameOrNoid)
{
    EXPECT_EQ("Kazoo/4", Utf8(ControlPointKey(XStr(u"Kazoo/4"))));
    EXPECT_EQ("[noid]", Utf8(ControlPointKey(XStr())));
    EXPECT_EQ("Kazoo/4 :: 10.1.2.3 :: 127.0.0.1",
              Utf8(DidlCacheKey(XStr(u"Kazoo/4"), XStr(u"10.1.2.3"), "127.0.0.1")));
}

} // namespace
