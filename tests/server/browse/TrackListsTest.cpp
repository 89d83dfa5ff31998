// The tracks of containers as items: which containers list them, their
// decorated titles and album order, the track smart lists, shuffles, and
// menus too large for any old limit.

#include "server/browse/TrackLists.h"

#include "BrowseTestSupport.h"
#include "foundation/core/MD5.h"
#include "foundation/core/XRandom.h"
#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "server/browse/NodeBuilders.h"
#include "server/common/SettingsStore.h"
#include "server/library/RecentlyPlayed.h"

#include "tests/server/library/LibraryFixture.h"
#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using browsetest::BrowseTest;
using browsetest::ExpectGolden;
using browsetest::ExpectSchemaValid;
using browsetest::ItemElements;
using browsetest::ItemTitles;
using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;

namespace {

// One track of the albums these tests add to the fixture library.
struct Song {
    std::u16string title;
    // Track and disc are texts as a tag holds them: "7/12" is number 7 of 12, and "A2" is allowed.
    std::u16string track;
    std::u16string disc;
    // Left empty when the track is by the album artist.
    std::vector<std::u16string> artists;
};

struct Album {
    std::u16string albumArtist;
    std::u16string album;
    std::vector<Song> songs;
};

// A set of two discs, an album of two artists, one of one artist.
const std::vector<Album>& ExtraAlbums()
{
    // The tracks 1, 7 and 10 of the second disc tell order by number from order by text, which
    // would put 10 before 7. The two tracks of "Duets" differ in their artist, and its empty disc
    // text stands beside the "1/1" of "Solo Hours".
    static const std::vector<Album> albums = {
        {u"Harbour Band",
         u"Two Tides",
         {{u"Ebb", u"1/2", u"1/2", {}},
          {u"Flow", u"2/2", u"1/2", {}},
          {u"Rise", u"1/12", u"2/2", {}},
          {u"Song", u"7/12", u"2/2", {}},
          {u"Swell", u"10/12", u"2/2", {}}}},
        {u"Duo Nine", u"Duets", {{u"Call", u"1", u"", {u"Ana Ruiz"}}, {u"Answer", u"2", u"", {u"Leo Park"}}}},
        {u"Leo Park", u"Solo Hours", {{u"Alone", u"1", u"1/1", {u"Leo Park"}}, {u"Apart", u"A2", u"1/1", {u"Leo Park"}}}},
    };
    return albums;
}

// Adds the extra albums to the fixture library, so that the tests know the exact discs, tracks,
// artists and file times they ask for. The block in SetUp ends the work on the library before a
// test opens it.
class TrackLists : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        {
            LibraryFixture library(Instance());
            library.Begin();
            // Each track gets a time one second later than the one before, so the track added last
            // is the newest file: "Apart" is the ninth and gets 1800000009. The test of "New
            // Tracks" rests on this order.
            int64_t made = 1800000000;
            for (const Album& album : ExtraAlbums()) {
                for (const Song& song : album.songs) {
                    // RecentTracksFollowTheRecentlyPlayedList hashes these same paths, so a change
                    // to their form has to be made there too.
                    FixtureTrack track(u"/music/" + album.albumArtist + u"/" + album.album + u"/" + song.title +
                                       u".flac");
                    track.Set(u"artist", song.artists.empty() ? std::vector<std::u16string>{album.albumArtist}
                                                              : song.artists)
                        .Set(u"album artist", {album.albumArtist})
                        .Set(u"album", {album.album})
                        .Typed(u"title", song.title)
                        .Typed(u"track", song.track)
                        .Typed(u"disc", song.disc)
                        .Typed(u"year", u"2020");
                    track.fileCreateTime = ++made;
                    (void)library.AddTrack(track);
                }
            }
            library.FinishScan();
            library.Commit();
        }
        WriteDefaultBrowseTree();
        // A player without an override entry: the settings' decorations.
        WriteList("OverrideSettings.txt", {u"=Another Player"});
    }

    // The sort texts of the listing kept for id, in output order.
    static std::vector<std::string> SortTexts(clsDBInterface& db, const std::string& id)
    {
        // Reads the listing kept by an earlier Browse of id, so the caller browses first.
        std::vector<std::string> texts;
        const BrowseResult& listing = Kept(db, id);
        for (const auto& entry : browsetest::EntriesInOrder(db, listing))
            texts.push_back(entry->SortText.ToUtf8());
        return texts;
    }

    // Sets the play count of the track of a title.
    void SetPlayCount(const std::u16string& title, int64_t count)
    {
        // Opens the library for itself on each call, so a test can also change a count while its
        // own database object is in use, as the test of "Top Tracks" does between two Browses.
        LibraryFixture library(Instance());
        XSqlStatement update;
        ASSERT_TRUE(XSqlStatement::Prepare(update, u"UPDATE QuarnTable SET PlayCount = ? WHERE title = ?;",
                                           library.Db()));
        (void)update.BindInt64(count);
        (void)update.BindText(XStr(title.c_str()));
        // An UPDATE yields no row, so Step returns false once it is done.
        EXPECT_FALSE(update.Step());
    }
};

TEST_F(TrackLists, AnAlbumListsItsTracksByDiscAndTrack)
{
    WriteSettings({{u"TundoMultiDiscTrackTitle", u"1"}});
    const auto db = MakeDb();
    // The shown name of an album is its title, two spaces and the album artist in square brackets;
    // Walk needs it in just this form.
    const std::string album = Walk(*db, "0", {u"Album", u"[All Albums]", u"Two Tides  [Harbour Band]"});

    const browsetest::Answer answer = Browse(*db, album);

    // The order is by disc and then by track as numbers, so 7 comes before 10.
    EXPECT_EQ((std::vector<std::string>{" 1.     1   Ebb", " 1.     2   Flow", " 2.     1   Rise", " 2.     7   Song",
                                        " 2.    10   Swell"}),
              ItemTitles(answer.didl));
    // The sort text is the disc and the track with three digits each, followed by the shown title.
    // "Song" has disc "2/2" and track "7/12", which gives "002 007"; padded like this, even a
    // comparison as text puts it before the "002 010" of "Swell".
    EXPECT_EQ("002 007  2.     7   Song", SortTexts(*db, album)[3]);
    ExpectSchemaValid({answer.didl});
}

TEST_F(TrackLists, AListedItemAnswersItsOwnMetadata)
{
    const auto db = MakeDb();
    const std::string album = Walk(*db, "0", {u"Album", u"[All Albums]", u"Two Tides  [Harbour Band]"});
    // Position 3, counted from 0, is the fourth track, "Song".
    const std::vector<DidlXmlElement> listed = ItemElements(Browse(*db, album, 3, 1).didl);
    ASSERT_EQ(1u, listed.size());
    const std::string id = *listed[0].FindAttribute("id");

    const browsetest::Answer answer = Metadata(*db, id);

    ASSERT_EQ(0, answer.result);
    EXPECT_EQ(1u, answer.returned);
    const std::vector<DidlXmlElement> items = ItemElements(answer.didl);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(id, *items[0].FindAttribute("id"));
    // The item still names the album it was listed under as its parent, although it was asked for
    // by its own id.
    EXPECT_EQ(album, *items[0].FindAttribute("parentID"));
    EXPECT_EQ("Song", browsetest::ChildText(items[0], "dc", "title")) << "metadata shows the plain title";
    // Both answers have to offer the same resources, or a player that reads the metadata before
    // playing would get other streams than the list promised.
    EXPECT_EQ(browsetest::ResourceLines(listed[0]), browsetest::ResourceLines(items[0]));
    ExpectSchemaValid({answer.didl});
}

// The tracks of "Duets" are by Ana Ruiz and Leo Park, so each title names its artist. Both tracks
// of "Solo Hours" are by Leo Park, and the name is left out.
TEST_F(TrackLists, OnlyAnAlbumOfSeveralArtistsNamesThemInFront)
{
    const auto db = MakeDb();
    const std::string albums = Walk(*db, "0", {u"Album", u"[All Albums]"});

    const auto duets = ItemTitles(Browse(*db, Walk(*db, albums, {u"Duets  [Duo Nine]"})).didl);
    const auto solo = ItemTitles(Browse(*db, Walk(*db, albums, {u"Solo Hours  [Leo Park]"})).didl);

    EXPECT_EQ((std::vector<std::string>{"  1   Ana Ruiz - Call", "  2   Leo Park - Answer"}), duets);
    // "A2" is no number: shown as written, sorted as track 0.
    EXPECT_EQ((std::vector<std::string>{" A2   Apart", "  1   Alone"}), solo);
}

TEST_F(TrackLists, TheProfileTurnsEachDecorationOff)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> overrides;
        std::vector<std::string> duets;
        std::vector<std::string> titles; // the first two of "[All Titles]"
    };
    // "=TestPlayer" opens the entry that applies to the player of these tests, while "=Another
    // Player" leaves it with the settings. Each entry switches off one decoration and must leave
    // the others. Without track numbers "Call" still stands before "Answer", so hiding the number
    // does not change the order. Switching off the end artist changes only the title list, as an
    // album shows none.
    const Case cases[] = {
        {"everything on", {u"=Another Player"}, {"  1   Ana Ruiz - Call", "  2   Leo Park - Answer"},
         {"Adagio  [Zephyr Quartet]", "Allegro  [Zephyr Quartet]"}},
        {"no track numbers", {u"=TestPlayer", u"[NoTundoPrependTrackNum]"}, {"Ana Ruiz - Call", "Leo Park - Answer"},
         {"Adagio  [Zephyr Quartet]", "Allegro  [Zephyr Quartet]"}},
        {"no front artist", {u"=TestPlayer", u"[NoTundoTrackWantFrontArtist]"}, {"  1   Call", "  2   Answer"},
         {"Adagio  [Zephyr Quartet]", "Allegro  [Zephyr Quartet]"}},
        {"no end artist", {u"=TestPlayer", u"[NoTundoTrackWantEndArtist]"},
         {"  1   Ana Ruiz - Call", "  2   Leo Park - Answer"}, {"Adagio", "Allegro"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList("OverrideSettings.txt", c.overrides);
        // Made anew for each case, after its override list has been written.
        const auto db = MakeDb();

        const auto duets = ItemTitles(Browse(*db, Walk(*db, "0", {u"Album", u"[All Albums]", u"Duets  [Duo Nine]"})).didl);
        auto titles = ItemTitles(Browse(*db, Walk(*db, "0", {u"Title", u"[All Titles]"}), 0, 2).didl);

        EXPECT_EQ(c.duets, duets);
        EXPECT_EQ(c.titles, titles);
    }
}

TEST_F(TrackLists, TitleListsAreInNaturalOrderAndGroupedByTheirPlainTitle)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title"});
    Browse(*db, titles);
    EXPECT_EQ(0u, Kept(*db, titles).Order.size()) << "the A-to-Z menu lists only its groups";

    ExpectGolden("titles-all", Listing(*db, Walk(*db, titles, {u"[All Titles]"})));
    // "Song  [Harbour Band]" and "Static  [Ostro]" are under S by their
    // titles; nothing is grouped by its artist.
    ExpectGolden("titles-s", Listing(*db, Walk(*db, titles, {u"[S..]"})));
}

TEST_F(TrackLists, MenusThatListNoTracksListNone)
{
    const auto db = MakeDb();

    // "Album Artist" has no track list; "Genre" neither, nor its values.
    for (const std::vector<std::u16string>& path :
         {std::vector<std::u16string>{u"Album Artist"}, {u"Genre"}, {u"Genre", u"Folk"}}) {
        SCOPED_TRACE(XStr(path.back().c_str()).ToUtf8());
        const std::string id = Walk(*db, "0", path);
        EXPECT_EQ(0, Browse(*db, id).result);
        // Order holds the tracks listed as items. These menus do have containers below them, so
        // the Browse succeeds while Order stays empty.
        EXPECT_TRUE(Kept(*db, id).Order.empty());
    }
}

TEST_F(TrackLists, TopTracksListThePlayedOnesMostPlayedFirstAndAreNeverCached)
{
    // 28 tracks get a play count, three more than the list may hold, so that the cut can be seen.
    WriteSettings({{u"TundoDynamicPlaylistCnt", u"25"}});
    const char16_t* played[] = {u"Adagio", u"Allegro", u"Bronze", u"Call",  u"Crease", u"Dawn Song", u"Drift",
                                u"Dritte", u"Ebb",     u"Erste",  u"Fade",  u"Finale", u"Flint",     u"Flow",
                                u"Fog Bell", u"Fold",  u"Glow",   u"Iron",  u"Lanterns", u"Low Tide", u"Neon",
                                u"Pulse",  u"Rise",    u"Select", u"Shout", u"Snowfall", u"Song",     u"Static"};
    int64_t count = 1;
    // The counts run from 1 for "Adagio" to 28 for "Static". The 25 highest are 28 down to 4, and
    // "Call", fourth in the array, has the 4; "Adagio", "Allegro" and "Bronze" drop out.
    for (const char16_t* title : played)
        SetPlayCount(title, count++);
    const auto db = MakeDb();
    const std::string top = Walk(*db, "0", {u"Additional", u"Top Tracks"});

    const browsetest::Answer first = Browse(*db, top);
    // With 1000 plays "Adagio" goes from outside the list to its top. A listing kept from the
    // first Browse would still begin with "Static". The total stays 25, as another track has to
    // leave.
    SetPlayCount(u"Adagio", 1000);
    const browsetest::Answer second = Browse(*db, top);

    ASSERT_EQ(25u, first.total);
    const auto firstTitles = ItemTitles(first.didl);
    EXPECT_EQ("Static  [Ostro]", firstTitles.front());
    EXPECT_EQ("Call  [Ana Ruiz]", firstTitles.back()) << "the 25th most played";
    EXPECT_EQ("Adagio  [Zephyr Quartet]", ItemTitles(second.didl).front()) << "listed anew, not from the cache";
    EXPECT_EQ(25u, second.total);
    ExpectSchemaValid({first.didl, second.didl});
}

TEST_F(TrackLists, NewAndLeastPlayedTracksKeepTheirQueryOrder)
{
    WriteSettings({{u"TundoDynamicPlaylistCnt", u"3"}});
    // The only track given a play count here, so it must not be among the three least played.
    SetPlayCount(u"Dawn Song", 5);
    const auto db = MakeDb();

    const auto newest = ItemTitles(Browse(*db, Walk(*db, "0", {u"Additional", u"New Tracks"})).didl);
    const auto least = ItemTitles(Browse(*db, Walk(*db, "0", {u"Additional", u"Least Played Tracks"})).didl);

    // The albums added last, newest file first.
    EXPECT_EQ((std::vector<std::string>{"Apart  [Leo Park]", "Alone  [Leo Park]", "Answer  [Leo Park]"}), newest);
    ASSERT_EQ(3u, least.size());
    EXPECT_TRUE(std::find(least.begin(), least.end(), "Dawn Song  [Juno Barrow]") == least.end());
}

TEST_F(TrackLists, RecentTracksFollowTheRecentlyPlayedList)
{
    // With N at 4, only the first four of the five ids below are looked at. The unknown second one
    // uses up a place without giving an item, so three titles are left and "Ebb", the fifth, is
    // not moved up.
    WriteSettings({{u"TundoDynamicPlaylistCnt", u"4"}});
    // Newest first; a track played twice is listed twice; an unknown id and
    // anything past N are not listed.
    const std::vector<std::u16string> paths = {
        u"/music/Leo Park/Solo Hours/Alone.flac", u"/music/nowhere.flac",
        u"/music/Harbour Band/Two Tides/Song.flac", u"/music/Leo Park/Solo Hours/Alone.flac",
        u"/music/Harbour Band/Two Tides/Ebb.flac"};
    std::string bytes;
    for (const std::u16string& path : paths) {
        const int64_t id = PathHash(XStr(path.c_str()));
        // Writes each id as eight bytes, the lowest first. The cast to unsigned makes the shift
        // bring in zeros for a negative hash as well.
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>((static_cast<uint64_t>(id) >> (8 * i)) & 0xFF));
    }
    WriteBytes(Instance() / "TundoPrevPlayedv5.bin", bytes);
    const auto db = MakeDb();

    const auto recent = ItemTitles(Browse(*db, Walk(*db, "0", {u"Additional", u"Recent Tracks"})).didl);

    EXPECT_EQ((std::vector<std::string>{"Alone  [Leo Park]", "Song  [Harbour Band]", "Alone  [Leo Park]"}), recent);
}

TEST_F(TrackLists, AShuffleIsTheSameTracksInANewOrderEveryTime)
{
    // A fixed seed makes the two orders the same in every run, so the test cannot fail just
    // because two shuffles happen to agree.
    SeedRandom(25);
    const auto db = MakeDb();
    const std::string artist = Walk(*db, "0", {u"Album Artist", u"[All Album Artists]", u"Kim Dell"});
    const std::string all = Walk(*db, artist, {u" [All Tracks]"});
    const std::string shuffle = Walk(*db, artist, {u" [Shuffle Tracks]"});

    const auto allTitles = ItemTitles(Browse(*db, all).didl);
    const auto first = ItemTitles(Browse(*db, shuffle).didl);
    const auto second = ItemTitles(Browse(*db, shuffle).didl);

    EXPECT_EQ(6u, allTitles.size());
    // Multisets ignore the order but count repeated titles, so a track lost or listed twice is
    // noticed.
    EXPECT_EQ(std::multiset<std::string>(allTitles.begin(), allTitles.end()),
              std::multiset<std::string>(first.begin(), first.end()));
    EXPECT_EQ(std::multiset<std::string>(allTitles.begin(), allTitles.end()),
              std::multiset<std::string>(second.begin(), second.end()));
    // Two Browses of the same id must differ, which a listing kept from the first one would not
    // allow.
    EXPECT_NE(first, second);
    EXPECT_TRUE(first != allTitles || second != allTitles);
}

TEST_F(TrackLists, BuildTrackListDecoratesAsTheFlagsSay)
{
    struct Case {
        const char* name;
        const char16_t* title;
        uint32_t flags;
        // An album listing gets a sort text of disc, track and shown title; in other lists it
        // stays empty.
        bool albumListing;
        const char* shown;
        const char* sort;
    };
    // Whatever flags are set, the parts stand in the order year, disc, track, front artist, title,
    // end artist. "Alone" has disc "1/1": one disc is not worth showing, but it still counts as
    // 001 in the sort text. "Call" has an empty disc text, which sorts as 000. BuildTrackList
    // shows the front artist whenever its flag is set, even for an album of one artist, so leaving
    // it out there is up to the caller.
    const Case cases[] = {
        {"disc and track", u"Song", kTrackNumber | kDiscNumber, true, " 2.     7   Song", "002 007  2.     7   Song"},
        {"track alone", u"Song", kTrackNumber, true, "  7   Song", "002 007   7   Song"},
        {"a single disc shows no disc", u"Alone", kTrackNumber | kDiscNumber, true, "  1   Alone",
         "001 001   1   Alone"},
        {"year in front", u"Song", kYear | kTrackNumber, false, "2020     7   Song", ""},
        {"front artist", u"Song", kFrontArtist, false, "Harbour Band - Song", ""},
        {"end artist", u"Song", kEndArtist, false, "Song  [Harbour Band]", ""},
        {"everything", u"Song", kYear | kDiscNumber | kTrackNumber | kFrontArtist | kEndArtist, true,
         "2020    2.     7   Harbour Band - Song  [Harbour Band]",
         "002 007 2020    2.     7   Harbour Band - Song  [Harbour Band]"},
        {"no track text, no number", u"Call", kTrackNumber | kDiscNumber, true, "  1   Call", "000 001   1   Call"},
        {"none", u"Song", 0, false, "Song", ""},
    };
    const auto db = MakeDb();
    std::lock_guard lock(BrowseMutex);
    // BuildTrackList is called directly here, without a Browse, so the test itself locks
    // BrowseMutex and opens the database its statement needs.
    ASSERT_TRUE(db->OpenMainDB(true));
    XStrList columns;
    TrackColumnNames(columns);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XSqlStatement rows;
        // The columns come from TrackColumnNames, so the test keeps up when BuildTrackList needs
        // another one.
        ASSERT_TRUE(XSqlStatement::Prepare(
            rows, XStr::Formatted(u"SELECT %s FROM QuarnTable U WHERE title = ?;", columns.Join(u", ")), db->MainDB));
        (void)rows.BindText(XStr(c.title));
        BrowseResult result;

        BuildTrackList(*db, rows, result, 0, db->RootContainer, c.flags, c.albumListing);

        ASSERT_EQ(1u, result.Entries.size());
        const ChildEntry& entry = *result.Entries[0];
        EXPECT_EQ(c.shown, entry.Title.ToUtf8());
        EXPECT_EQ(c.sort, entry.SortText.ToUtf8());
        EXPECT_EQ(XStr(c.title).ToUtf8(), entry.PlainTitle.ToUtf8());
    }
}

TEST_F(TrackLists, AnEntryCarriesItsTrackFromTheColumnsFoundByName)
{
    const auto db = MakeDb();
    std::lock_guard lock(BrowseMutex);
    ASSERT_TRUE(db->OpenMainDB(true));
    // Columns in another order, "year" missing, an extra one.
    XSqlStatement rows;
    ASSERT_TRUE(XSqlStatement::Prepare(rows,
                                       u"SELECT bits, FileName, PlayCount, title, iId, id, disc, track, frequency, "
                                       u"channels, lengthms, bitrate FROM QuarnTable U WHERE title = 'Two Voices';",
                                       db->MainDB));
    BrowseResult result;

    BuildTrackList(*db, rows, result, 0, db->RootContainer, 0, false);

    ASSERT_EQ(1u, result.Entries.size());
    const ChildEntry& entry = *result.Entries[0];
    EXPECT_EQ(ChildEntry::LibraryTrack, entry.Kind);
    EXPECT_EQ(db->RootContainer, entry.Parent);
    // The item id is the hash of the file path, the same number the recently played list stores.
    EXPECT_EQ(PathHash(XStr(u"/music/Kim Dell/Paper Boats/03 - Two Voices.flac")), entry.ItemId);
    EXPECT_EQ(u"/music/Kim Dell/Paper Boats/03 - Two Voices.flac", Text(entry.FilePath));
    EXPECT_EQ(16, entry.Bits);
    EXPECT_EQ(2, entry.Channels);
    EXPECT_EQ(44100, entry.SampleRate);
    EXPECT_EQ(180000, entry.LengthMs);
    EXPECT_EQ(320000, entry.Bitrate);
    // Neither the year nor the size is among the selected columns. A missing column leaves its
    // field at 0 and does not make the row fail.
    EXPECT_EQ(0, entry.Year);
    EXPECT_EQ(0, entry.Size);
    EXPECT_EQ(3, entry.TrackNumber);
    EXPECT_EQ(1, entry.DiscNumber);
    EXPECT_EQ(1, entry.DiscTotal);
    // No selected column holds the artists, albums or genres, so BuildTrackList has to fetch them
    // for the track itself. "Two Voices" has two artists, and both must arrive in their order.
    EXPECT_EQ((std::vector<std::string>{"Kim Dell", "Mira Sol"}), browsetest::ValuesUtf8(entry.Artists));
    EXPECT_EQ((std::vector<std::string>{"Kim Dell"}), browsetest::ValuesUtf8(entry.AlbumArtists));
    EXPECT_EQ((std::vector<std::string>{"Paper Boats"}), browsetest::ValuesUtf8(entry.Albums));
    EXPECT_EQ((std::vector<std::string>{"50%_off"}), browsetest::ValuesUtf8(entry.Genres));
}

TEST_F(TrackLists, MovementsStandForTheirTitleAndNumber)
{
    {
        LibraryFixture library(Instance());
        // A movement: its track number 5 and movement number 1 differ on purpose, so the listing
        // shows which of them is used.
        FixtureTrack track(u"/music/Zephyr Quartet/Suite/01.flac");
        track.Set(u"work", {u"Suite No. 1"})
            .Set(u"album", {u"Suite"})
            .Typed(u"title", u"Suite No. 1: I. Prelude")
            .Typed(u"track", u"5")
            .Typed(u"movement name", u"Prelude")
            .Typed(u"movement number", u"1");
        (void)library.AddTrack(track);
        // The same work without movement fields, so this track has to keep its own title and its
        // track number 6.
        FixtureTrack plain(u"/music/Zephyr Quartet/Suite/02.flac");
        plain.Set(u"work", {u"Suite No. 1"}).Set(u"album", {u"Suite"}).Typed(u"title", u"Interlude").Typed(u"track", u"6");
        (void)library.AddTrack(plain);
        library.FinishScan();
    }
    WriteBrowseTree({u"Composer / Work", u"Composer / Work\\Work"});
    const auto db = MakeDb();
    std::lock_guard lock(BrowseMutex);
    ASSERT_TRUE(db->OpenMainDB(true));
    // The odd-looking brackets are the usual form of a filter: the first closing one belongs to
    // the field condition and ends its sub-query later, the second closes the outer pair.
    const XStr filter = XStr::Formatted(u"(t_work=%d))", LibraryFixture(Instance()).ValueId(u"work", u"Suite No. 1"));
    // Registers the container of one work by hand, as a walk down the tree would. The backslash at
    // the end of the path makes it a single value of the "Work" node and not the menu of all
    // works.
    const int32_t work = static_cast<int32_t>(db->ContainerAddToCache(
        0, db->RootContainer, u"Suite No. 1", u"", u"0\\Composer / Work\\Work\\", filter.GetText(), 0, u"", 0, u"",
        u"", 0));
    BrowseResult result;

    ListContainerTracks(*db, work, result, ControlPointProfile());

    std::vector<std::string> titles;
    for (const auto& entry : browsetest::EntriesInOrder(*db, result))
        titles.push_back(entry->Title.ToUtf8());
    // "Suite No. 1: I. Prelude" with track 5 is shown as "Prelude" with number 1; "Interlude"
    // stays as it is.
    EXPECT_EQ((std::vector<std::string>{"  1   Prelude", "  6   Interlude"}), titles);
}

TEST_F(TrackLists, ASearchForTracksListsThoseItsConditionsAdmit)
{
    struct Case {
        const char* criteria;
        std::vector<std::string> titles; // plain: a Search shows no decorations
    };
    // "SWEL" finds "Swell", so contains ignores case. In the second case the bracketed conditions
    // must both hold: "Answer" comes from "Duets" but is by Leo Park and counts, while "Adagio"
    // starts with an a and is by others. A search without a match succeeds with no items.
    const Case cases[] = {
        {R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "SWEL")", {"Swell"}},
        {R"(upnp:class derivedfrom "object.item.audioItem" and (dc:title startsWith "a" and upnp:artist = "Leo Park"))",
         {"Alone", "Answer", "Apart"}},
        {R"(upnp:class derivedfrom "object.item.audioItem" and upnp:album = "Duets")", {"Answer", "Call"}},
        {R"(upnp:class derivedfrom "object.item.audioItem" and dc:title = "no such title")", {}},
    };
    std::vector<std::string> answers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.criteria);
        const auto db = MakeDb();
        browsetest::Answer answer;

        // In UPnP a requested count of 0 asks for all matches, so the total has to equal the
        // number of titles.
        answer.result = db->OnSearch(answer.didl, "*", "0", c.criteria, 0, 0, answer.returned, answer.total,
                                     Context(), answer.updateId);

        EXPECT_EQ(0, answer.result);
        auto titles = ItemTitles(answer.didl);
        // Sorted because only the set of found tracks is checked here, not the order in which they
        // are answered.
        std::sort(titles.begin(), titles.end());
        EXPECT_EQ(c.titles, titles);
        EXPECT_EQ(c.titles.size(), answer.total);
        if (!c.titles.empty())
            answers.push_back(answer.didl);
    }
    ExpectSchemaValid(answers);
}

// Derives from BrowseTest and not from TrackLists, whose SetUp would add tracks of its own and
// spoil the exact count.
class LargeTrackLists : public BrowseTest {};

// A menu larger than any cap of old: every track is listed and counted, and
// the last page holds the last titles.
TEST_F(LargeTrackLists, AMenuOfFiftyThousandAndOneTracksIsListedWhole)
{
    constexpr int kTracks = 50001;
    WriteDefaultBrowseTree();
    WriteNumberedTracks(kTracks);
    const auto db = MakeDb();
    const std::string all = Walk(*db, "0", {u"Title", u"[All Titles]"});

    // Starts at position 49999 and asks for 200, but only positions 49999 and 50000 are left, so
    // two items come back while the total still counts all 50001.
    const browsetest::Answer last = Browse(*db, all, kTracks - 2, 200);

    EXPECT_EQ(static_cast<uint32_t>(kTracks), last.total);
    EXPECT_EQ(2u, last.returned);
    EXPECT_EQ((std::vector<std::string>{"Title 49999", "Title 50000"}), ItemTitles(last.didl));
    ExpectSchemaValid({last.didl});
}

} // namespace
