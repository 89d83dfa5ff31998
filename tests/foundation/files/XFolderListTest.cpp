/*
 * Checks how folder paths are turned into comparison keys and how a folder list is reduced to
 * entries that do not lie inside one another. Both tests run tables of paths and compare the
 * resulting text; the second also compares the returned flag and the item tags.
 */
#include "foundation/files/XFolderList.h"

#include "foundation/core/XStrList.h"
#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::Items;
using testsupport::Narrow;

namespace {

TEST(XFolderList, MakeFolderKeyDropsTrailingSeparatorsAndKeepsCase)
{
    struct Case {
        const char16_t* path;
        std::u16string expected;
    } const cases[] = {
        {u"/Music/", u"/Music"}, {u"/Music//", u"/Music"}, {u"/Music", u"/Music"}, {u"/", u"/"}, {u"//", u"/"},
        {u"", u""},
    };
    // Separators are cut from the end, but a path made of nothing else keeps one: "//" becomes
    // "/", not an empty key.
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        XStr path(c.path);
        path.SetTag(5);

        const XStr key = MakeFolderKey(path);

        EXPECT_EQ(std::u16string(key.View()), c.expected);
    }
}

TEST(XFolderList, RemoveDuplicateAndNestedFolders)
{
    struct Case {
        const char* name;
        std::vector<const char16_t*> input;
        bool changed;
        std::vector<std::u16string> expected;
    } const cases[] = {
        {"repeats and nested", {u"/music", u"/music/", u"/music/rock", u"/x"}, true, {u"/music", u"/x"}},
        {"distinct", {u"/a", u"/b"}, false, {u"/a", u"/b"}},
        {"prefix is not a parent", {u"/music", u"/music2"}, false, {u"/music", u"/music2"}},
        {"case is kept apart", {u"/Music", u"/music"}, false, {u"/Music", u"/music"}},
        {"deeply nested", {u"/a/b/c/d", u"/a/b", u"/z"}, true, {u"/a/b", u"/z"}},
        {"chain of nested", {u"/a/b/c", u"/a/b", u"/a"}, true, {u"/a"}},
        {"first form survives", {u"/m/", u"/m"}, true, {u"/m/"}},
        {"root holds all", {u"/srv/music", u"/", u"/home"}, true, {u"/"}},
        {"empty item does not swallow", {u"", u"/a"}, false, {u"", u"/a"}},
        {"empty list", {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XStrList folders;
        for (const char16_t* f : c.input)
            folders.Add(f, 9);

        // Matching uses whole path components, so "/music" covers "/music/rock" but not "/music2".
        // A parent also removes children listed before it, and of two equal folders the first
        // spelling stays.
        const bool changed = RemoveDuplicateAndNestedFolders(folders);

        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(Items(folders), c.expected);
        // A list that changed comes back with tag 0 on its items, while an unchanged one keeps the
        // 9 given above.
        for (int64_t i = 0; i < folders.GetCount(); ++i)
            EXPECT_EQ(folders.At(i).GetTag(), c.changed ? 0u : 9u);
    }
}

} // namespace
