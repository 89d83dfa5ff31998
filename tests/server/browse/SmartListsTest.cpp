// "Stream As" menus, the recognition of the smart lists, and the classes of
// containers by the node they stand for.

#include "BrowseTestSupport.h"
#include "server/browse/NodeBuilders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using browsetest::BrowseTest;
using browsetest::ExpectSchemaValid;
using browsetest::ItemElements;
using browsetest::ResourceLines;

namespace {

// Each test starts with the fixture library and the default browse tree on disk. A test that needs
// settings or a list of its own writes them before it calls MakeDb.
class SmartLists : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        WriteDefaultBrowseTree();
    }

    // Puts a container straight into the cache without a Browse, so that a test can try a path,
    // letter or kind the default tree need not offer. The path serves as the name and as the long
    // path. BrowseMutex is locked here and let go on return; the callers lock it themselves only
    // after that.
    int32_t Register(clsDBInterface& db, const char16_t* path, int32_t letter = 0, int32_t kind = 0)
    {
        std::lock_guard lock(BrowseMutex);
        return static_cast<int32_t>(
            db.ContainerAddToCache(kind, db.RootContainer, path, u"", path, u"", 0, u"", letter, u"", u"", 0));
    }
};

TEST_F(SmartLists, StreamAsOffersTheTreeAgainInThreeFormatsInsideItsSelection)
{
    const auto db = MakeDb();
    const std::string folk = Walk(*db, "0", {u"Genre", u"Folk"});
    // Browse runs before the lock is taken, and the end of the lambda lets the lock go before the
    // Walk below. The filter is returned by value, so it does not depend on the cache entry
    // afterwards.
    const XStr folkFilter = [&] {
        Browse(*db, folk);
        std::lock_guard lock(BrowseMutex);
        XStr id;
        id.SetFromUtf8(folk);
        return db->GetContainer(db->ResolveShortContainerId(id)).Sql;
    }();
    const std::string streamAs = Walk(*db, folk, {u"Additional", u"Stream As"});

    ASSERT_EQ(0, Browse(*db, streamAs).result);

    const BrowseResult& listing = Kept(*db, streamAs);
    ASSERT_EQ((std::vector<std::string>{"mp3", "LPCM", "Wave"}), Names(*db, listing));
    const char* markers[] = {"+*+streamasmp3+*+nodisplay=", "+*+streamaslpcm+*+nodisplay=",
                             "+*+streamaswave+*+nodisplay="};
    for (size_t i = 0; i < 3; ++i) {
        const STReturnedContainer& child = db->GetContainer(listing.Containers[i]);
        SCOPED_TRACE(child.Name.ToUtf8());
        // The long path is the root's, so browsing the child offers the whole tree again, while
        // the filter is still that of Folk. Both are needed: without the filter the selection the
        // user came from would be lost.
        EXPECT_EQ(u"0\\", Text(child.ContainerLong));
        EXPECT_EQ(Text(folkFilter), Text(child.Sql));
        // Only the end is compared, as other options may stand in front. The marker names the
        // format, and the path after it is that of the "Stream As" node itself.
        EXPECT_TRUE(child.OptionText.ToUtf8().ends_with(std::string(markers[i]) + "0\\Additional\\Stream As\\"))
            << child.OptionText.ToUtf8();
    }
}

TEST_F(SmartLists, TracksBelowAStreamAsContainerAreOfferedInItsFormatOnly)
{
    // The profile asks for WAV; the container's format wins.
    WriteSettings({{u"Stream-.FLAC", u"WAVE"}});
    const auto db = MakeDb();
    const std::string mp3 = Walk(*db, "0", {u"Additional", u"Stream As", u"mp3"});
    // The root's menus again, without "Stream As" itself.
    Browse(*db, mp3);
    // The root's menus are there again, so "Additional" must be among them, but one level further
    // down "Stream As" must be gone, or formats could be nested without end.
    const std::vector<std::string> menus = Names(*db, Kept(*db, mp3));
    EXPECT_TRUE(std::find(menus.begin(), menus.end(), "Additional") != menus.end());
    const std::string additional = Walk(*db, mp3, {u"Additional"});
    Browse(*db, additional);
    const std::vector<std::string> below = Names(*db, Kept(*db, additional));
    EXPECT_TRUE(std::find(below.begin(), below.end(), "Stream As") == below.end());

    const browsetest::Answer answer = Browse(*db, Walk(*db, mp3, {u"Title", u"[All Titles]"}), 0, 3);

    const std::vector<DidlXmlElement> items = ItemElements(answer.didl);
    ASSERT_EQ(3u, items.size());
    for (const DidlXmlElement& item : items) {
        const std::vector<std::string> lines = ResourceLines(item);
        // Exactly one resource is allowed. A second one would leave the player free to pick a
        // format other than the container's.
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(".forced.mp3 | http-get:*:audio/mpeg:")) << lines[0];
    }
    ExpectSchemaValid({answer.didl});
}

TEST_F(SmartLists, TheRenameListNamesTheFormatContainers)
{
    WriteList("TundoUPnPUserRenameList.txt", {u"display:=lpcm:=PCM 24"});
    const auto db = MakeDb();
    const std::string streamAs = Walk(*db, "0", {u"Additional", u"Stream As"});

    Browse(*db, streamAs);

    const BrowseResult& listing = Kept(*db, streamAs);
    EXPECT_EQ((std::vector<std::string>{"mp3", "PCM 24", "Wave"}), Names(*db, listing));
    // The rename changes the shown name only. The option text still says lpcm, so the format does
    // not hang on what the list calls the container.
    EXPECT_NE(std::string::npos, db->GetContainer(listing.Containers[1]).OptionText.ToUtf8().find("+*+streamaslpcm+*+"));
}

TEST_F(SmartLists, OnlyTheExactNamesAreSmartLists)
{
    struct Case {
        const char16_t* path;
        // Both the expected return value of RecogniseSmartList and whether it adds entries to the
        // result.
        bool built;
        bool SmartListFlags::*flag; // null: none set
    };
    // The album and artist lists return false and only set their flag; the track lists return
    // true, add their tracks and set none. A name in lower case, a further level below it or a
    // space at its end makes it an ordinary path: "0\Jukebox Track Selection " returns false and
    // sets nothing.
    const Case cases[] = {
        {u"0\\Additional\\New Albums", false, &SmartListFlags::NewAlbums},
        {u"0\\Recent Albums", false, &SmartListFlags::RecentAlbums},
        {u"0\\Top Albums", false, &SmartListFlags::TopAlbums},
        {u"0\\Top Artists", false, &SmartListFlags::TopArtists},
        {u"0\\Least Played Albums", false, &SmartListFlags::LeastPlayedAlbums},
        {u"0\\Jukebox Album Selection", false, &SmartListFlags::JukeboxAlbums},
        {u"0\\new albums", false, nullptr},
        {u"0\\Top Artists\\Album", false, nullptr},
        {u"0\\New Tracks", true, nullptr},
        {u"0\\Least Played Tracks", true, nullptr},
        {u"0\\Jukebox Track Selection", true, nullptr},
        {u"0\\Jukebox Track Selection ", false, nullptr},
    };
    const auto db = MakeDb();
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.path).ToUtf8());
        const int32_t index = Register(*db, c.path);
        std::lock_guard lock(BrowseMutex);
        ASSERT_TRUE(db->OpenMainDB(true));
        BrowseResult result;
        SmartListFlags flags;

        EXPECT_EQ(c.built, db->RecogniseSmartList(index, result, ControlPointProfile(), flags));

        // Starts with no flag set and gets at most one. For "0\Top Albums" the loop below then
        // wants TopAlbums set and the other five clear, so a name that sets a second flag fails
        // too.
        SmartListFlags expected;
        if (c.flag)
            expected.*c.flag = true;
        for (bool SmartListFlags::*flag : {&SmartListFlags::NewAlbums, &SmartListFlags::RecentAlbums,
                                           &SmartListFlags::TopAlbums, &SmartListFlags::TopArtists,
                                           &SmartListFlags::LeastPlayedAlbums, &SmartListFlags::JukeboxAlbums})
            EXPECT_EQ(expected.*flag, flags.*flag);
        EXPECT_EQ(c.built, result.GetEntryCount() != 0) << "only the track lists add entries";
        EXPECT_TRUE(result.Containers.empty());
    }
}

TEST_F(SmartLists, ContainerClassesFollowTheirNode)
{
    struct Case {
        const char16_t* path;
        int32_t letter;
        int32_t kind;
        const char* containerClass;
    };
    // A backslash at the end stands for one value of the node, none for the menu of its values:
    // "0\Album Artist\" is an artist, "0\Album Artist" a menu. A letter turns the A-to-Z menu into
    // one of its groups, which gets a class of its own. Kind 1 is a folder whatever its path says,
    // so "0\Folders\Album" is no album. The case of "GENRE" does not matter, that of "recent
    // albums" does.
    const Case cases[] = {
        {u"0\\Album Artist", 0, 0, "object.container"}, // an A-to-Z menu
        {u"0\\Album Artist", 'b', 0, "object.container.person"},
        {u"0\\Album Artist\\", 0, 0, "object.container.person.musicArtist"},
        {u"0\\Additional\\Recent Albums\\", 0, 0, "object.container.album.musicAlbum"},
        {u"0\\Additional\\recent albums\\", 0, 0, "object.container"},
        {u"0\\Additional\\Recent Albums", 0, 0, "object.container.album"},
        {u"0\\Album", 0, 0, "object.container"},
        {u"0\\Album", 'b', 0, "object.container.album"},
        {u"0\\Album Artist\\Album\\", 0, 0, "object.container.album.musicAlbum"},
        {u"0\\Album Artist\\Album\\ [All Tracks]\\", 0, 0, "object.container"},
        {u"0\\Album\\ [Shuffle Tracks]\\", 0, 0, "object.container"},
        {u"0\\Genre", 0, 0, "object.container.genre"},
        {u"0\\Genre\\", 0, 0, "object.container.genre.musicGenre"},
        {u"0\\GENRE\\", 0, 0, "object.container.genre.musicGenre"},
        {u"0\\Additional\\Top Artists\\", 0, 0, "object.container.person.musicArtist"},
        {u"0\\Additional\\ [Jukebox Album Selection]\\", 0, 0, "object.container.album.musicAlbum"},
        {u"0\\Additional\\Composer / Work\\Work\\", 0, 0, "object.container.album.musicAlbum"},
        {u"0\\Additional\\Year\\", 0, 0, "object.container"},
        {u"0\\Folders\\Album", 0, 1, "object.container.storageFolder"},
        {u"0\\", 0, 0, "object.container"},
    };
    const auto db = MakeDb();
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.path).ToUtf8() + " " + std::to_string(c.letter));
        const int32_t index = Register(*db, c.path, c.letter, c.kind);
        std::lock_guard lock(BrowseMutex);

        EXPECT_EQ(c.containerClass, db->GetContainerClass(db->GetContainer(index)).ToUtf8());
    }
}

} // namespace
