// Name paths: browse-tree lines such as "Jazz Tree##[TOROOT]Genre&+&Jazz"
// that lead a menu straight to a container deep in the tree.

#include "BrowseTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using browsetest::Answer;
using browsetest::BrowseTest;
using browsetest::ExpectGolden;

namespace {

// Browses menu lines whose part after "##" is a path of container names joined by "&+&", and
// checks which container each one leads to. A test finds the menu's id with Walk, browses it, and
// then reads the container reached through Target, which looks at the newest record of the listing
// cache. The browse therefore has to come before Target, with no other listing in between.
class NamePath : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        // The tree holds paths that work and paths that must fail: "Lead" starts with an empty
        // name, "Gap" has one in the middle, "Missing" names a genre that is not there, and "Loop"
        // points at itself.
        WriteBrowseTree({u"Genre{_no_track_list_}", u"Genre\\root", u"Album{_a_to_z_}", u"Title{_a_to_z_}",
                         u"Folk Tree##[TOROOT]Genre&+&Folk", u"Quiet##[toroot]genre&+&AMBIENT",
                         u"Folky##Genre&+&folk", u"Genres##Genre&+&", u"Lead##&+&Folk", u"Gap##Genre&+&&+&Folk",
                         u"Missing##Genre&+&Jazz", u"Loop##Loop&+&"});
    }

    // The container an object id names.
    static const STReturnedContainer& Container(clsDBInterface& db, const std::string& id)
    {
        std::lock_guard lock(BrowseMutex);
        return db.GetContainer(db.ResolveShortContainerId(XStr(std::u16string(id.begin(), id.end()).c_str())));
    }

    // The container registered for the last name path browsed: the newest
    // listing kept.
    static const STReturnedContainer& Target(clsDBInterface& db)
    {
        const auto& records = db.DidlCache.CurrentList->Records;
        return db.GetContainer(records.back()->ContainerIndex);
    }
};

TEST_F(NamePath, ToRootListsTheWholeTreeInsideTheTarget)
{
    const auto db = MakeDb();
    const std::string folkTree = Walk(*db, "0", {u"Folk Tree"});
    const std::string quiet = Walk(*db, "0", {u"Quiet"});

    // Listing does the browsing that registers the target, so it must run before Target is asked.
    ExpectGolden("toroot", Listing(*db, folkTree));
    const STReturnedContainer& folk = Target(*db);

    EXPECT_EQ(-1, folk.ParentIndex);
    // The long path is that of the tree's root, which is why the whole tree is listed inside the
    // target; the genre condition in Sql keeps the tracks to Folk.
    EXPECT_EQ("0\\", folk.ContainerLong.ToUtf8());
    EXPECT_EQ("(t_genre=1))", folk.Sql.ToUtf8());
    EXPECT_EQ("Folk", folk.Name.ToUtf8());
    EXPECT_EQ("+*+nodisplay=0\\[TOROOT]Genre&+&Folk", folk.OptionText.ToUtf8());
    // "[toroot]" in any case; names in any case.
    const Answer ambient = Browse(*db, quiet);
    EXPECT_EQ(0, ambient.result);
    EXPECT_EQ("(t_genre=2))", Target(*db).Sql.ToUtf8());
    EXPECT_EQ(-1, Target(*db).ParentIndex);
}

TEST_F(NamePath, WithoutToRootTheTargetKeepsItsPathAndTheMenusParent)
{
    const auto db = MakeDb();
    const std::string folky = Walk(*db, "0", {u"Folky"});
    const std::string genres = Walk(*db, "0", {u"Genres"});

    ASSERT_EQ(0, Browse(*db, folky).result);
    const STReturnedContainer& folk = Target(*db);
    // The parent is the container the menu line stands in, not Genre, although the long path below
    // still runs through Genre.
    EXPECT_EQ(db->RootContainer, folk.ParentIndex);
    EXPECT_EQ("0\\Genre\\", folk.ContainerLong.ToUtf8());
    EXPECT_EQ("(t_genre=1))", folk.Sql.ToUtf8());
    EXPECT_EQ("", folk.OptionText.ToUtf8());

    // A trailing "&+&" adds no name: the menu itself.
    const Answer menu = Browse(*db, genres);
    EXPECT_EQ(0, menu.result);
    // Seven is the number of genres in the fixture library, the same number that bounds the
    // registrations in the failing paths.
    EXPECT_EQ(7u, menu.total);
    // No trailing backslash here: this is Genre itself, whereas Folk above, a container below it,
    // has "0\Genre\".
    EXPECT_EQ("0\\Genre", Target(*db).ContainerLong.ToUtf8());
}

TEST_F(NamePath, APathThatNamesNoContainerFails)
{
    const auto db = MakeDb();
    for (const char16_t* menu : {u"Lead", u"Gap", u"Missing"}) {
        SCOPED_TRACE(XStr(menu).ToUtf8());
        const std::string id = Walk(*db, "0", {menu});
        // Counted after Walk, since walking to the menu can register containers of its own.
        const int64_t registered = db->GetRegisteredContainerCount();

        const Answer answer = Browse(*db, id);

        EXPECT_EQ(-1, answer.result);
        EXPECT_EQ("", answer.didl);
        EXPECT_EQ(0u, answer.total);
        // The genres listed on the way stay registered; nothing else is.
        EXPECT_LE(db->GetRegisteredContainerCount() - registered, 7);
    }
}

TEST_F(NamePath, BrowsingANamePathAgainFindsTheSameContainer)
{
    const auto db = MakeDb();
    const std::string folkTree = Walk(*db, "0", {u"Folk Tree"});
    ASSERT_EQ(0, Browse(*db, folkTree).result);
    const int64_t registered = db->GetRegisteredContainerCount();
    // Kept as an index, not a reference, so it can be compared after the next browse.
    const int32_t target = db->DidlCache.CurrentList->Records.back()->ContainerIndex;

    // Asks for another window, so the target must be found again for a request that differs from
    // the first.
    ASSERT_EQ(0, Browse(*db, folkTree, 1, 2).result);

    EXPECT_EQ(registered, db->GetRegisteredContainerCount());
    EXPECT_EQ(target, db->DidlCache.CurrentList->Records.back()->ContainerIndex);
}

TEST_F(NamePath, ANamePathLeadingToItselfFailsInsteadOfRecursingForEver)
{
    const auto db = MakeDb();
    // The trailing "&+&" adds no name, so the path of "Loop" is just "Loop", and resolving it
    // arrives back at the same menu line.
    const std::string loop = Walk(*db, "0", {u"Loop"});

    EXPECT_EQ(-1, Browse(*db, loop).result);
    // Browsing the root afterwards shows that the failed request left nothing behind, such as a
    // held lock, that would block the next one.
    EXPECT_EQ(0, Browse(*db, "0").result) << "the next request is answered";
}

} // namespace
