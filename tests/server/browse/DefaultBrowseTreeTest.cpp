/*
 * Checks the browse tree that GetDefaultBrowseTree appends to a caller's list, one path per line.
 * The first test compares chosen lines with their expected positions. The second walks the whole
 * list, collecting paths as it goes, so that a parent must already be there when its child arrives
 * and no path may come twice.
 */
#include "server/browse/DefaultBrowseTree.h"

#include "foundation/core/XStrList.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::u16string Line(const XStrList& list, int64_t index)
{
    return std::u16string(list.At(index).View());
}

} // namespace

TEST(DefaultBrowseTree, AppendsTheSixtyFourLinesInOrder)
{
    XStrList lines;
    // The list starts with one line of its own, so definition line n lands at index n and the
    // total is 64 + 1 = 65.
    lines.Add(u"kept");

    GetDefaultBrowseTree(lines);

    ASSERT_EQ(65, lines.GetCount());
    EXPECT_EQ(u"kept", Line(lines, 0));
    struct Case {
        int number; // 1-based line of the definition
        const char16_t* line;
    };
    const Case cases[] = {
        {1, u"Album Artist{_a_to_z_}{_no_track_list_}"},
        {2, u"Album Artist\\Album"},
        {9, u"Dynamic Browsing"},
        {17, u"TuneIn Internet Radio"},
        {18, u"Playlists  "},
        {32, u"Additional\\Album Artist / Album{_a_to_z_}{_no_track_list_}"},
        {55, u"Additional\\Folders & Filename Browsing"},
        {56, u"Additional\\PC Sound Capture [WASAPI]"},
        {59, u"Additional\\[Details]"},
        {60, u"New Albums"},
        {64, u"Top Albums"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(std::u16string(c.line), Line(lines, c.number));
        EXPECT_EQ(0u, lines.At(c.number).GetTag());
    }
}

TEST(DefaultBrowseTree, EveryNodeHasItsParentAboveIt)
{
    XStrList lines;

    GetDefaultBrowseTree(lines);

    std::set<std::u16string> seen;
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        std::u16string path = Line(lines, i);
        // Modifiers are not part of a node's path: "Album Artist{_a_to_z_}{_no_track_list_}" is
        // reduced to "Album Artist", the parent that "Album Artist\Album" looks up.
        for (const char16_t* modifier : {u"{_a_to_z_}", u"{_no_track_list_}"}) {
            const std::u16string m(modifier);
            for (size_t at; (at = path.find(m)) != std::u16string::npos;)
                path.erase(at, m.size());
        }
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        const size_t slash = path.rfind(u'\\');
        if (slash != std::u16string::npos) {
            EXPECT_TRUE(seen.count(path.substr(0, slash)));
        }
        // The insert reports false for a path already in the set, so a duplicate node fails here.
        EXPECT_TRUE(seen.insert(path).second);
    }
}
