// Dynamic browsing on the fixture library: the menus, values and lists of a
// running selection, its SQL condition, and the guards that switch it off for
// a control point.

#include "BrowseTestSupport.h"
#include "server/browse/BrowseWorker.h"
#include "server/browse/DynamicBrowsing.h"
#include "server/browse/NodeBuilders.h"
#include "tests/server/library/LibraryFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

using browsetest::BrowseTest;
using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;

namespace {

// Checks dynamic browsing on a small library written for the test: ids are found by walking child
// names from root id "0", then listed, and the names, tracks or filter text are compared. Choosing
// a value leads to a container whose Sql carries the selection so far, so the id from one listing
// is the input of the next. Later tests call the condition builder, the node listing and the
// request counter directly, and hold BrowseMutex themselves because they touch the state of the
// db.
std::atomic<uint32_t> fakeTick{0};
uint32_t FakeTick()
{
    return fakeTick.load();
}

class DynamicBrowsing : public BrowseTest {
protected:
    void TearDown() override
    {
        // The clock is set without naming a db, so it would outlast the test's own one. Clearing
        // it here also covers a test that an ASSERT ended early, since gtest still runs TearDown.
        SetDynamicBrowseClock(nullptr);
        BrowseTest::TearDown();
    }

    // The children of id as the worker lists them for a control point that
    // may browse dynamically.
    std::unique_ptr<BrowseResult> Dyn(clsDBInterface& db, const std::string& id)
    {
        {
            std::lock_guard lock(BrowseMutex);
            db.DynamicBrowseAllowed = true;
        }
        return ListChildren(db, id);
    }

    // The child named name of id, listed.
    std::string Child(clsDBInterface& db, const std::string& id, std::u16string_view name)
    {
        const auto listing = Dyn(db, id);
        const int32_t child = ChildNamed(db, *listing, name);
        // EXPECT, because gtest's ASSERT macros return without a value and don't compile in a
        // function that returns a string. The failure is recorded and the caller goes on with an
        // empty id.
        EXPECT_GE(child, 0) << "no child " << XStr(name).ToUtf8();
        return child < 0 ? std::string() : IdOf(db, child);
    }

    // The plain titles of the tracks listed under id, sorted.
    std::vector<std::string> Tracks(clsDBInterface& db, const std::string& id)
    {
        const auto listing = Dyn(db, id);
        std::vector<std::string> titles;
        for (const auto& entry : browsetest::EntriesInOrder(db, *listing))
            titles.push_back(entry->PlainTitle.IsEmpty() ? entry->Title.ToUtf8() : entry->PlainTitle.ToUtf8());
        // Sorting frees the expected lists from the listing's own order, but they must be written
        // in byte order: "Loose Track" before "Low Tide".
        std::sort(titles.begin(), titles.end());
        return titles;
    }

    // The filter text a container carries, found by turning its public id back into an index. The
    // container must be registered already, which the listing that gave out the id has done.
    std::string Filter(clsDBInterface& db, const std::string& id)
    {
        XStr text;
        text.SetFromUtf8(id);
        std::lock_guard lock(BrowseMutex);
        return db.GetContainer(db.ResolveShortContainerId(text)).Sql.ToUtf8();
    }

    // The dynamic-browsing container reached by choosing Genre, then value.
    std::string ChooseGenre(clsDBInterface& db, const std::string& from, std::u16string_view value)
    {
        return Child(db, Child(db, from, u"Genre"), value);
    }
};

TEST_F(DynamicBrowsing, TheMenuShowsTheFieldMenusAndExcludeOnly)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    auto db = MakeDb();
    const std::string menu = Walk(*db, "0", {u"Dynamic Browsing"});

    Browse(*db, menu);
    const BrowseResult& listing = Kept(*db, menu);

    EXPECT_EQ((std::vector<std::string>{"Artist", "Composer", "Conductor", "Genre", "Style", "Year", "Rating",
                                        " [Exclude]"}),
              Names(*db, listing));
    EXPECT_TRUE(listing.Entries.empty());
    std::vector<std::string> filters;
    for (int32_t index : listing.Containers)
        filters.push_back(db->GetContainer(index).Sql.ToUtf8());
    // Four field menus start as unfinished selections, a field name and an equals sign with no
    // condition yet. The three people fields carry the letter group marker instead, and "EXCLUDE"
    // stands alone because it belongs to no field.
    EXPECT_EQ((std::vector<std::string>{"Artist{_a_to_z_}", "Composer{_a_to_z_}", "Conductor{_a_to_z_}", "Genre=",
                                        "Style=", "Year=", "Rating=", "EXCLUDE"}),
              filters);
}

TEST_F(DynamicBrowsing, ChoosingValuesNarrowsTheLibrary)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    auto db = MakeDb();
    const std::string menu = Walk(*db, "0", {u"Dynamic Browsing"});

    const std::string folk = ChooseGenre(*db, menu, u"Folk");
    const auto below = Dyn(*db, folk);
    EXPECT_EQ((std::vector<std::string>{"Artist", "Composer", "Conductor", "Genre", "Style", "Year", "Rating",
                                        " [Exclude]", " [Jukebox Track Selection]", " [Jukebox Album Selection]",
                                        " [List Tracks]", " [List Albums]", " [List Artists]"}),
              Names(*db, *below));
    EXPECT_TRUE(Filter(*db, folk).starts_with("Genre=(t_genre=")) << Filter(*db, folk);
    const std::vector<std::string> folkTracks = {"Bronze", "Dawn Song", "Flint",   "Iron", "Lanterns",
                                                 "Loose Track", "Low Tide", "Open Road", "Snowfall", "Thaw"};
    EXPECT_EQ(folkTracks, Tracks(*db, Child(*db, folk, u" [List Tracks]")));

    // Below a selection a field offers the values its tracks have. A second
    // genre is an alternative, an artist a further condition.
    EXPECT_EQ((std::vector<std::string>{"50%_off", "Folk"}), Names(*db, *Dyn(*db, Child(*db, folk, u"Genre"))));
    const std::string orOff = ChooseGenre(*db, folk, u"50%_off");
    const std::string listed = Child(*db, orOff, u" [List Tracks]");
    // Ten tracks are Folk and six are "50%_off"; Snowfall and Thaw are both, so the union has 10 +
    // 6 - 2 = 14.
    EXPECT_EQ(14u, Tracks(*db, listed).size());
    EXPECT_EQ(1u, CountOf(Filter(*db, listed), " OR ")) << Filter(*db, listed);

    // Artist is split into letter groups, so it takes one step more than Genre to reach a value.
    const std::string artists = Child(*db, Child(*db, orOff, u"Artist"), u"[All Artists]");
    const std::string ada = Child(*db, artists, u"Ada Stone");
    const std::string adaTracks = Child(*db, ada, u" [List Tracks]");
    EXPECT_EQ((std::vector<std::string>{"Bronze", "Flint", "Iron", "Loose Track"}), Tracks(*db, adaTracks));
    // One joint means two groups, the genres in one and the artist in the other. Joined by OR, the
    // artist could not have narrowed 14 tracks to four.
    EXPECT_EQ(1u, CountOf(Filter(*db, adaTracks), ") AND (")) << Filter(*db, adaTracks);
}

TEST_F(DynamicBrowsing, AnExcludedValueIsNegated)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    auto db = MakeDb();
    const std::string folk = ChooseGenre(*db, Walk(*db, "0", {u"Dynamic Browsing"}), u"Folk");

    const std::string without = ChooseGenre(*db, Child(*db, folk, u" [Exclude]"), u"50%_off");
    const std::string listed = Child(*db, without, u" [List Tracks]");

    // Snowfall and Thaw are Folk but also "50%_off", so the exclusion leaves eight of the ten Folk
    // tracks.
    EXPECT_EQ((std::vector<std::string>{"Bronze", "Dawn Song", "Flint", "Iron", "Lanterns", "Loose Track", "Low Tide",
                                        "Open Road"}),
              Tracks(*db, listed));
    EXPECT_TRUE(Holds(Filter(*db, listed), " NOT (")) << Filter(*db, listed);
}

TEST_F(DynamicBrowsing, AQuotedGenreSelectsOnlyItsOwnTracks)
{
    {
        LibraryFixture library(Instance());
        library.Begin();
        // Two of the four tracks share the odd genre. If its quote ended a string in the SQL, the
        // "OR 1=1" behind it would hold for Plain and Other too, and more than two titles would
        // come back.
        const std::pair<const char16_t*, const char16_t*> tracks[] = {
            {u"Inject One", u"x') OR 1=1 --"}, {u"Inject Two", u"x') OR 1=1 --"}, {u"Plain", u"Rock"}, {u"Other", u"Jazz"}};
        for (const auto& [title, genre] : tracks) {
            FixtureTrack track(std::u16string(u"/music/") + title + u".flac");
            track.Set(u"genre", {genre}).Set(u"artist", {u"Someone"}).Typed(u"title", title);
            (void)library.AddTrack(track);
        }
        library.FinishScan();
        library.Commit();
    }
    WriteDefaultBrowseTree();
    auto db = MakeDb();

    const std::string chosen = ChooseGenre(*db, Walk(*db, "0", {u"Dynamic Browsing"}), u"x') OR 1=1 --");

    EXPECT_EQ((std::vector<std::string>{"Inject One", "Inject Two"}),
              Tracks(*db, Child(*db, chosen, u" [List Tracks]")));
}

TEST_F(DynamicBrowsing, TheJukeboxContainersDrawFromTheSelection)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    auto db = MakeDb();
    const std::string folk = ChooseGenre(*db, Walk(*db, "0", {u"Dynamic Browsing"}), u"Folk");
    const std::vector<std::string> folkTracks = {"Bronze", "Dawn Song", "Flint",   "Iron", "Lanterns",
                                                 "Loose Track", "Low Tide", "Open Road", "Snowfall", "Thaw"};

    const auto drawn = Dyn(*db, Child(*db, folk, u" [Jukebox Track Selection]"));

    // A hundred places are filled from a selection of ten tracks, so tracks have to repeat. Order
    // counts the places in the listing.
    EXPECT_EQ(100u, drawn->Order.size());
    EXPECT_EQ(0u, drawn->Lifetime);
    for (const auto& entry : drawn->Entries)
        EXPECT_TRUE(std::count(folkTracks.begin(), folkTracks.end(), entry->PlainTitle.ToUtf8()) == 1)
            << entry->PlainTitle.ToUtf8();
}

TEST_F(DynamicBrowsing, BuildDynamicWhereGroupsByFieldAndChecksEveryCondition)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    auto db = MakeDb();
    std::lock_guard lock(BrowseMutex);
    ASSERT_TRUE(db->OpenMainDB(true));
    // The text is a chain of selections parted by {_DSQL_}, each a field name, an equals sign and
    // a condition, with EXCLUDE as a bare word among them. dropLast leaves off the final piece;
    // skip names one whole selection to leave out, null for none.
    struct Case {
        const char* name;
        const char16_t* text;
        bool dropLast;
        const char16_t* skip;
        const char* expected;
    };
    // The sample conditions bring a closing bracket but no opening one, and the builder wraps each
    // group in a pair of its own: "(" + "t_genre=3)" + ")" gives "(t_genre=3))". Selections of one
    // field are joined by OR even when another field stands between them, so Genre 3, Artist 2,
    // Genre 5 become an artist group and a genre group joined by AND. The excluded group is set
    // off by " NOT " and kept apart from the chosen values of the same field.
    const Case cases[] = {
        {"one value", u"Genre=t_genre=3)", false, nullptr, "(t_genre=3))"},
        {"two values of one field", u"Genre=t_genre=3){_DSQL_}Genre=t_genre=5)", false, nullptr,
         "(t_genre=3) OR t_genre=5))"},
        {"two fields", u"Genre=t_genre=3){_DSQL_}Artist=t_artist=2){_DSQL_}Genre=t_genre=5)", false, nullptr,
         "(t_artist=2)) AND (t_genre=3) OR t_genre=5))"},
        {"exclusion", u"Genre=t_genre=3){_DSQL_}EXCLUDE{_DSQL_}Genre=t_genre=5)", false, nullptr,
         " NOT (t_genre=5)) AND (t_genre=3))"},
        {"incomplete last dropped", u"Genre=t_genre=3){_DSQL_}Artist=", true, nullptr, "(t_genre=3))"},
        {"incomplete last kept is left out", u"Genre=t_genre=3){_DSQL_}Artist=", false, nullptr, "(t_genre=3))"},
        {"skipped selection", u"Genre=t_genre=3){_DSQL_}Artist=t_artist=4)", false, u"Artist=t_artist=4)",
         "(t_genre=3))"},
        {"a bare exclusion adds nothing", u"Genre=t_genre=3){_DSQL_}EXCLUDE", false, nullptr, "(t_genre=3))"},
        {"a group letter's field", u"Artist{_a_to_z_}=t_artist=7)", false, nullptr, "(t_artist=7))"},
        {"a field name never reaches SQL", u"x') OR 1 --=t_genre=3)", false, nullptr, "(t_genre=3))"},
        {"a condition with a statement is left out", u"Genre=t_genre=3);DROP TABLE QuarnTable", false, nullptr, ""},
        {"a condition with a literal is left out", u"Genre=title='x' OR 1=1{_DSQL_}Artist=t_artist=4)", false, nullptr,
         "(t_artist=4))"},
        {"a comment is left out", u"Genre=t_genre=3) --", false, nullptr, ""},
        {"empty", u"", false, nullptr, ""},
    };
    // Conditions are judged one at a time: in the literal case the Genre piece is dropped whole
    // while the Artist piece after it survives. When nothing survives, the result is an empty
    // string, not an empty pair of brackets. The field name ends at the first equals sign, so "x')
    // OR 1 --=t_genre=3)" yields just the condition "t_genre=3)".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, BuildDynamicWhere(db->Fields, XStr(c.text), c.dropLast, c.skip).ToUtf8());
    }
}

// Registers a dynamic container at path with selection text sql under the
// root, for the guards.
int32_t DynamicContainer(clsDBInterface& db, const std::u16string& path, const std::u16string& sql)
{
    // The container hangs straight under the root whatever depth path spells out, so a 50-part
    // path needs no chain of real containers.
    return static_cast<int32_t>(
        db.AddContainerWithDisplayName(5, db.RootContainer, u"x", u"", path.c_str(), sql.c_str(), 0, u"", 0, u"", u"", 0));
}

TEST_F(DynamicBrowsing, DeepOrRepetitiveSelectionsSwitchItOff)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    auto db = MakeDb();
    (void)Walk(*db, "0", {u"Dynamic Browsing"});
    // The fixed start counts as two parts, "0" and "Dynamic Browsing", hence the loop from 2:
    // pathOf(50) appends "\a" 48 times. The closing backslash is not counted as a part.
    auto pathOf = [](int parts) {
        std::u16string path = u"0\\Dynamic Browsing";
        for (int i = 2; i < parts; ++i)
            path += u"\\a";
        return path + u"\\";
    };
    auto repeated = [](int times) {
        std::u16string text = u"Artist=t_artist=1)";
        for (int i = 0; i < times; ++i)
            text += u"{_DSQL_}Genre=t_genre=3)";
        return text;
    };
    struct Case {
        const char* name;
        std::u16string path;
        std::u16string sql;
        bool disabled;
    };
    const Case cases[] = {
        {"49 parts", pathOf(49), u"", false},
        {"50 parts", pathOf(50), u"", true},
        {"a selection 5 times", pathOf(3), repeated(5), false},
        {"a selection 6 times", pathOf(3), repeated(6), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::lock_guard lock(BrowseMutex);
        // The cases share one db and one control point name, so a case that switched browsing off
        // would otherwise carry over into the next.
        db->DynamicBrowseDisabled.clear();
        db->DynamicBrowseAllowed = true;
        db->CurrentControlPointName = XStr(u"Crawler");
        const int32_t index = DynamicContainer(*db, c.path, c.sql);
        BrowseResult result;
        bool jukeboxAlbums = false;

        EXPECT_TRUE(BrowseDynamicNode(*db, index, result, db->ResolveControlPointOptions(), jukeboxAlbums));

        EXPECT_EQ(c.disabled, db->DynamicBrowseDisabled.count(u"Crawler") == 1);
        EXPECT_EQ(c.disabled, result.Containers.empty());
    }
}

TEST_F(DynamicBrowsing, TheTwoHundredthGrowingRequestWithinFiveMinutesSwitchesItOff)
{
    WriteNumberedTracks(1);
    WriteDefaultBrowseTree();
    auto db = MakeDb();
    SetDynamicBrowseClock(&FakeTick);
    const XStr key(u"Crawler");
    struct Case {
        const char* name;
        uint32_t start;
        uint32_t step;
        int requests;
        bool last;
    };
    // The span from the first request to the last is 199 steps. At 1508 ms that is 300092 ms, just
    // over five minutes, while 199 * 1000 = 199000 ms is inside. In the wrap case the tick starts
    // 256 below 2^32, so the second request already reads 744; the time between the two must still
    // come out as 1000.
    const Case cases[] = {
        {"199 requests", 1000, 10, 199, false},
        {"200 requests", 1000, 10, 200, true},
        {"200 requests across the tick wrap", 0xFFFFFF00u, 1000, 200, true},
        {"200 requests over more than 300000 ms", 1000, 1508, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::lock_guard lock(BrowseMutex);
        db->DynamicBrowseTimes.clear();
        bool result = false;
        for (int i = 0; i < c.requests; ++i) {
            fakeTick = c.start + static_cast<uint32_t>(i) * c.step;
            result = CountDynamicBrowse(*db, key);
            if (i + 1 < c.requests) {
                ASSERT_FALSE(result) << "request " << i + 1;
            }
        }
        EXPECT_EQ(c.last, result);
    }
}

TEST_F(DynamicBrowsing, OnlyRequestsThatRegisterContainersAreCountedPerControlPoint)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    auto db = MakeDb();
    const std::string menu = Walk(*db, "0", {u"Dynamic Browsing"});
    const auto other = Context("Other/2.0");

    // Each from its own address, so that no answer comes from the cache.
    Browse(*db, menu, 0, 0, Context("", "127.0.0.2"));
    // The first request registered the menu's eight children, so this one finds them in place and
    // is not counted.
    Browse(*db, menu, 0, 0, Context("", "127.0.0.3"));
    {
        std::lock_guard lock(BrowseMutex);
        EXPECT_EQ(1u, db->DynamicBrowseTimes[u"[noid]"].size()) << "the second request registered nothing new";
        DisableDynamicBrowse(*db, XStr(u"[noid]"));
    }
    const auto off = Browse(*db, menu, 0, 0, Context("", "127.0.0.4"));
    const auto on = Browse(*db, menu, 0, 0, other);

    EXPECT_EQ(0u, off.total) << "every nameless control point shares the key [noid]";
    EXPECT_EQ(8u, on.total);
}

} // namespace
