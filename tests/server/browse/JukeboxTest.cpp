// The jukebox: rating-weighted selections drawn with the shared generator,
// never cached, and the track items of lists of ids in batches.

#include "BrowseTestSupport.h"
#include "foundation/core/MD5.h"
#include "foundation/core/XRandom.h"
#include "server/browse/NodeBuilders.h"
#include "server/common/SettingsStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using browsetest::BrowseTest;
using browsetest::ExpectSchemaValid;
using browsetest::ItemTitles;

namespace {

// Draws selections from small libraries written for each test and checks how many tracks come
// back, which ones, and how often each is drawn. Select calls SelectJukeboxTracks directly, so it
// has to take BrowseMutex and open the main database itself; the menu test goes through Browse
// instead, and the batch test calls AddTrackItemsForIds. SetUp seeds the generator with a fixed
// value, so the statistical bounds and the "differs from the last draw" checks give the same
// outcome on each run.
class Jukebox : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        SeedRandom(1234);
    }

    // A selection of the whole library (or of those filter admits).
    std::vector<JukeboxCandidate> Select(clsDBInterface& db, const XStr& filter = XStr())
    {
        std::lock_guard lock(BrowseMutex);
        (void)db.OpenMainDB(true); // false without a library
        // Starts with a made-up candidate so that a selection merely appended to would show up, as
        // 101 entries instead of 100 or as a non-empty result where none is expected.
        std::vector<JukeboxCandidate> selection = {{7, 7, 7}};
        EXPECT_TRUE(SelectJukeboxTracks(db, selection, filter)) << "the candidates are read";
        return selection;
    }

    // Repeats collapse here, so comparing this size with the selection's size tells whether a
    // track was drawn twice.
    static std::set<int32_t> Distinct(const std::vector<JukeboxCandidate>& selection)
    {
        std::set<int32_t> ids;
        for (const JukeboxCandidate& candidate : selection)
            ids.insert(candidate.Id);
        return ids;
    }
};

TEST_F(Jukebox, ALargeContainerGivesDistinctTracks)
{
    WriteNumberedTracks(1000, [](int i) { return i % 11; });
    const auto db = MakeDb();

    const auto first = Select(*db);
    const auto second = Select(*db);

    EXPECT_EQ(100u, first.size());
    EXPECT_EQ(100u, Distinct(first).size());
    EXPECT_EQ(100u, Distinct(second).size());
    // Compared as sets, so the same tracks in another order would not count as a new draw.
    EXPECT_NE(Distinct(first), Distinct(second)) << "every ask draws anew";
    for (const JukeboxCandidate& candidate : first) {
        // Rows are numbered in the order the tracks were written.
        EXPECT_EQ(PathHash(XStr(NumberedTrackPath(candidate.Id - 1).c_str())), candidate.IId);
        // Row ids start at 1 and track numbers at 0: id 13 was written as track 12 and so has
        // rating 12 % 11 = 1.
        EXPECT_EQ((candidate.Id - 1) % 11, candidate.Rating);
    }
}

TEST_F(Jukebox, ASmallContainerRepeatsItsTracks)
{
    WriteNumberedTracks(3);
    const auto db = MakeDb();

    const auto selection = Select(*db);

    EXPECT_EQ(100u, selection.size());
    // With 100 places for three tracks, each must turn up at least once, and the placeholder id 7
    // from Select must be gone.
    EXPECT_EQ((std::set<int32_t>{1, 2, 3}), Distinct(selection));
}

TEST_F(Jukebox, TheSizeComesFromTheSetting)
{
    struct Case {
        const char16_t* setting;
        size_t size;
    };
    // "0" gives the same 100 as having no setting, while a negative size gives an empty selection,
    // not the default.
    const Case cases[] = {{u"0", 100}, {u"7", 7}, {u"25", 25}, {u"-3", 0}};
    WriteNumberedTracks(40);
    const auto db = MakeDb();
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.setting).ToUtf8());
        WriteSettings({{u"TundoDynamicPlaylistCnt", c.setting}});
        // One db serves all the cases, so settings already read must be dropped before the next
        // size can take effect.
        ForgetLoadedSettings();

        EXPECT_EQ(c.size, Select(*db).size());
    }
}

TEST_F(Jukebox, BetterRatedTracksAreDrawnMoreOften)
{
    // Two tracks for 1000 draws: rating 9 is always taken, rating 1 one time
    // in nine, so the first holds about nine in ten places.
    WriteSettings({{u"TundoDynamicPlaylistCnt", u"1000"}});
    WriteNumberedTracks(2, [](int i) { return i == 0 ? 9 : -4; });
    const auto db = MakeDb();

    const auto selection = Select(*db);

    ASSERT_EQ(1000u, selection.size());
    const auto nine = std::count_if(selection.begin(), selection.end(), [](const JukeboxCandidate& c) { return c.Id == 1; });
    // Taking one track always and the other one time in nine gives the first a share of 1 / (1 +
    // 1/9) = 0.9, about 900 of 1000 places; the bounds leave 50 on either side.
    EXPECT_GT(nine, 850);
    EXPECT_LT(nine, 950);
}

TEST_F(Jukebox, NothingToDrawGivesNothing)
{
    const auto empty = MakeDb();
    // Select also expects the read to succeed here: a missing library counts as no candidates, not
    // as a failure.
    EXPECT_TRUE(Select(*empty).empty()) << "no library";

    WriteNumberedTracks(10);
    const auto db = MakeDb();
    EXPECT_TRUE(Select(*db, XStr(u"rating = 7")).empty());
    EXPECT_TRUE(Select(*db, XStr(u"rating; DROP TABLE QuarnTable")).empty()) << "a refused filter draws nothing";
    // The unfiltered draw comes last to show that the ten tracks can still be read after the
    // refused filter.
    EXPECT_EQ(100u, Select(*db).size());
}

TEST_F(Jukebox, TheTrackSelectionIsNewOnEveryAsk)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    WriteList("OverrideSettings.txt", {u"=Another Player"});
    const auto db = MakeDb();
    const std::string jukebox = Walk(*db, "0", {u"Jukebox Track Selection"});

    const browsetest::Answer first = Browse(*db, jukebox);
    const browsetest::Answer again = Browse(*db, jukebox);
    const browsetest::Answer page = Browse(*db, jukebox, 10, 5);

    EXPECT_EQ(100u, first.total);
    EXPECT_EQ(100u, ItemTitles(first.didl).size()) << "40 tracks repeat to fill 100 places";
    EXPECT_NE(first.didl, again.didl);
    EXPECT_EQ(5u, page.returned);
    const std::vector<std::string> titles = ItemTitles(first.didl);
    // all_of also holds for an empty list; the count of 100 titles checked above rules that out.
    EXPECT_TRUE(std::all_of(titles.begin(), titles.end(), [](const std::string& t) { return t.ends_with("]"); }))
        << "each title names its artist after it";
    ExpectSchemaValid({first.didl, page.didl});
}

TEST_F(Jukebox, IdsAreAskedForInBatchesOfFiftyOne)
{
    struct Case {
        const char* name;
        std::vector<int64_t> ids;
        bool oneByOne;
        std::vector<size_t> statements; // the ids each query names
        size_t items;
    };
    const auto id = [](int i) { return PathHash(XStr(NumberedTrackPath(i).c_str())); };
    std::vector<int64_t> hundredTwenty;
    for (int i = 0; i < 120; ++i)
        hundredTwenty.push_back(id(i));
    // 120 ids split as 51 + 51 + 18. In the repeated case the second 5 closes the batch {5, 6} and
    // opens {5, 7}. The unknown 999 still takes a place in its query, hence three ids but two
    // items.
    const Case cases[] = {
        {"120 ids", hundredTwenty, false, {51, 51, 18}, 120},
        {"one by one", {id(5), id(6), id(7)}, true, {1, 1, 1}, 3},
        {"a repeated id starts the next batch", {id(5), id(6), id(5), id(7)}, false, {2, 2}, 4},
        {"an unknown id gives no item", {id(5), 999, id(6)}, false, {3}, 2},
        {"no ids, no query", {}, false, {}, 0},
    };
    WriteNumberedTracks(150);
    const auto db = MakeDb();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::lock_guard lock(BrowseMutex);
        ASSERT_TRUE(db->OpenMainDB(true));
        BrowseResult result;
        std::vector<size_t> statements;
        {
            // Lives only in this inner scope, after the database is opened, so it records the
            // statements of the one call below.
            browsetest::StatementTrace trace(db->MainDB);

            AddTrackItemsForIds(*db, db->RootContainer, result, c.ids, 0, c.oneByOne);

            for (const std::string& sql : trace.prepared) {
                size_t ids = 0;
                // Counts the placeholders of one statement. A statement without any would add a 0
                // to the list, so the case without ids passes only if nothing was prepared.
                for (size_t at = sql.find("iID=?"); at != std::string::npos; at = sql.find("iID=?", at + 1))
                    ++ids;
                statements.push_back(ids);
            }
        }

        EXPECT_EQ(c.statements, statements);
        ASSERT_EQ(c.items, result.Entries.size());
        // Order gives the sequence of the items as indexes into Entries. It is compared with the
        // ids asked for only in one-by-one mode; the batched cases check counts alone.
        for (size_t i = 0; i < result.Order.size() && c.oneByOne; ++i)
            EXPECT_EQ(c.ids[i], result.Entries[static_cast<size_t>(result.Order[i].Id)]->ItemId);
    }
}

} // namespace
