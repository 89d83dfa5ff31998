/*
 * Checks how the text lines of the browse tree and the rename list become browse nodes and shown
 * names, and how the edit list takes tree lines apart and writes them back. The tests on a library
 * object write their list files into the fixture's home first and call MakeDb afterwards, so that
 * the new object starts from those files. Nodes and Shown then turn its state into strings that
 * can be compared. The edit list tests need no library object and run from LoadLines to ToLines in
 * memory.
 */
#include "server/browse/BrowseTreeFile.h"

#include "BrowseTestSupport.h"
#include "server/browse/DefaultBrowseTree.h"

#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using browsetest::BrowseTest;
using testsupport::ItemsUtf8;
using testsupport::ListOf;

namespace {

// A node as "path noTrackList/noList/aToZ".
std::vector<std::string> Nodes(const clsDBInterface& db, size_t from)
{
    // Starting at from lets a test leave out the fixed nodes and compare just those its own lines
    // added.
    std::vector<std::string> nodes;
    for (size_t i = from; i < db.BrowseTreeNodes.Nodes.size(); ++i) {
        const BrowseTreeNode& node = *db.BrowseTreeNodes.Nodes[i];
        nodes.push_back(node.Path.ToUtf8() + " " + std::to_string(node.NoTrackList) + "/" +
                        std::to_string(node.NoList) + "/" + std::to_string(node.AToZ));
    }
    return nodes;
}

// Find replaces the key in text with the shown name, so text is read only after a hit. The
// "(none)" answer keeps a missing key apart from a name that is shown as empty.
std::string Shown(const clsDBInterface& db, const char16_t* key)
{
    XStr text(key);
    return db.DisplayNames.Find(text) ? text.ToUtf8() : "(none)";
}

// The fixed nodes take indexes 0 to 9, so the first node of a browse tree file has index 10.
constexpr size_t kFixedNodes = 10;

class BrowseTreeFile : public BrowseTest {};

TEST_F(BrowseTreeFile, WithoutAFileOnlyTheTenFixedNodesAreThere)
{
    // The case without a file has to run first, because WriteBrowseTree leaves a file behind in
    // the home that both cases share.
    for (bool emptyFile : {false, true}) {
        SCOPED_TRACE(emptyFile ? "empty file" : "no file");
        if (emptyFile)
            WriteBrowseTree({});

        const auto db = MakeDb();

        EXPECT_EQ((std::vector<std::string>{
                      "0 1/1/0",
                      "0\\ 1/1/0",
                      "0\\UNIQUE-SEARCH\\Artist / Album 1/0/0",
                      "0\\UNIQUE-SEARCH\\Artist / Album\\ 1/0/0",
                      "0\\UNIQUE-SEARCH\\Artist / Album\\Album 0/0/0",
                      "0\\UNIQUE-SEARCH\\Genre 1/0/0",
                      "0\\UNIQUE-SEARCH\\Genre\\ 1/0/0",
                      "0\\UNIQUE-SEARCH\\Genre\\Artist / Album 1/0/0",
                      "0\\UNIQUE-SEARCH\\Genre\\Artist / Album\\ 1/0/0",
                      "0\\UNIQUE-SEARCH\\Genre\\Artist / Album\\Album 0/0/0",
                  }),
                  Nodes(*db, 0));
    }
}

// A line with the no-track-list modifier adds a second node, its twin, whose path ends in a
// backslash. The twin takes over the no-track-list flag but not A to Z: "Album Artist" with both
// modifiers gives 1/0/1 and its twin 1/0/0. A path that already ends in a backslash gets no
// further twin.
TEST_F(BrowseTreeFile, EachLineGivesItsNodeAndTwin)
{
    struct Case {
        const char16_t* line;
        std::vector<std::string> nodes;
    };
    // Some paths override their modifiers: New Albums and Recent Albums drop the no-track-list
    // flag, and [Details] gets both list flags without asking. A "##" with nothing on one side
    // stays part of the path. Playlists without a modifier is stored with two trailing blanks,
    // which with the separator make the three seen here. A [not set] line below Album Artist adds
    // no node.
    const Case cases[] = {
        {u"Genre{_no_track_list_}", {"0\\Genre 1/0/0", "0\\Genre\\ 1/0/0"}},
        {u"Album{_a_to_z_}", {"0\\Album 0/0/1"}},
        {u"Album Artist{_a_to_z_}{_no_track_list_}", {"0\\Album Artist 1/0/1", "0\\Album Artist\\ 1/0/0"}},
        {u"X{_a_to_z_}{_no_track_list_}{_a_to_z_}", {"0\\X 1/0/1", "0\\X\\ 1/0/0"}},
        {u"{_no_list_}Composer", {"0\\Composer 0/1/0"}},
        {u"Additional\\New Albums{_no_track_list_}", {"0\\Additional\\New Albums 0/0/0"}},
        {u"Top Artists\\Recent Albums{_no_track_list_}", {"0\\Top Artists\\Recent Albums 0/0/0"}},
        {u"Additional\\[Details]", {"0\\Additional\\[Details] 1/1/0", "0\\Additional\\[Details]\\ 1/0/0"}},
        {u"Latest##Additional\\Recent Tracks{_a_to_z_}", {"0\\Additional\\Recent Tracks 0/0/1"}},
        {u"##Album", {"0\\##Album 0/0/0"}},
        {u"Album##", {"0\\Album## 0/0/0"}},
        {u"Additional\\PLAYLISTS ", {"0\\Additional\\Playlists   0/0/0"}},
        {u"playlists", {"0\\Playlists   0/0/0"}},
        {u"Playlists{_no_list_}", {"0\\Playlists 0/1/0"}},
        {u"Album Artist\\[not set]", {}},
        {u"Artist[A to Z]", {"0\\Artist [A to Z] 0/0/0"}},
        {u"Genre\\", {"0\\Genre\\ 0/0/0"}},
        {u"Folder\\{_no_track_list_}", {"0\\Folder\\ 1/0/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.line).ToUtf8());
        WriteBrowseTree({c.line});

        // Each case needs a new library object, since the tree file has just been replaced by one
        // holding a single line.
        const auto db = MakeDb();

        EXPECT_EQ(c.nodes, Nodes(*db, kFixedNodes));
    }
}

// The key is everything after "##" without the modifiers, looked up regardless of case. The last
// part alone is no key, which is why "Recent Tracks" can have a name of its own beside
// "Additional\Recent Tracks".
TEST_F(BrowseTreeFile, AShownNameRenamesTheWholePathText)
{
    WriteBrowseTree({u"Latest##Additional\\Recent Tracks{_a_to_z_}", u"Jazz Tree##[TOROOT]Genre&+&Jazz",
                     u"Newest##Recent Tracks"});

    const auto db = MakeDb();

    EXPECT_EQ("Latest", Shown(*db, u"additional\\recent tracks"));
    EXPECT_EQ("Jazz Tree", Shown(*db, u"[toroot]genre&+&jazz"));
    EXPECT_EQ("Newest", Shown(*db, u"recent tracks"));
    EXPECT_EQ("(none)", Shown(*db, u"latest"));
}

// Paths and modifiers are compared with case here, unlike shown names. The first Genre line takes
// indexes 10 and 11 with its twin, so the second one lands at 12 behind an equal path, and its A
// to Z flag can't be reached by path.
TEST_F(BrowseTreeFile, LookupsFindTheFirstNodeOfAnExactPath)
{
    WriteBrowseTree({u"Genre{_no_track_list_}", u"Genre{_a_to_z_}", u"Title{_a_to_z_}", u"Extras{_no_list_}"});
    const auto db = MakeDb();
    struct Case {
        const char16_t* path;
        const char16_t* modifier;
        bool has;
    };
    const Case cases[] = {
        {u"0\\Genre", kNoTrackListModifier, true},
        // The second "Genre" line is never found.
        {u"0\\Genre", kAtoZModifier, false},
        {u"0\\Genre\\", kNoTrackListModifier, true},
        {u"0\\genre", kNoTrackListModifier, false},
        {u"0\\Title", kAtoZModifier, true},
        {u"0\\Title", kNoListModifier, false},
        {u"0\\Extras", kNoListModifier, true},
        {u"0\\Title", u"{_A_TO_Z_}", false},
        {u"0\\Nothing", kAtoZModifier, false},
        {u"0", kNoListModifier, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.path).ToUtf8() + " " + XStr(c.modifier).ToUtf8());
        EXPECT_EQ(c.has, db->BrowseTreeNodeHasFlag(XStr(c.path), c.modifier));
    }
    EXPECT_EQ(10, db->FindBrowseTreeNode(u"0\\Genre"));
    // A successful lookup leaves the node it found in Current, so this is checked before the null
    // lookup that follows.
    EXPECT_EQ(db->BrowseTreeNodes.Nodes[10].get(), db->BrowseTreeNodes.Current);
    EXPECT_EQ(-1, db->FindBrowseTreeNode(nullptr));
}

// Only the run of A-to-Z and no-track-list modifiers at the very end of a line is taken off.
// Repeats collapse into one flag, and ToLines writes A to Z before no track list. The no-list
// modifier is left in the text, as is a modifier with text after it.
TEST(BrowseTreeEditList, LinesLoseTheirTrailingModifiersAndGetThemBack)
{
    struct Case {
        const char16_t* line;
        const char* text;
        int aToZ;
        int noTrackList;
        const char* written;
    };
    const Case cases[] = {
        {u"X{_a_to_z_}{_no_track_list_}{_a_to_z_}", "X", 1, 1, "X{_a_to_z_}{_no_track_list_}"},
        {u"Genre{_no_track_list_}", "Genre", 0, 1, "Genre{_no_track_list_}"},
        {u"A{_no_list_}{_a_to_z_}", "A{_no_list_}", 1, 0, "A{_no_list_}{_a_to_z_}"},
        {u"A{_a_to_z_}B", "A{_a_to_z_}B", 0, 0, "A{_a_to_z_}B"},
        {u"Jazz##[TOROOT]Genre&+&Jazz", "Jazz##[TOROOT]Genre&+&Jazz", 0, 0, "Jazz##[TOROOT]Genre&+&Jazz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BrowseTreeEditList list;
        list.LoadLines(ListOf({c.line}));
        XStrList lines;

        list.ToLines(lines);

        // This check ends the test on failure, because the lines below index the first element.
        ASSERT_EQ(1u, list.Lines.size());
        EXPECT_EQ(c.text, list.Lines[0]->Text.ToUtf8());
        EXPECT_EQ(c.aToZ, list.Lines[0]->AToZ);
        EXPECT_EQ(c.noTrackList, list.Lines[0]->NoTrackList);
        EXPECT_EQ(std::vector<std::string>{c.written}, ItemsUtf8(lines));
    }
}

// A leading plus stands for the part at the same position in the line above, after that line's own
// pluses are filled in. In the chain, the third line takes "Additional" and "Top Albums" from the
// already completed second line. A plus with no part above it stays as written, and the flags of
// the line above are not inherited.
TEST(BrowseTreeEditList, APlusTakesThePartAboveItAndChainsDown)
{
    struct Case {
        const char* name;
        XStrList lines;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"chain",
         ListOf({u"Additional\\Top Artists", u"+\\Top Albums", u"+\\+\\Album"}),
         {"Additional\\Top Artists", "Additional\\Top Albums", "Additional\\Top Albums\\Album"}},
        {"a plus past the line above stays",
         ListOf({u"Genre", u"+\\+\\Album"}),
         {"Genre", "Genre\\+\\Album"}},
        {"a plus on the first line stays", ListOf({u"+\\Album"}), {"+\\Album"}},
        {"flags are kept", ListOf({u"Genre{_no_track_list_}", u"+\\root"}), {"Genre{_no_track_list_}", "Genre\\root"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrowseTreeEditList list;
        list.LoadLines(c.lines);
        XStrList lines;

        list.ToLines(lines);

        EXPECT_EQ(c.written, ItemsUtf8(lines));
    }
}

// The expected lines come from GetDefaultBrowseTree itself, so editing the default tree needs no
// change here, provided that its lines survive the round trip.
TEST(BrowseTreeEditList, TheDefaultTreeComesBackUnchanged)
{
    XStrList lines;
    GetDefaultBrowseTree(lines);
    BrowseTreeEditList list;
    list.LoadLines(lines);
    XStrList written;

    list.ToLines(written);

    EXPECT_EQ(ItemsUtf8(lines), ItemsUtf8(written));
    list.Clear();
    EXPECT_TRUE(list.Lines.empty());
    EXPECT_EQ(nullptr, list.Current);
}

class RenameList : public BrowseTest {};

// Keywords and keys match regardless of case. An empty name is a valid rename, while a display
// line with a part too many is ignored, so "a" has no name. For a path named in both files, the
// rename list wins over the browse tree's "##" name. The folder preformat line leaves
// FileNameTemplate at "abc".
TEST_F(RenameList, DisplayLinesRenameAndTheFirstLineOfAKeyWins)
{
    WriteList("TundoUPnPUserRenameList.txt",
              {u"# a comment", u"display:=Artist / Album:=Artists", u"Display:=Stream As:=", u"display:=a:=b:=c",
               u"#display:=x:=y", u"display:=Album:=One", u"display:=ALBUM:=Two", u"genre:=Rock:=Rock & Roll",
               u"display:=Additional\\Recent Tracks:=From the rename list", u"preformat:=FileName:=abc",
               u"preformat:=folder:=def"});
    WriteBrowseTree({u"Latest##Additional\\Recent Tracks"});

    const auto db = MakeDb();

    EXPECT_EQ("Artists", Shown(*db, u"artist / album"));
    EXPECT_EQ("", Shown(*db, u"stream as"));
    EXPECT_EQ("(none)", Shown(*db, u"a"));
    EXPECT_EQ("(none)", Shown(*db, u"x"));
    EXPECT_EQ("One", Shown(*db, u"album"));
    EXPECT_EQ("(none)", Shown(*db, u"rock"));
    EXPECT_EQ("From the rename list", Shown(*db, u"additional\\recent tracks"));
    EXPECT_EQ("abc", db->FileNameTemplate.ToUtf8());
}

TEST_F(RenameList, ContainersAreRegisteredUnderTheirShownName)
{
    WriteList("TundoUPnPUserRenameList.txt", {u"display:=Artist / Album:=Artists"});
    const auto db = MakeDb();
    // Containers are registered under BrowseMutex, which is taken once the library object has been
    // made.
    std::lock_guard lock(BrowseMutex);

    // The differing case shows that the name is looked up as a key without regard to case; a name
    // with no rename is registered as given.
    const uint32_t renamed = db->AddContainerWithDisplayName({
        .parent = db->RootContainer, .name = u"ARTIST / Album", .path = u"0\\A"});
    const uint32_t kept = db->AddContainerWithDisplayName({
        .parent = db->RootContainer, .name = u"Artist", .path = u"0\\B"});

    EXPECT_EQ("Artists", db->GetContainer(static_cast<int32_t>(renamed)).Name.ToUtf8());
    EXPECT_EQ("Artist", db->GetContainer(static_cast<int32_t>(kept)).Name.ToUtf8());
}

} // namespace
