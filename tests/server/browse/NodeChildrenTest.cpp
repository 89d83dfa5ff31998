// The menus a container offers below it, the collapse of a one-menu
// container, the A-to-Z groups and the details.

#include "server/browse/AtoZGroups.h"

#include "BrowseTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using browsetest::Answer;
using browsetest::BrowseTest;
using browsetest::ExpectGolden;

namespace {

// These tests browse the fixture library, so it is put on disk here, after the base class has set
// up. Each test then writes its browse tree and calls MakeDb last, so that the database starts
// from files that are already in place.
class NodeChildren : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
    }
};

TEST_F(NodeChildren, AMenuWithOneChildMenuShowsThatMenusChildren)
{
    // "Extras" has one child menu, "Genre", and is therefore collapsed. "Title" is there to give
    // the root a second menu; with "Extras" alone the root would be collapsed too, and the walk
    // below would find no "Extras".
    WriteBrowseTree({u"Extras", u"Extras\\Genre{_no_track_list_}", u"Title{_a_to_z_}"});
    const auto db = MakeDb();
    const std::string extras = Walk(*db, "0", {u"Extras"});
    // The id is widened character by character, which is correct as long as ids are plain ASCII.
    const int32_t extrasIndex = db->ResolveShortContainerId(XStr(std::u16string(extras.begin(), extras.end()).c_str()));

    ExpectGolden("collapsed-menu", Listing(*db, extras));

    // The genres name the menu the control point opened as their parent.
    for (int32_t genre : Kept(*db, extras).Containers)
        EXPECT_EQ(extrasIndex, db->GetContainer(genre).ParentIndex);
}

TEST_F(NodeChildren, AValueContainerOffersTheMenusBelowItsNode)
{
    // Two menus below "Album Artist" keep the artist container from being collapsed, so the menus
    // themselves must appear in its listing.
    WriteBrowseTree({u"Album Artist{_no_track_list_}", u"Album Artist\\Album", u"Album Artist\\Year"});
    const auto db = MakeDb();
    // The root's one menu is collapsed into it: the root lists the artists.
    const std::string kim = Walk(*db, "0", {u"Kim Dell"});

    const Answer answer = Browse(*db, kim);

    // The names stand without brackets because the artist's listing holds nothing but menus. The
    // next test covers the mixed case.
    EXPECT_EQ((std::vector<std::string>{"Album", "Year"}), Names(*db, Kept(*db, kim)));
    EXPECT_EQ(2u, answer.total);
}

TEST_F(NodeChildren, MenusNextToValuesOrItemsGoInFrontInBrackets)
{
    WriteBrowseTree({u"Album Artist{_no_track_list_}", u"Album Artist\\Album", u"Album Artist\\Year"});
    const auto db = MakeDb();
    const std::string kim = Walk(*db, "0", {u"Kim Dell"});
    // The test works on the database's containers directly from here on, so it holds BrowseMutex
    // itself until it ends.
    std::lock_guard lock(BrowseMutex);
    const int32_t index = db->ResolveShortContainerId(XStr(std::u16string(kim.begin(), kim.end()).c_str()));
    // The result starts with one container and one text entry. Their presence is what makes the
    // added menus take brackets and go in front.
    BrowseResult result;
    result.Containers.push_back(db->RootContainer);
    AddTextEntry(XStr(u"a track"), index, result);

    db->AddNodeChildContainers(index, result, db->ResolveControlPointOptions());

    // Tree order is kept among the inserted menus, and the container that was there before moves
    // to the end. The empty last name is that of the root container. The space before each bracket
    // is part of the name.
    EXPECT_EQ((std::vector<std::string>{" [Album]", " [Year]", ""}), Names(*db, result));
    // The path is that of the menu in the tree and does not contain the artist's name. What ties
    // the menu to Kim Dell is the filter, which it takes over unchanged from the container it was
    // added to.
    EXPECT_EQ("0\\Album Artist\\Album", db->GetContainer(result.Containers[0]).ContainerLong.ToUtf8());
    EXPECT_EQ(db->GetContainer(index).Sql, db->GetContainer(result.Containers[1]).Sql);
}

TEST_F(NodeChildren, SimpleBrowseOffersOnlyTheTitlesAtTheRoot)
{
    WriteDefaultBrowseTree();
    const auto db = MakeDb();
    // The user agent is what selects simple browsing; the database and its tree are the same for
    // both kinds of player.
    const BrowseRequestContext simple = Context("Windows-Media-Player/12.0");

    ASSERT_EQ(0, Browse(*db, "0", 0, 0, simple).result);

    // The root's one menu, the titles, is collapsed into it.
    const STReturnedContainer* titles = nullptr;
    // A collapsed menu is not listed under its own name, so Walk cannot reach it. The record is
    // looked up by its container path in all buckets instead.
    for (const auto& bucket : db->ContainerBuckets) {
        for (const auto& record : bucket->Entries) {
            if (record->ContainerLong.Equals(u"0\\UNIQUE-SEARCH\\Title"))
                titles = record.get();
        }
    }
    ASSERT_NE(nullptr, titles);
    EXPECT_EQ("Title", titles->Name.ToUtf8());
    // The path has "UNIQUE-SEARCH" between the root and the title menu, yet the parent is the root
    // itself, so a player going up from the titles lands there.
    EXPECT_EQ(db->RootContainer, titles->ParentIndex);
    // Below the root no menus are offered: a genre lists no "root".
    const std::string genre = Walk(*db, "0", {u"Genre", u"Folk"});
    // The id comes from a walk with the ordinary context, since simple browsing does not offer
    // "Genre". Browsing this one id as both players, the simple one first, also shows that its
    // empty answer is not handed to the other.
    const Answer folk = Browse(*db, genre, 0, 0, simple);
    EXPECT_EQ(0u, folk.total);
    EXPECT_EQ(10u, Browse(*db, genre).total) << "the whole tree again, for other players";
}

TEST_F(NodeChildren, WithoutDynamicBrowsingRootAndTheMenusAfterItAreDropped)
{
    // "root" is the first menu below the genre, and dropping starts there, so "Year" and "Album"
    // go with it and nothing is left. A menu placed before "root" would not be covered by this
    // expectation.
    WriteBrowseTree({u"Genre{_no_track_list_}", u"Genre\\root", u"Genre\\Year", u"Genre\\Album"});
    const auto db = MakeDb();
    // The root's one menu is collapsed into it: the root lists the genres.
    const std::string folk = Walk(*db, "0", {u"Folk"});
    ASSERT_EQ(0, Browse(*db, folk).result);
    EXPECT_EQ((std::vector<std::string>{"root", "Year", "Album"}), Names(*db, Kept(*db, folk)));

    db->DynamicBrowseDisabled.insert(u"TestPlayer/1.0");
    {
        // The same container was browsed a moment ago, so a cached answer could hide the changed
        // option. The lock is confined to this block and released before Browse runs again.
        std::lock_guard lock(BrowseMutex);
        db->DidlCache.Clear();
    }
    ASSERT_EQ(0, Browse(*db, folk).result);

    EXPECT_TRUE(Names(*db, Kept(*db, folk)).empty());
}

TEST_F(NodeChildren, TheDetailsNeverReachTheLibrary)
{
    WriteDefaultBrowseTree();
    // The base setup has just written a library, so the database file is deleted before MakeDb.
    // The details then have to be built without it.
    std::filesystem::remove(Instance() / "FerndexMainDBv8.bin");
    const auto db = MakeDb();
    const std::string details = Walk(*db, "0", {u"Additional", u"[Details]"});

    ExpectGolden("library-details-without-database", Listing(*db, Walk(*db, details, {u"Library Details"})));
    const std::string version = Walk(*db, details, {u"Version Details"});
    ASSERT_EQ(0, Browse(*db, version).result);
    EXPECT_EQ(1u, Kept(*db, version).Entries.size());
}

TEST(MakeAllItemsLabel, NamesTheGroupOfAllValues)
{
    struct Case {
        const char16_t* field;
        const char* label;
    };
    // The label is the field name with an "s" appended, whatever the name ends in: "Genres"
    // becomes "Genress" and an empty name leaves just "s". "Style", "songs" and the folder
    // browsing field are exceptions with a wording of their own.
    const Case cases[] = {
        {u"Album Artist", "[All Album Artists]"},
        {u"Style", "[All Style]"},
        {u"Genres", "[All Genress]"},
        {u"songs", "[All songs]"},
        {u"Folders & Filename Browsing", "[All Folders & Files]"},
        {u"", "[All s]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.label, MakeAllItemsLabel(XStr(c.field)).ToUtf8());
    }
}

// Nothing is prepared here, because the letter matching needs no library; the tests that browse
// write the library and the tree themselves.
class AtoZGroups : public BrowseTest {};

TEST_F(AtoZGroups, ALetterCoversItsGroupsLettersOnly)
{
    WriteSettings({{u"TundoGroupAtoZCount", u"2"}});
    const auto db = MakeDb();
    // The setting counts the letters that follow the first one in a group, so 2 makes groups of
    // three.
    ASSERT_EQ(3, db->AtoZGroupCount);
    struct Case {
        char16_t letter;
        const char16_t* text;
        bool in;
    };
    // A group covers AtoZGroupCount letters from the one given, without regard to case in the
    // text, and ends at z: x takes x, y and z, while y takes y and z and does not wrap round. The
    // letter itself must be lower case, so 'A' matches no "Apple". The dot takes texts that do not
    // begin with a letter from a to z, including digits, the empty text and an accented first
    // letter; '*' is not tied to a letter.
    const Case cases[] = {
        {u'x', u"x-ray", true},      {u'x', u"Yellow", true},    {u'x', u"zebra", true},
        {u'x', u"Wall", false},      {u'y', u"Yes", true},       {u'y', u"Zoo", true},
        {u'y', u"Xylophone", false}, {u'a', u"Cello", true},     {u'a', u"Drums", false},
        {u'.', u"1984", true},       {u'.', u"", true},          {u'.', u"\u00C9lan", true},
        {u'.', u"opera", false},     {u'.', u"Opera", false},    {u'a', u"\u00C9lan", false},
        {u'a', u"", false},          {u'*', u"anything", true},  {0, u"", true},
        {u'{', u"{", false},         {u'A', u"Apple", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.letter)) + " " + XStr(c.text).ToUtf8());
        EXPECT_EQ(c.in, db->MatchesAtoZGroup(c.letter, XStr(c.text)));
    }
}

TEST_F(AtoZGroups, TheGroupSizeComesFromTheSettingKeptWithinTheAlphabet)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    struct Case {
        const char16_t* setting;
        size_t letterGroups;
        const char* first;
    };
    // With 2 there are three letters to a group, and 26 / 3 rounded up gives 9 groups, the last
    // holding Y and Z. With 25 one group holds the whole alphabet, and 1000 is held to the same.
    // Zero and negative values give one letter to a group.
    const Case cases[] = {
        {u"-1", 26, "[A..]"},
        {u"0", 26, "[A..]"},
        {u"2", 9, "[ABC..]"},
        {u"25", 1, "[ABCDEFGHIJKLMNOPQRSTUVWXYZ..]"},
        {u"1000", 1, "[ABCDEFGHIJKLMNOPQRSTUVWXYZ..]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.setting).ToUtf8());
        WriteSettings({{u"TundoGroupAtoZCount", c.setting}});
        const auto db = MakeDb();
        const std::string artists = Walk(*db, "0", {u"Album Artist"});

        const Answer groups = Browse(*db, artists);

        ASSERT_EQ(0, groups.result);
        const std::vector<std::string> names = Names(*db, Kept(*db, artists));
        // Two entries come on top of the letter groups: the group of all values in front and the
        // digits at the end.
        ASSERT_EQ(c.letterGroups + 2, names.size());
        EXPECT_EQ("[All Album Artists]", names.front());
        EXPECT_EQ(c.first, names[1]);
        EXPECT_EQ("[0-9]", names.back());
        // Every group's values can be listed.
        const std::string last = Walk(*db, artists, {std::u16string(XStr(names[names.size() - 2].c_str(), true).View())});
        // The entry before "[0-9]" is the last letter group, the one that can be shorter than the
        // others.
        EXPECT_EQ(0, Browse(*db, last).result);
    }
}

TEST_F(AtoZGroups, ARenameListLineRenamesOneGroup)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    // A line has three parts parted by ":=": the kind, the old name and the new one. The old name
    // is given in lower case here and still matches "[All Album Artists]", so letter case does not
    // count.
    WriteList("TundoUPnPUserRenameList.txt", {u"display:=[all album artists]:=Everyone"});
    const auto db = MakeDb();
    const std::string artists = Walk(*db, "0", {u"Album Artist"});

    ASSERT_EQ(0, Browse(*db, artists).result);

    const std::vector<std::string> names = Names(*db, Kept(*db, artists));
    EXPECT_EQ("Everyone", names[0]);
    // The neighbouring group keeps its name, and without a group size in the settings it holds a
    // single letter.
    EXPECT_EQ("[A..]", names[1]);
}

} // namespace
