// The values a field menu lists and the tracks each value's filter admits,
// over the fixture library: texts are bound, never written into SQL.

#include "server/browse/NodeDispatch.h"

#include "BrowseTestSupport.h"
#include "server/browse/ChildrenDispatch.h"

#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using browsetest::BrowseTest;
using testsupport::ListOf;

namespace {

// Checks which values a field menu lists and which tracks each value's filter lets through, on a
// fixture library and browse tree written anew for every test of the class. The usual path is to
// walk to a menu by names, browse it, and take the Sql of the wanted child from the kept listing,
// which TracksOf turns into titles. The smart list tests call ListFieldValues directly instead, so
// they take BrowseMutex, open the main database and register the menu container themselves.
// Settings and play counts are written before MakeDb.
class FieldValues : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        WriteDefaultBrowseTree();
    }

    // The filter of the child named name of the listing of id.
    static XStr FilterOf(clsDBInterface& db, const std::string& id, std::u16string_view name)
    {
        // The listing has to be made first, as Kept and ChildNamed only look into what Browse left
        // behind.
        EXPECT_EQ(0, Browse(db, id).result);
        const int32_t child = ChildNamed(db, Kept(db, id), name);
        EXPECT_GE(child, 0) << XStr(name).ToUtf8();
        return db.GetContainer(child).Sql;
    }
};

TEST_F(FieldValues, EachValueAdmitsExactlyItsTracks)
{
    const auto db = MakeDb();
    const std::string types = Walk(*db, "0", {u"Additional", u"Type"});
    const std::string genres = Walk(*db, "0", {u"Genre"});
    const std::string years = Walk(*db, "0", {u"Additional", u"Year"});
    const std::string albums = Walk(*db, "0", {u"Album", u"[All Albums]"});
    struct Case {
        std::string menu;
        std::u16string value;
        std::vector<std::string> tracks;
    };
    // Album, genre and type texts are matched whole, with quotes, dashes and wildcards as plain
    // characters. The decade " 1990s" is listed with a leading space; its 18 tracks include the
    // nine of 1995.
    const Case cases[] = {
        // "%" and "_" match themselves only: "50 and more_off" and "50%-off"
        // are other values.
        {types, u"50%_off", {"It's -- Over"}},
        {types, u"50 and more_off", {"Hello Again"}},
        {types, u"Mix 'n' \"Match\" --", {"Shout"}},
        {genres, u"50%_off", {"Crease", "Fold", "Paper Boats", "Snowfall", "Thaw", "Two Voices"}},
        {genres, u"Rock 'n' Roll", {"Dritte", "Erste", "Hello Again", "It's -- Over", "Static", "Zweite"}},
        {albums, u"Say \"Hello\"", {"Hello Again", "It's -- Over", "Static"}},
        {albums, u"Summer Mix '99", {"Chiptune Beach", "Cold Drink", "Neon", "Shout", "Sunburn"}},
        // Stored as 95 and as 1995: both are shown as 1995 and listed there.
        {years, u"1995",
         {"Dawn Song", "Fog Bell", "Harbour Lights", "Lanterns", "Loose Track", "Low Tide", "Open Road", "Pier 9",
          "Slow Water"}},
        {years, u" 1990s",
         {"Adagio", "Allegro", "Chiptune Beach", "Cold Drink", "Dawn Song", "Finale", "Fog Bell", "Harbour Lights",
          "Lanterns", "Loose Track", "Low Tide", "Neon", "Open Road", "Pier 9", "Scherzo", "Shout", "Slow Water",
          "Sunburn"}},
        {years, u"1987", {"Dritte", "Erste", "Zweite"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.value).ToUtf8());
        EXPECT_EQ(c.tracks, TracksOf(*db, FilterOf(*db, c.menu, c.value)));
    }
}

TEST_F(FieldValues, EveryTextIsBoundAsAValue)
{
    const auto db = MakeDb();
    const std::string types = Walk(*db, "0", {u"Additional", u"Type"});
    std::string albums;
    std::vector<std::string> prepared;
    std::vector<std::string> run;
    {
        // The trace lives in its own block, so statements run by the checks below are not
        // recorded. Its two lists are copied out before it ends.
        browsetest::StatementTrace trace(db->MainDB);

        // Inside the "50%_off" type: its root menus, then the albums.
        albums = Walk(*db, types, {u"50%_off", u"Album", u"[All Albums]"});
        ASSERT_FALSE(albums.empty());
        Browse(*db, albums);
        prepared = trace.prepared;
        run = trace.run;
    }

    // The type "50%_off" has the single track "It's -- Over", so its album is the one that
    // remains.
    EXPECT_EQ((std::vector<std::string>{"Say \"Hello\""}), Names(*db, Kept(*db, albums)));
    bool bound = false;
    for (size_t i = 0; i < prepared.size(); ++i) {
        SCOPED_TRACE(prepared[i]);
        EXPECT_EQ(std::string::npos, prepared[i].find("50%_off"));
        // The two lists run in step: prepared[i] is the text with its placeholder, run[i] the same
        // statement with the value filled in. A statement must show "?" in the first and the
        // type's text in the second.
        if (prepared[i].find("type = ? COLLATE NOCASE") != std::string::npos) {
            EXPECT_NE(std::string::npos, run[i].find("type = '50%_off' COLLATE NOCASE"));
            bound = true;
        }
    }
    // Without this the loop would also pass if no statement had filtered by type at all.
    EXPECT_TRUE(bound) << "no statement ran with the type's value";
}

TEST_F(FieldValues, ATrackByTwoArtistsIsListedAsTheSettingsSay)
{
    // "Two Voices" is by Kim Dell and Mira Sol, who is on no other track.
    struct Case {
        const char* name;
        const char16_t* contribute;
        const char16_t* menu;
        bool kim;
        bool mira;
    };
    // With the setting at "0" a track counts for its main artist, here Kim Dell, and Mira Sol is
    // missing from the menu. At "1" both are listed. The contributing menu is the reverse of the
    // first case: Mira without Kim.
    const Case cases[] = {
        {"artists, the main artist only", u"0", u"Artist", true, false},
        {"artists, every artist", u"1", u"Artist", true, true},
        {"contributing artists", u"0", u"Contributing Artist", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and browse tree differ per case, so both are written before a new db is made to
        // read them.
        WriteSettings({{u"TundoContributeArtWithMain", c.contribute}});
        WriteBrowseTree({c.menu});
        const auto db = MakeDb();

        // The root's only menu is collapsed into it.
        ASSERT_EQ(0, Browse(*db, "0").result);

        const BrowseResult& artists = Kept(*db, "0");
        EXPECT_EQ(c.kim, ChildNamed(*db, artists, u"Kim Dell") >= 0);
        EXPECT_EQ(c.mira, ChildNamed(*db, artists, u"Mira Sol") >= 0);
    }
}

TEST_F(FieldValues, AlbumSmartListsFollowTheirOrderAndAreNeverCached)
{
    WriteSettings({{u"TundoDynamicPlaylistCnt", u"2"}});
    {
        // Play counts: Lumen's album most, then Juno's; Kim's once.
        XSqlDatabase db;
        ASSERT_EQ(0, OpenDatabase(db, PathText(Instance() / "FerndexMainDBv8.bin"), 1000));
        // The counts 9, 5 and 1 are all different, so no tie can change the order among these
        // three tracks. With a limit of two, Kim's single play is not enough for the top artists.
        for (const char16_t* sql : {u"UPDATE QuarnTable SET PlayCount = 9 WHERE title = 'Glow';",
                                    u"UPDATE QuarnTable SET PlayCount = 5 WHERE title = 'Dawn Song';",
                                    u"UPDATE QuarnTable SET PlayCount = 1 WHERE title = 'Fold';"}) {
            XStr error;
            ASSERT_TRUE(ExecSQL(db, XStr(sql), error)) << error.ToUtf8();
        }
    }
    const auto db = MakeDb();
    std::lock_guard lock(BrowseMutex);
    ASSERT_TRUE(db->OpenMainDB(true));
    const ControlPointProfile profile = db->ResolveControlPointOptions();
    struct Case {
        const char* name;
        SmartListFlags flags;
        const char16_t* menu;
        std::vector<std::string> listed;
        bool skip;
    };
    SmartListFlags top;
    top.TopAlbums = true;
    SmartListFlags topArtists;
    topArtists.TopArtists = true;
    SmartListFlags newest;
    newest.NewAlbums = true;
    const Case cases[] = {
        // LIMIT 4 N = 8 tracks, most played first.
        {"top albums", top, u"0\\Top Albums", {"--Night--", "First Light", "Paper Boats"}, false},
        // LIMIT N = 2 tracks; Juno Barrow (sorted "Barrow, Juno") is listed
        // once although both passes of the sort handling register it.
        {"top artists", topArtists, u"0\\Top Artists", {"Lumen", "Juno Barrow"}, true},
        // The 8 newest tracks, newest first.
        {"new albums", newest, u"0\\New Albums", {"Strings", "Stone Age", "Singles"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case registers its own menu container, told apart by its path, so no case lists
        // into the container of another.
        const uint32_t menu = db->ContainerAddToCache({.parent = db->RootContainer, .name = u"Menu", .path = c.menu});
        BrowseResult result;
        // Starts at a value other than 0, so that the 0 expected below must have been written by
        // ListFieldValues.
        result.Lifetime = 1800000;
        bool skip = false;

        ListFieldValues(*db, static_cast<int32_t>(menu), result, profile, XStr(u"unused"), c.flags, skip, false);

        EXPECT_EQ(c.listed, Names(*db, result));
        EXPECT_EQ(0u, result.Lifetime);
        EXPECT_EQ(c.skip, skip);
        // Play counts choose which values are listed but must stay out of their filters, or
        // opening an album would depend on how often its tracks were played.
        for (int32_t value : result.Containers)
            EXPECT_EQ(std::string::npos, db->GetContainer(value).Sql.ToUtf8().find("PlayCount"));
    }
}

TEST_F(FieldValues, RecentAlbumsComeFromTheRecentlyPlayedList)
{
    // The iIds of "Glow" and "Dawn Song" and an id no track has.
    std::vector<int64_t> ids;
    {
        XSqlDatabase db;
        ASSERT_EQ(0, OpenDatabase(db, PathText(Instance() / "FerndexMainDBv8.bin"), 1000));
        XSqlStatement select;
        ASSERT_TRUE(XSqlStatement::Prepare(
            select, XStr(u"SELECT iId FROM QuarnTable WHERE title IN ('Glow', 'Dawn Song') ORDER BY title;"), db));
        while (select.Step())
            ids.push_back(select.ColumnInt64(0));
    }
    ASSERT_EQ(2u, ids.size());
    ids.push_back(12345);
    std::string bytes;
    for (int64_t id : ids) {
        // Writes each id as eight bytes, lowest first, whatever the byte order of the machine.
        // 12345 is 0x3039 and becomes 39 30 followed by six zero bytes.
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>((static_cast<uint64_t>(id) >> (8 * i)) & 0xFF));
    }
    const auto db = MakeDb();
    std::lock_guard lock(BrowseMutex);
    ASSERT_TRUE(db->OpenMainDB(true));
    const ControlPointProfile profile = db->ResolveControlPointOptions();
    const uint32_t menu = db->ContainerAddToCache({
        .parent = db->RootContainer, .name = u"Menu", .path = u"0\\Recent Albums"});
    SmartListFlags recent;
    recent.RecentAlbums = true;

    // The pass without the file has to come first. Both passes use the same db, so the second also
    // shows that the list is read when the menu is listed, not once at the start.
    for (bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "with the list" : "without the list");
        if (withFile)
            WriteBytes(Instance() / "TundoPrevPlayedv5.bin", bytes);
        BrowseResult result;
        bool skip = false;

        ListFieldValues(*db, static_cast<int32_t>(menu), result, profile, XStr(u"unused"), recent, skip, false);

        // A missing file gives an empty listing rather than a failure, and the id that no track
        // has is passed over without a gap.
        const std::vector<std::string> expected =
            withFile ? std::vector<std::string>{"--Night--", "First Light"} : std::vector<std::string>{};
        EXPECT_EQ(expected, Names(*db, result));
    }
}

TEST(FindColumnIndex, FindsTheFieldsSqlNameExactly)
{
    const XStrList columns = ListOf({u"id", u"year", u"movement_s_name", u"QuickBrowseArtSizeCRC"});
    struct Case {
        const char16_t* field;
        int index;
    };
    // Field names are turned into column names before the search: the space in "movement name" is
    // written "_s_", which finds index 2. Case counts, so "Year" does not find "year" and gives
    // -1, as does a column that isn't there.
    const Case cases[] = {
        {u"id", 0}, {u"movement name", 2}, {u"QuickBrowseArtSizeCRC", 3}, {u"Year", -1}, {u"genre", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.field).ToUtf8());
        EXPECT_EQ(c.index, FindColumnIndex(XStr(c.field), columns));
    }
}

} // namespace
