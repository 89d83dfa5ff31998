// The playlist containers: the playlist files of the folders of
// "PlaylistFoldersWatch.txt" under the "Playlists  " menu and the ".m3u8"
// files of the instance's playlist store, each read again whenever it is
// browsed.

#include "BrowseTestSupport.h"

#include "server/browse/PlaylistContainers.h"
#include "server/common/DataFolder.h"

#include "tests/server/library/LibraryFixture.h"
#include "tests/support/FileAccessOverride.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using browsetest::BrowseTest;
using browsetest::ItemTitles;

namespace {

// The two spaces at the end are part of the menu's name. The browse tree and the walk must both
// use them, or the menu is not found.
constexpr const char16_t* kPlaylists = u"Playlists  ";

// Gives each test a library without tracks, so that the listed items can come from nothing but the
// playlist files. The tests write their files and the folder list before MakeDb.
class PlaylistContainers : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteEmptyLibrary(Instance());
        // The second menu keeps the root from being collapsed. With the playlists menu alone, the
        // root would list the playlists itself and PlaylistMenu could not walk to it.
        WriteBrowseTree({kPlaylists, u"PC Sound Capture [WASAPI]"});
    }

    // Takes the folder as a parameter because the test of the second instance needs a library
    // there as well.
    static void WriteEmptyLibrary(const fs::path& folder)
    {
        fs::create_directories(folder);
        libraryfixture::LibraryFixture library(folder);
        library.FinishScan();
    }

    static std::u16string Utf16(const fs::path& path) { return Text(PathText(path)); }

    // The containers of a listing as "name | filter | container path", the
    // filter with the test's root written "~".
    std::vector<std::string> Containers(clsDBInterface& db, const BrowseResult& listing) const
    {
        std::vector<std::string> lines;
        const std::string root = Root().string();
        // The order of the listing is kept, since some tests compare it.
        for (int32_t index : listing.Containers) {
            const STReturnedContainer& child = db.GetContainer(index);
            std::string filter = child.Sql.ToUtf8();
            // For a playlist container the Sql field holds the path of the file. Cutting off the
            // test's root makes the expected text independent of where the test runs.
            if (filter.starts_with(root))
                filter = "~" + filter.substr(root.size());
            lines.push_back(child.Name.ToUtf8() + " | " + filter + " | " + child.ContainerLong.ToUtf8() + " | " +
                            std::to_string(child.Kind));
        }
        return lines;
    }

    std::string PlaylistMenu(clsDBInterface& db) { return Walk(db, "0", {kPlaylists}); }
};

TEST_F(PlaylistContainers, TheFoldersListTheirPlaylistFilesOnceInNaturalOrder)
{
    const fs::path a = Root() / "lists" / "A";
    const fs::path b = Root() / "lists" / "B";
    fs::create_directories(a / "sub");
    fs::create_directories(b);
    // Four of these must be listed. The dot file, the file in the subfolder, the text file and the
    // one without an extension must not be, so subfolders are not searched.
    for (const char* name : {"Party.m3u", "a.b.m3u", ".hidden.m3u", "sub/inner.m3u", "notes.txt", "Radio.pls",
                             "Upper.M3U8", "noext"})
        WriteBytes(a / name, "http://h.example/x.mp3\n");
    // A folder and a link to a folder, both with a playlist's extension: the name alone does not
    // make a playlist.
    fs::create_directory(a / "Folder.m3u");
    fs::create_directory_symlink(b, a / "Link.m3u");
    // The same file name as in the first folder. Both must appear, because they are different
    // files.
    WriteBytes(b / "Party.m3u", "http://h.example/y.mp3\n");
    // A listed twice, and a folder that is not there.
    WriteList("PlaylistFoldersWatch.txt", {Utf16(a), Utf16(b), Utf16(a), Utf16(Root() / "lists" / "Gone")});
    const auto db = MakeDb();

    const std::string menu = PlaylistMenu(*db);
    const std::unique_ptr<BrowseResult> listing = ListChildren(*db, menu);

    // Folders follow the order of the list file, and names are sorted within each folder without
    // regard to case, so "a.b" comes before "Party". Only the last extension is removed. The two
    // "Party" containers share one container path and differ in their filter alone.
    EXPECT_EQ((std::vector<std::string>{
                  "a.b | ~/lists/A/a.b.m3u | 0\\Playlists  \\a.b\\ | 3",
                  "Party | ~/lists/A/Party.m3u | 0\\Playlists  \\Party\\ | 3",
                  "Radio | ~/lists/A/Radio.pls | 0\\Playlists  \\Radio\\ | 3",
                  "Upper | ~/lists/A/Upper.M3U8 | 0\\Playlists  \\Upper\\ | 3",
                  "Party | ~/lists/B/Party.m3u | 0\\Playlists  \\Party\\ | 3",
              }),
              Containers(*db, *listing));
    EXPECT_TRUE(listing->Entries.empty());
}

TEST_F(PlaylistContainers, APlaylistIsReadAgainAtEveryBrowse)
{
    const fs::path folder = Root() / "lists";
    fs::create_directories(folder);
    WriteBytes(folder / "Party.m3u", "#EXTINF:-1,First\nhttp://h.example/1.mp3\n");
    WriteBytes(folder / "Radio.pls", "[playlist]\nNumberOfEntries=2\nFile1=http://h.example/a\nTitle1=Station A\n"
                                     "File2=http://h.example/b\nTitle2=Station B\n");
    WriteList("PlaylistFoldersWatch.txt", {Utf16(folder)});
    const auto db = MakeDb();
    // Both ids are taken before the files change. The browses below use them again, so new content
    // must come from reading the file and not from a new walk.
    const std::string party = Walk(*db, PlaylistMenu(*db), {u"Party"});
    const std::string radio = Walk(*db, PlaylistMenu(*db), {u"Radio"});
    ASSERT_EQ((std::vector<std::string>{"First"}), ItemTitles(Browse(*db, party).didl));

    WriteBytes(folder / "Party.m3u", "#EXTINF:-1,Second\nhttp://h.example/2.mp3\n#EXTINF:-1,Third\n"
                                     "http://h.example/3.mp3\n");
    const browsetest::Answer again = Browse(*db, party);

    EXPECT_EQ((std::vector<std::string>{"Second", "Third"}), ItemTitles(again.didl));
    EXPECT_EQ(2u, again.total);
    EXPECT_EQ((std::vector<std::string>{"Station A", "Station B"}), ItemTitles(Browse(*db, radio).didl));
    fs::remove(folder / "Party.m3u");
    // A playlist that has gone is no error for the player: its container id stays valid and the
    // answer succeeds with no items.
    const browsetest::Answer gone = Browse(*db, party);
    EXPECT_EQ(0, gone.result);
    EXPECT_EQ(0u, gone.total);
}

TEST_F(PlaylistContainers, WhatCannotBeReadGivesNoPlaylistOrNoItems)
{
    const fs::path open = Root() / "lists" / "Open";
    const fs::path locked = Root() / "lists" / "Locked";
    fs::create_directories(open);
    fs::create_directories(locked);
    WriteBytes(open / "Fine.m3u", "#EXTINF:-1,Fine\nhttp://h.example/1.mp3\n");
    WriteBytes(open / "Sealed.m3u", "#EXTINF:-1,Sealed\nhttp://h.example/2.mp3\n");
    WriteBytes(locked / "Inside.m3u", "http://h.example/3.mp3\n");
    WriteList("PlaylistFoldersWatch.txt", {Utf16(open), Utf16(locked)});
    const auto db = MakeDb();
    const std::string menu = PlaylistMenu(*db);
    // The id must be fetched while everything is still readable, so that the later browse tests
    // reading the file and not finding the container.
    const std::string sealed = Walk(*db, menu, {u"Sealed"});
    fs::permissions(open / "Sealed.m3u", fs::perms::none);
    fs::permissions(locked, fs::perms::none);
    // The results are declared outside the block so that they can be compared after the
    // permissions are restored. A failing check then leaves no locked folder behind.
    std::vector<std::string> containers;
    browsetest::Answer sealedAnswer;
    browsetest::Answer fineAnswer;

    {
        // Root may read files whatever their mode, which would make the locked folder and file
        // readable after all. This takes the ability away for the block.
        testsupport::WithoutFileAccessOverride scope;
        if (!scope.Applies()) {
            // GTEST_SKIP returns from the test, so the restore further down would not be reached.
            // The folder is opened here first, as its contents cannot be removed while it is
            // locked.
            fs::permissions(locked, fs::perms::owner_all);
            GTEST_SKIP() << "root's file access override could not be taken away";
        }
        containers = Containers(*db, *ListChildren(*db, menu));
        sealedAnswer = Browse(*db, sealed);
        fineAnswer = Browse(*db, Walk(*db, menu, {u"Fine"}));
    }
    fs::permissions(locked, fs::perms::owner_all);

    // The folder that cannot be listed gives nothing; the file that cannot
    // be read is still a playlist, with no items.
    EXPECT_EQ((std::vector<std::string>{"Fine | ~/lists/Open/Fine.m3u | 0\\Playlists  \\Fine\\ | 3",
                                        "Sealed | ~/lists/Open/Sealed.m3u | 0\\Playlists  \\Sealed\\ | 3"}),
              containers);
    EXPECT_EQ(0, sealedAnswer.result);
    EXPECT_EQ(0u, sealedAnswer.total);
    EXPECT_EQ((std::vector<std::string>{"Fine"}), ItemTitles(fineAnswer.didl));
}

TEST_F(PlaylistContainers, TheStoreListsItsM3u8FilesInAnyLetterCase)
{
    const fs::path store = Instance() / "PlaylistStore";
    // A folder named like a playlist, which the listing must leave out.
    fs::create_directories(store / "Folder.m3u8");
    WriteBytes(store / "Saved.m3u8", "#EXTINF:-1,Saved One\nhttp://h.example/1.mp3\n");
    WriteBytes(store / "Other.M3U8", "http://h.example/2.mp3\n");
    // Unlike in the watched folders, a dot file counts as a playlist in the store. The ".pls" and
    // ".m3u" files below do not.
    WriteBytes(store / ".dot.m3u8", "http://h.example/3.mp3\n");
    WriteBytes(store / "Old.pls", "[playlist]\nNumberOfEntries=1\nFile1=http://h.example/4.mp3\n");
    WriteBytes(store / "Old.m3u", "http://h.example/5.mp3\n");
    const auto db = MakeDb();
    // The store is browsed by its fixed name first; the container index read on the next line is
    // used only after that.
    ASSERT_EQ(0, Browse(*db, "playliststore").result);
    const std::string storeId = IdOf(*db, db->PlaylistStoreContainer);

    std::vector<std::string> containers = Containers(*db, Kept(*db, storeId));

    // The folder's own order: compared sorted.
    std::sort(containers.begin(), containers.end());
    // The store's path relative to the test's root, to match the "~" that Containers writes.
    const std::string base = (Instance() / "PlaylistStore").string().substr(Root().string().size());
    EXPECT_EQ((std::vector<std::string>{
                  ".dot | ~" + base + "/.dot.m3u8 | playliststore\\.dot\\ | 3",
                  "Other | ~" + base + "/Other.M3U8 | playliststore\\Other\\ | 3",
                  "Saved | ~" + base + "/Saved.m3u8 | playliststore\\Saved\\ | 3",
              }),
              containers);
    EXPECT_EQ((std::vector<std::string>{"Saved One"}), ItemTitles(Browse(*db, Walk(*db, storeId, {u"Saved"})).didl));
}

TEST_F(PlaylistContainers, InstanceTwoHasItsOwnStore)
{
    fs::create_directories(Instance() / "PlaylistStore");
    // A playlist in the first instance's store, which must not show up once the second instance is
    // selected.
    WriteBytes(Instance() / "PlaylistStore" / "Zero.m3u8", "http://h.example/0.mp3\n");
    WriteEmptyLibrary(InstanceDir(2));
    fs::create_directories(InstanceDir(2) / "PlaylistStore");
    WriteBytes(InstanceDir(2) / "PlaylistStore" / "Two.m3u8", "http://h.example/2.mp3\n");
    // Selected before MakeDb, so that the database is built for instance 2 with the library and
    // store written above.
    CurrentCollection = 2;
    const auto db = MakeDb();

    ASSERT_EQ(0, Browse(*db, "playliststore").result);
    const BrowseResult& listing = Kept(*db, IdOf(*db, db->PlaylistStoreContainer));

    EXPECT_EQ((std::vector<std::string>{"Two"}), Names(*db, listing));
}

TEST(PlaylistExtension, M3uM3u8AndPlsInAnyCase)
{
    struct Case {
        const char16_t* extension;
        bool playlist;
    };
    // The extension is compared as a whole and with its dot: "m3u" without the dot, the shortened
    // ".m3" and ".m3u8 " with a space at the end are all refused.
    const Case cases[] = {
        {u".m3u", true}, {u".M3U8", true}, {u".Pls", true},   {u".m3u8 ", false},
        {u"m3u", false}, {u".txt", false}, {u".", false},     {u".m3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.extension).ToUtf8());

        EXPECT_EQ(c.playlist, IsPlaylistExtension(XStr(c.extension)));
    }
}

} // namespace
