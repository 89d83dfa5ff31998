#include "server/browse/BrowseMetadata.h"

#include "BrowseTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using browsetest::Answer;
using browsetest::BrowseTest;

namespace {

class BrowseMetadata : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        WriteDefaultBrowseTree();
    }
};

TEST_F(BrowseMetadata, TheRootIsTheFixedContainer)
{
    const auto db = MakeDb();

    const Answer answer = Metadata(*db, "0");

    EXPECT_EQ(0, answer.result);
    EXPECT_EQ("<container id=\"0\" parentID=\"-1\" childCount=\"3\" restricted=\"0\" searchable=\"0\">"
              "<dc:title>root</dc:title><upnp:searchClass includeDerived=\"1\">object</upnp:searchClass>"
              "<upnp:artist>Unknown</upnp:artist><upnp:genre>Unknown</upnp:genre><upnp:album>Unknown</upnp:album>"
              "<dc:creator>Unknown</dc:creator><upnp:class>object.container</upnp:class></container>",
              answer.didl);
    EXPECT_EQ(1u, answer.returned);
    EXPECT_EQ(1u, answer.total);
    EXPECT_EQ(db->LibraryUpdateId, answer.updateId);
    EXPECT_EQ(1, answer.updateId);
}

TEST_F(BrowseMetadata, IdsThatNameNothingFail)
{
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
    const STReturnedContainer& found = db->GetContainer(db->ResolveShortContainerId(XStr(std::u16string(id.begin(), id.end()).c_str())));
    EXPECT_EQ("1995", found.Name.ToUtf8());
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
    WriteBrowseTree({u"Genre{_no_track_list_}", u"Album{_a_to_z_}"});
    const auto db = MakeDb();

    EXPECT_EQ(-1, Metadata(*db, id).result);
    EXPECT_EQ(-1, Browse(*db, id).result);
}

} // namespace
