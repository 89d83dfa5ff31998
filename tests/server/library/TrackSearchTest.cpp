/*
 * Checks which tracks a search admits and when the list of track titles it runs over is read
 * again. A fixture writes small libraries and rereads the sort tables under BrowseMutex; the
 * parameterised test then loads the titles, parses a criteria string into db.SearchConditions and
 * puts each title through one tester. The other test steps the library and the sort tables forward
 * separately and watches the kept titles. Order matters in both: write, reload the tables, then
 * load titles, because a load depends on how the library's generation compares with that of the
 * tables.
 */
#include "server/library/TrackSearch.h"

#include "LibraryFixture.h"
#include "LibraryTestSupport.h"
#include "SearchTestSupport.h"
#include "server/library/SearchCriteria.h"
#include "server/library/TrackValueReader.h"
#include "server/library/clsDBInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;

namespace {

// Six tracks whose values try the list rules: two artists (the first sorts
// after "B", the second before), "(Unknown ...)" placeholders alone and in
// front of a real value, no artist at all, values shared by two tracks, and
// an empty title.
struct Song {
    const char16_t* title;
    std::vector<std::u16string> artists;
    std::vector<std::u16string> genres;
    const char16_t* album;
    // Null leaves the composer unset on the track.
    const char16_t* composer;
};
const Song kSongs[] = {
    {u"Alpha Song", {u"Beta", u"Alpha"}, {u"Folk", u"Pop"}, u"One", u"Kim"},
    {u"Bare", {u"(Unknown Artist)"}, {u"Folk"}, u"(Unknown Album)", nullptr},
    {u"Zed Song", {u"(unknown artist)", u"Zed"}, {u"Rock"}, u"Two", nullptr},
    {u"Quiet", {}, {u"Rock"}, u"Two", nullptr},
    {u"Zed Again", {u"Zed"}, {u"Pop"}, u"Three", nullptr},
    {u"", {u"Beta"}, {u"Pop"}, u"Three", nullptr},
};

class TrackSearchTest : public LibraryTest {
protected:
    // Writes the songs and, with finish, ends the scan (a new generation).
    void WriteSongs(const std::vector<Song>& songs, int first = 0, bool finish = true)
    {
        // The fixture lives only for this call, so each call is a batch of its own, begun and
        // committed here.
        LibraryFixture library(Instance());
        library.Begin();
        int number = first;
        for (const Song& song : songs) {
            // The number is raised before use: first = 0 starts at /music/1.flac and first = 1 at
            // /music/2.flac. A later call that is to add tracks needs a first past the numbers
            // already used, or its paths repeat.
            FixtureTrack track(u"/music/" + std::u16string(XStr::FromInt64(++number).View()) + u".flac");
            track.Typed(u"title", song.title).Set(u"album", {song.album}).Set(u"genre", song.genres);
            // An empty list sets no artist at all, which is a different case from a placeholder
            // artist such as the one "Bare" has.
            if (!song.artists.empty())
                track.Set(u"artist", song.artists);
            if (song.composer)
                track.Set(u"composer", {song.composer});
            (void)library.AddTrack(track);
        }
        // Without this the tracks are committed but the generation stays where it was, so sort
        // tables read earlier still count as current.
        if (finish)
            library.FinishScan();
        library.Commit();
    }

    // Takes BrowseMutex itself and releases it on return, so the tests lock it only after this
    // call. A failed ASSERT here ends this helper, not the test that called it.
    static void Reload(clsDBInterface& db)
    {
        std::lock_guard lock(BrowseMutex);
        ASSERT_TRUE(db.OpenMainDB(true));
    }

    // The kept titles by row id, in their order.
    static std::vector<std::string> KeptTitles(const clsDBInterface& db)
    {
        std::vector<std::string> titles;
        // RowIds and Titles run in parallel: index i in both is the same track. Each entry reads
        // like "1 First", so comparing two results also catches a row id that changed under an
        // unchanged title.
        for (size_t i = 0; i < db.SearchTitles->RowIds.size(); ++i)
            titles.push_back(std::to_string(db.SearchTitles->RowIds[i]) + " " +
                             XStr(db.SearchTitles->Titles.Get(static_cast<int64_t>(i))).ToUtf8());
        return titles;
    }
};

struct TesterCase {
    const char* name;
    const char* criteria;
    // The test sorts what was admitted before comparing, so these must be in plain string order,
    // with the empty title first.
    std::vector<std::string> admitted; // titles, sorted
};

// GoogleTest finds this by argument-dependent lookup and prints the criteria when a case fails, so
// it has to stay in the namespace of TesterCase.
void PrintTo(const TesterCase& c, std::ostream* os)
{
    *os << c.criteria;
}

// For upnp:artist > "B", "Alpha Song" is judged by Beta, its first artist, and admitted although
// Alpha sorts before "B"; "Zed Song" skips its placeholder and is judged by Zed. With < "B" the
// later Alpha does not help "Alpha Song", so only "Quiet" gets in, through its title.
const TesterCase kTesterCases[] = {
    {"some value equals", R"(upnp:artist = "ALPHA")", {"Alpha Song"}},
    {"ordering looks at the first known value", R"(upnp:artist > "B")",
     {"", "Alpha Song", "Zed Again", "Zed Song"}},
    {"ordering ignores the later values", R"(upnp:artist < "B" or dc:title = "quiet")", {"Quiet"}},
    {"not equal holds for every value, and for none", R"(upnp:artist != "zed")", {"", "Alpha Song", "Bare", "Quiet"}},
    {"exists false: no known value", R"(upnp:artist exists false)", {"Bare", "Quiet"}},
    {"exists true: some known value", R"(upnp:artist exists true)", {"", "Alpha Song", "Zed Again", "Zed Song"}},
    {"placeholders are no values", R"(upnp:artist contains "unknown" or upnp:album contains "unknown")", {}},
    {"doesNotContain holds for every value", R"(upnp:artist doesNotContain "E")", {"Bare", "Quiet"}},
    {"two fields", R"(upnp:genre = "pop" and upnp:artist = "zed")", {"Zed Again"}},
    {"the composer role", R"(upnp:artist[@role="composer"] = "kim")", {"Alpha Song"}},
    {"album startsWith", R"(upnp:album startsWith "T")", {"", "Quiet", "Zed Again", "Zed Song"}},
    {"an empty title is the track's one value", R"(dc:title exists false)", {""}},
    {"title contains", R"(dc:title contains "SONG")", {"Alpha Song", "Zed Song"}},
    {"the class alone admits every track", R"(upnp:class derivedfrom "object.item.audioItem")",
     {"", "Alpha Song", "Bare", "Quiet", "Zed Again", "Zed Song"}},
    {"a property no track has", R"(dc:date exists true or (upnp:genre = "rock" and dc:date exists false))",
     {"Quiet", "Zed Song"}},
};

class TrackConditionTesterTable : public TrackSearchTest, public testing::WithParamInterface<TesterCase> {};

// One tester per criteria tests every track in turn, as a search does, so
// values shared by tracks are answered from what the tester kept. Tracks a
// scan under way has committed since the sort tables were read (the tables
// hold none of them) are admitted alike, on their values in the database.
TEST_P(TrackConditionTesterTable, AdmitsWhatMatchWouldAdmit)
{
    const TesterCase& c = GetParam();
    for (const bool committedSinceTheTables : {false, true}) {
        SCOPED_TRACE(committedSinceTheTables ? "committed since the tables" : "held by the tables");
        // Keeps the second pass from starting on the first pass's file. The earlier db is already
        // destroyed at the end of its loop body, and a file that does not exist is no error:
        // remove just returns false.
        std::filesystem::remove(Instance() / "FerndexMainDBv8.bin");
        clsDBInterface db;
        if (committedSinceTheTables) {
            // Writes no track but finishes a scan, which gives Reload a generation to read. The
            // six songs then follow with finish = false; finishing that scan would put the library
            // ahead of the tables and the title load would be refused.
            WriteSongs({});
            Reload(db);
            WriteSongs(std::vector<Song>(std::begin(kSongs), std::end(kSongs)), 0, false);
        } else {
            WriteSongs(std::vector<Song>(std::begin(kSongs), std::end(kSongs)));
            Reload(db);
        }
        std::lock_guard lock(BrowseMutex);
        ASSERT_TRUE(db.LoadTrackTitles());
        // Both passes must see all six tracks, also when the tables hold none. Without this check
        // a case that expects no titles would pass on an empty list.
        ASSERT_EQ(db.SearchTitles->RowIds.size(), std::size(kSongs));
        ASSERT_EQ(ParseSearchCriteria(db.SearchConditions, c.criteria), SearchCriteriaOutcome::Listed);

        TrackValueReader values(db.SortTables, db.MainDB);
        TrackConditionTester tester(db.SearchConditions.Conditions, values);
        std::vector<std::string> admitted;
        for (size_t i = 0; i < db.SearchTitles->RowIds.size(); ++i) {
            const char16_t* title = db.SearchTitles->Titles.Get(static_cast<int64_t>(i));
            if (tester.Passes(db.SearchTitles->RowIds[i], title))
                admitted.push_back(XStr(title).ToUtf8());
        }

        // Tracks were admitted in the order of the kept titles, while the expected lists are
        // sorted.
        std::sort(admitted.begin(), admitted.end());
        EXPECT_EQ(admitted, c.admitted);
        // Checked separately, since a matching list does not by itself show that the values were
        // read without failure.
        EXPECT_FALSE(values.Failed());
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, TrackConditionTesterTable, testing::ValuesIn(kTesterCases),
                         [](const testing::TestParamInfo<TesterCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and wants them unique, so the case names, which hold spaces
                             // and punctuation, must still differ after conversion.
                             return searchtest::TestName(info.param.name);
                         });

// The titles are those of the sort tables' generation: refused while the
// library is ahead of the sort tables, read once the sort tables follow,
// kept until they move on.
TEST_F(TrackSearchTest, TitlesAreKeptForTheSortTablesGeneration)
{
    clsDBInterface db;
    // Locks for one load at a time, which leaves BrowseMutex free for the Reload calls in between.
    const auto load = [&db] {
        std::lock_guard lock(BrowseMutex);
        return db.LoadTrackTitles();
    };
    EXPECT_FALSE(load()) << "no sort tables yet";
    WriteSongs({{u"First", {u"A"}, {u"Pop"}, u"One", nullptr}});
    Reload(db);
    // Starting from 1 writes /music/2.flac beside the first track, and the finished scan moves the
    // library past the tables just read.
    WriteSongs({{u"Second", {u"B"}, {u"Pop"}, u"One", nullptr}}, 1);

    EXPECT_FALSE(load()) << "the library is a generation ahead of the sort tables";
    // A refused load leaves an empty list marked with generation -1, not titles from the newer
    // library.
    EXPECT_TRUE(db.SearchTitles->RowIds.empty());
    EXPECT_EQ(db.SearchTitles->Generation, -1);

    Reload(db);
    ASSERT_TRUE(load());
    const std::vector<std::string> two = KeptTitles(db);
    EXPECT_EQ(db.SearchTitles->Generation, db.SortTables.Generation);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(two[0].ends_with(" First"));
    EXPECT_TRUE(two[1].ends_with(" Second"));
    EXPECT_LT(db.SearchTitles->RowIds[0], db.SearchTitles->RowIds[1]);

    WriteSongs({{u"Third", {u"C"}, {u"Pop"}, u"Two", nullptr}}, 2);
    // The library is ahead again, as when the load was refused above, but now the kept titles
    // carry the tables' generation, so the load succeeds and "Third" stays out until the next
    // Reload.
    EXPECT_TRUE(load()) << "the titles still match the sort tables";
    EXPECT_EQ(KeptTitles(db), two);

    Reload(db);
    ASSERT_TRUE(load());
    const std::vector<std::string> three = KeptTitles(db);
    ASSERT_EQ(three.size(), 3u);
    // The new generation adds "Third" at the end; the earlier entries keep their row ids as well
    // as their titles.
    EXPECT_EQ(std::vector<std::string>(three.begin(), three.begin() + 2), two);
    EXPECT_TRUE(three[2].ends_with(" Third"));
}

} // namespace
