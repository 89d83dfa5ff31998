/*
 * Checks how the rows of a browse answer are ordered and thinned out. A test fills a BrowseResult
 * by hand, runs one sort or clean-up function on it and compares the order that comes out.
 * Containers are held as plain indexes into the database's container cache, so those tests
 * register records first and work under BrowseMutex. Child entries carry their own title and sort
 * text, so their test needs no database.
 */
#include "server/browse/ChildEntries.h"

#include "BrowseTestSupport.h"
#include "server/browse/NodeDispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using browsetest::BrowseTest;

namespace {

class ChildEntries : public BrowseTest {};

TEST_F(ChildEntries, ContainersSortNaturallyBySortTextOrName)
{
    const auto db = MakeDb();
    std::lock_guard lock(BrowseMutex);
    struct Registered {
        const char16_t* name;
        const char16_t* sort;
    };
    // Given out of order on purpose. "Juno Barrow" files under "Barrow, Juno" and so lands between
    // "alpha" and "Calm"; lower-case "alpha" still comes first, and 9 precedes 10 because digits
    // compare as numbers.
    const Registered containers[] = {
        {u"Track 10", u""}, {u"Juno Barrow", u"Barrow, Juno"}, {u"Track 9", u""}, {u"\u00C9lan", u""},
        {u"Elan", u""},     {u"Calm", u""},                     {u"alpha", u""},
        {u"Flame", u""},
    };
    BrowseResult result;
    for (const Registered& r : containers) {
        result.Containers.push_back(static_cast<int32_t>(db->ContainerAddToCache(
            0, db->RootContainer, r.name, r.sort, u"0\\X\\", r.name, 0, u"", 0, u"", u"", 0)));
    }

    SortContainers(*db, result, false);
    // "Élan" sorts with "Elan" (the plain letter first).
    EXPECT_EQ((std::vector<std::string>{"alpha", "Juno Barrow", "Calm", "Elan", "\u00C9lan", "Flame", "Track 9",
                                        "Track 10"}),
              Names(*db, result));

    // Descending is the exact mirror, so the tie-break between "Elan" and its accented twin turns
    // round as well.
    SortContainers(*db, result, true);
    EXPECT_EQ((std::vector<std::string>{"Track 10", "Track 9", "Flame", "\u00C9lan", "Elan", "Calm", "Juno Barrow",
                                        "alpha"}),
              Names(*db, result));
}

TEST_F(ChildEntries, EntriesSortBySortTextOrTitle)
{
    BrowseResult result;
    const std::pair<const char16_t*, const char16_t*> entries[] = {
        {u"Song", u"002 007 Song"}, {u"Intro", u"001 001 Intro"}, {u"Track 10", u""}, {u"Track 9", u""},
    };
    for (const auto& [title, sort] : entries) {
        ChildEntry& entry = AddChild(result);
        entry.Title = title;
        entry.SortText = sort;
    }

    SortChildEntries(result);

    // The sorted sequence is in Order, whose ids index Entries, so the titles are read through it.
    std::vector<std::string> titles;
    for (const ChildRef& child : result.Order)
        titles.push_back(result.Entries[static_cast<size_t>(child.Id)]->Title.ToUtf8());
    EXPECT_EQ((std::vector<std::string>{"Intro", "Song", "Track 9", "Track 10"}), titles);
    // Ids follow the order of adding: 3 is "Track 9" and 2 is "Track 10", both compared by title
    // for want of sort text.
    EXPECT_LT(CompareChildEntries(result, ChildRef{3}, ChildRef{2}), 0);
}

TEST_F(ChildEntries, EqualNeighboursCollapseToTheFirst)
{
    const auto db = MakeDb();
    std::lock_guard lock(BrowseMutex);
    const auto add = [&](const char16_t* name, const char16_t* sql) {
        return static_cast<int32_t>(
            db->ContainerAddToCache(0, db->RootContainer, name, u"", u"0\\X\\", sql, 0, u"", 0, u"", u"", 0));
    };
    const int32_t a = add(u"A", u"(t_artist=1))");
    const int32_t a2 = add(u"A again", u"(t_artist=1))");
    const int32_t b = add(u"B", u"(t_artist=2))");
    BrowseResult result;
    // a2 has the SQL of a under another name and stands right beside it, so it goes. The last a
    // stays, because b separates it from the first.
    result.Containers = {a, a2, b, a};

    DropAdjacentDuplicates(*db, result);

    EXPECT_EQ((std::vector<int32_t>{a, b, a}), result.Containers);
}

} // namespace
