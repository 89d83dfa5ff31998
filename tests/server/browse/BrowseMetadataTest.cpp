/*
 * Asks a database for the metadata of single objects and checks the DIDL text, the counts and the
 * result code that come back. The tests put their tree and list files in place first, then make a
 * database and send requests through the helpers of BrowseTest. Ids are either literals or found
 * by walking menu names; the last two tests carry such an id from one database object to the next,
 * with the tree file kept or replaced in between.
 */
#include "server/browse/BrowseMetadata.h"

#include "BrowseTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using browsetest::Answer;
using browsetest::BrowseTest;

namespace {

class BrowseMetadata : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        // A test that wants another tree writes it over this one before it calls MakeDb.
        WriteDefaultBrowseTree();
    }
};

TEST_F(BrowseMetadata, TheRootIsTheFixedContainer)
{
    const auto db = MakeDb();

    const Answer answer = Metadata(*db, "0");

    EXPECT_EQ(0, answer.result);
    // The default tree's twelve menus.
    EXPECT_EQ("<container id=\"0\" parentID=\"-1\" childCount=\"12\" restricted=\"0\" searchable=\"0\">"
              "<dc:title>root</dc:title><upnp:searchClass includeDerived=\"1\">object</upnp:searchClass>"
              "<upnp:artist>Unknown</upnp:artist><upnp:genre>Unknown</upnp:genre><upnp:album>Unknown</upnp:album>"
              "<dc:creator>Unknown</dc:creator><upnp:class>object.container</upnp:class></container>",
              answer.didl);
    EXPECT_EQ(1u, answer.returned);
    EXPECT_EQ(1u, answer.total);
    // Checked against the database's own counter and against the literal 1, so a counter that
    // starts elsewhere fails even when the two agree.
    EXPECT_EQ(db->LibraryUpdateId, answer.updateId);
    EXPECT_EQ(1, answer.updateId);
}

// The childCount attribute of the first element of an answer; -1 when it has
// none.
int64_t ChildCountOf(const std::string& didl)
{
    static constexpr std::string_view kAttribute = "childCount=\"";
    const size_t at = didl.find(kAttribute);
    if (at == std::string::npos)
        return -1;
    // stoll stops at the closing quote, so childCount="12" gives 12. The -1 above can never equal
    // a total, which is unsigned before its cast.
    return std::stoll(didl.substr(at + kAttribute.size()));
}

TEST_F(BrowseMetadata, TheRootCountsTheChildrenItListsForTheControlPoint)
{
    // Written once, ahead of the loop, and in force for every case; only the last case sends the
    // user agent it names.
    WriteList("OverrideSettings.txt", {u"=Quiet Player", u"[NoBrowse]"});
    struct Case {
        const char* name;
        std::vector<std::u16string> tree; // empty: the default tree
        const char* userAgent;
        bool metadataFirst;
        uint32_t children;
    };
    const Case cases[] = {
        {"the default tree", {}, "TestPlayer/1.0", true, 12},
        {"the default tree, browsed before", {}, "TestPlayer/1.0", false, 12},
        {"a tree of two root nodes", {u"Genre{_no_track_list_}", u"Album{_a_to_z_}"}, "TestPlayer/1.0", true, 2},
        {"a control point that may not browse", {}, "Quiet Player", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree file outlives a case, so each one writes its own: without this the fourth case
        // would still see the two menus of the third.
        if (c.tree.empty())
            WriteDefaultBrowseTree();
        else
            WriteBrowseTree(c.tree);
        const auto db = MakeDb();
        const auto context = Context(c.userAgent);

        Answer browsed;
        Answer metadata;
        // The count has to come out the same whether or not the root has been listed before in
        // this database, hence both orders.
        if (c.metadataFirst) {
            metadata = Metadata(*db, "0", context);
            browsed = Browse(*db, "0", 0, 0, context);
        } else {
            browsed = Browse(*db, "0", 0, 0, context);
            metadata = Metadata(*db, "0", context);
        }

        ASSERT_EQ(0, metadata.result);
        ASSERT_EQ(0, browsed.result);
        EXPECT_EQ(c.children, browsed.total);
        EXPECT_EQ(browsed.total, browsed.returned) << "the whole listing is written after the count";
        EXPECT_EQ(static_cast<int64_t>(browsed.total), ChildCountOf(metadata.didl));
        EXPECT_EQ(1u, metadata.returned);
        EXPECT_EQ(1u, metadata.total);
    }
}

TEST_F(BrowseMetadata, IdsThatNameNothingFail)
{
    // Only the last case comes from this remote. It asks for the root, an id that otherwise
    // succeeds, so its -1 can only be due to the block.
    WriteList("BlockedControlPoints.txt", {u"127.0.0.9"});
    const auto db = MakeDb();
    struct Case {
        const char* name;
        std::string id;
        const char* remote;
        int result;
    };
    const Case cases[] = {
        {"the playlist store answers empty", "playliststore", "127.0.0.1", 0},
        {"a letter no item has", "x12", "127.0.0.1", -1},
        {"an unknown short id", "co00000000DEADBEEF", "127.0.0.1", -1},
        {"a short id too short", "co12", "127.0.0.1", -1},
        {"an empty id", "", "127.0.0.1", -1},
        {"a track not in the library", "d999", "127.0.0.1", -1},
        {"a station row that does not exist", "r17-co00000000DEADBEEF", "127.0.0.1", -1},
        {"a blocked control point", "0", "127.0.0.9", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const Answer answer = Metadata(*db, c.id, Context("TestPlayer/1.0", c.remote));

        EXPECT_EQ(c.result, answer.result);
        EXPECT_EQ("", answer.didl);
        EXPECT_EQ(0u, answer.returned);
        EXPECT_EQ(0u, answer.total);
    }
}

TEST_F(BrowseMetadata, AnIdOfAnEarlierRunIsFoundByWalkingItsPath)
{
    // The inner scope destroys the first database before the second is made, so the id alone is
    // carried over and no listing in memory can answer for it.
    std::string id;
    {
        const auto first = MakeDb();
        id = Walk(*first, "0", {u"Additional", u"Year", u"1995"});
        ASSERT_FALSE(id.empty());
    }
    const auto db = MakeDb();

    const Answer answer = Metadata(*db, id);

    EXPECT_EQ(0, answer.result);
    std::lock_guard lock(BrowseMutex);
    // Widening the id character by character is enough because short ids are plain ASCII.
    // GetContainer returns a reference, so the lock stays held while its fields are read.
    const STReturnedContainer& found = db->GetContainer(db->ResolveShortContainerId(XStr(std::u16string(id.begin(), id.end()).c_str())));
    EXPECT_EQ("1995", found.Name.ToUtf8());
    // ContainerLong holds the path of the parents and ends in a backslash; the container's own
    // name, 1995, is not part of it.
    EXPECT_EQ("0\\Additional\\Year\\", found.ContainerLong.ToUtf8());
}

TEST_F(BrowseMetadata, AnIdWhoseMenuLeftTheTreeIsNotFound)
{
    std::string id;
    {
        const auto first = MakeDb();
        id = Walk(*first, "0", {u"Additional", u"Year", u"1995"});
        ASSERT_FALSE(id.empty());
    }
    // Neither root node of this tree leads to Additional, so the path behind the id can no longer
    // be walked.
    WriteBrowseTree({u"Genre{_no_track_list_}", u"Album{_a_to_z_}"});
    const auto db = MakeDb();

    EXPECT_EQ(-1, Metadata(*db, id).result);
    EXPECT_EQ(-1, Browse(*db, id).result);
}

} // namespace
