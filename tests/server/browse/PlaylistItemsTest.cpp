// Items that are no library track: playlist entries (library tracks first,
// then FixedURLs rows for addresses and audio files, nothing for anything
// else), their rows in the cache database, the capture inputs of a decoder
// plug-in, and what a browse answers when rows are gone or cannot be
// written.

#include "BrowseTestSupport.h"
#include "ScannerWrites.h"

#include "foundation/formats/XSqlite.h"
#include "server/browse/PlaylistItems.h"
#include "server/library/PlayTracking.h"

#include "tests/support/CodecPluginFolder.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using browsetest::BrowseTest;
using browsetest::ChildText;
using browsetest::ItemElements;
using browsetest::ItemTitles;

namespace {

// The two blanks at the end belong to the menu title. Walk is given this same text to find the
// menu, so they must stay.
constexpr const char16_t* kPlaylists = u"Playlists  ";
constexpr const char16_t* kCapture = u"PC Sound Capture [WASAPI]";

// The members stand in the order of the columns that Rows() selects, because it fills them by
// position. The length is in milliseconds.
struct FixedRow {
    int64_t id;
    std::string url;
    std::string shown;
    int64_t length;
};

// Builds a library that knows one folder of a copied tree, a watched playlist folder beside it,
// and a browse tree with two menus. Tests write their playlists first and then create the library
// object and browse.
class PlaylistItems : public BrowseTest {
protected:
    void SetUp() override
    {
        // The base class goes first, since the lines below already use Root() and write lists.
        BrowseTest::SetUp();
        tree_ = Root() / "tree";
        browsetest::CopyFolderTree(tree_);
        // Only "Alpha" is in the library; "Outside" lies outside its roots.
        WriteList("MediaFoldersWatch.txt", {Text(PathText(tree_ / "Alpha"))});
        // The scan has to follow the watch list, which limits it to "Alpha". A fatal failure here
        // makes the test framework skip the test body.
        ASSERT_TRUE(browsetest::ScanAsTheScannerDoes(BROWSE_TEST_SCANNER));
        lists_ = Root() / "lists";
        fs::create_directory(lists_);
        WriteList("PlaylistFoldersWatch.txt", {Text(PathText(lists_))});
        WriteBrowseTree({kPlaylists, kCapture});
    }

    // A library object reading files with the real FLAC decoder plug-in (or
    // the plug-ins of programFolder).
    std::unique_ptr<clsDBInterface> MakeItemDb(std::string programFolder = "")
    {
        // An empty argument means the default folder with the real decoder. A caller that passes a
        // folder decides alone which plug-ins there are, even none.
        if (programFolder.empty()) {
            // The slash at the end is needed, as "decoder" is appended directly below.
            programFolder = (Root() / "program").string() + "/";
            testsupport::InstallPlugin(testsupport::BuiltPluginFolder() + "/decoder/ffmpeg.so",
                                       programFolder + "decoder", "ffmpeg.so");
        }
        // The folder is captured by value, so the callback does not depend on the lifetime of this
        // parameter.
        return MakeDb([programFolder](LibraryServices& services) {
            // These two extensions decide which paths pass as audio files. That is why the tests
            // see "/nowhere/missing.flac" accepted and "notes.txt" refused.
            services.listDecoderExtensions = [](XStrList& extensions) {
                extensions.Add(u".flac");
                extensions.Add(u".mp3");
            };
            services.programFolder = XStr(programFolder.c_str(), true);
        });
    }

    // The object id of the container of the playlist "name" under the
    // "Playlists  " menu.
    std::string PlaylistId(clsDBInterface& db, const std::u16string& name)
    {
        // The name is the file name without its extension: "mix.m3u" is found as "mix".
        return Walk(db, "0", {kPlaylists, name});
    }

    // Reads the table directly, so a test can compare what was stored with what a browse shows. If
    // the database can't be opened or the query fails, the result is an empty list and no error.
    static std::vector<FixedRow> Rows(clsDBInterface& db)
    {
        // The database handle is used under this mutex, which the function takes itself, so a test
        // calls it without holding the lock.
        std::lock_guard lock(BrowseMutex);
        std::vector<FixedRow> rows;
        XSqlStatement select;
        // Sorting by id makes the result repeatable and shows the rows in the order of their ids,
        // which need not be the order of the listing.
        if (!db.OpenCacheDB(false) ||
            !XSqlStatement::Prepare(select, u"SELECT iId, URL, ShownText, LengthMS FROM FixedURLs ORDER BY iId",
                                    db.CacheDB))
            return rows;
        while (select.Step())
            rows.push_back({select.ColumnInt64(0), select.ColumnText(1).ToUtf8(), select.ColumnText(2).ToUtf8(),
                            select.ColumnInt64(3)});
        return rows;
    }

    static std::vector<std::string> Urls(clsDBInterface& db)
    {
        std::vector<std::string> urls;
        for (const FixedRow& row : Rows(db))
            urls.push_back(row.url);
        return urls;
    }

    // The kind and title of every entry of a listing, in order.
    static std::vector<std::string> Entries(const BrowseResult& listing)
    {
        std::vector<std::string> entries;
        for (const ChildRef& child : listing.Order) {
            // Order gives the sequence to show and its Id is an index into Entries, so walking
            // Entries directly could give another sequence.
            const ChildEntry& entry = *listing.Entries[static_cast<size_t>(child.Id)];
            // In the expectations below kind 0 is a library track, 2 a playlist entry kept in
            // FixedURLs and 4 a capture input.
            entries.push_back(std::to_string(entry.Kind) + " " + entry.Title.ToUtf8());
        }
        return entries;
    }

    // The folder is on the playlist watch list, so a file written here appears under the
    // "Playlists  " menu.
    void WritePlaylist(const std::string& name, const std::string& text) { WriteBytes(lists_ / name, text); }

    std::string Path(const std::string& relative) const { return (tree_ / relative).string(); }

    fs::path tree_;
    fs::path lists_;
};

// One playlist mixes all sorts of entries, and the listing, the table and the written items are
// checked against each other. Of the six accepted entries five have a row, because the library
// track is found by its path and keeps its own title and not the playlist's.
TEST_F(PlaylistItems, EntriesBecomeLibraryItemsAddressesOrAudioFilesAndNothingElse)
{
    // Opening a pipe for reading normally waits until somebody writes to it. The browse must
    // therefore turn it away by its type, although the name ends in .flac, or the test would hang.
    ASSERT_EQ(0, mkfifo((Root() / "pipe.flac").c_str(), 0600));
    // The name of the link says audio but its target is a text file. The link is expected to be
    // refused, so its own extension is not enough.
    fs::create_symlink(tree_ / "Outside/notes.txt", Root() / "song.flac");
    WritePlaylist("mix.m3u", "#EXTM3U\n"
                             "#EXTINF:180,Someone - Not The Library Title\n" +
                                 Path("Alpha/01 Intro.flac") + "\n"
                                 "https://stream.example/live.mp3\n" +
                                 Path("Outside/far.flac") + "\n" + Path("Outside/untagged.flac") +
                                 "\n"
                                 "#EXTINF:5,Named Only\n"
                                 "/nowhere/missing.flac\n"
                                 "D:\\a\\b\\song.one.mp3\n"
                                 "/dev/zero\n" +
                                 (Root() / "pipe.flac").string() + "\n" + Path("Outside") + "\n" +
                                 "/etc/passwd\n" + Path("Outside/notes.txt") + "\n" + (Root() / "song.flac").string() +
                                 "\nfile:///x.flac\nrtsp://h.example/x\n");
    const auto db = MakeItemDb();
    const std::string playlist = PlaylistId(*db, u"mix");

    const browsetest::Answer answer = Browse(*db, playlist);

    ASSERT_EQ(0, answer.result);
    // These are the titles of the listing, which differ from those of the written items: the
    // tagged file is "Distant Band - Far Away" here and "far" in the answer.
    EXPECT_EQ((std::vector<std::string>{"0 Intro", "2 https://stream.example/live.mp3", "2 Distant Band - Far Away",
                                        "2 untagged.flac", "2 Named Only", "2 song.one"}),
              Entries(*ListChildren(*db, playlist)));
    // The library track adds no row; nothing refused adds one.
    EXPECT_EQ((std::vector<std::string>{"https://stream.example/live.mp3", Path("Outside/far.flac"),
                                        Path("Outside/untagged.flac"), "/nowhere/missing.flac",
                                        "D:\\a\\b\\song.one.mp3"}),
              Urls(*db));
    EXPECT_EQ(6u, answer.returned);
    // A file outside the library shows the playlist's text, its tags the rest.
    EXPECT_EQ((std::vector<std::string>{"Intro", "https://stream.example/live.mp3", "far", "untagged", "Named Only",
                                        "song.one"}),
              ItemTitles(answer.didl));
    const std::vector<DidlXmlElement> items = ItemElements(answer.didl);
    // Stops the test here if the number is wrong, since the lines below use fixed positions.
    ASSERT_EQ(6u, items.size());
    EXPECT_TRUE(items[0].FindAttribute("id")->starts_with("d"));
    // The address is the player's to fetch: one resource, the address itself.
    const std::vector<std::string> direct = browsetest::ResourceLines(items[1]);
    ASSERT_EQ(1u, direct.size());
    EXPECT_TRUE(direct[0].starts_with("https://stream.example/live.mp3 | http-get:*:audio/mpeg:*")) << direct[0];
    // The file outside the library with its tags and format.
    EXPECT_EQ("Distant Band", ChildText(items[2], "upnp", "artist"));
    EXPECT_EQ("Elsewhere", ChildText(items[2], "upnp", "album"));
    EXPECT_EQ("Ambient", ChildText(items[2], "upnp", "genre"));
    const std::vector<std::string> resources = browsetest::ResourceLines(items[2]);
    ASSERT_FALSE(resources.empty());
    EXPECT_NE(std::string::npos, resources.back().find("/c2/b16/f44100/f")) << resources.back();
    EXPECT_NE(std::string::npos, resources.back().find(".flac | ")) << resources.back();
    // The file has no genre tag, and the item then carries this text in its place.
    EXPECT_EQ("(Unknown Genre)", ChildText(items[3], "upnp", "genre"));
    browsetest::ExpectSchemaValid({answer.didl});
    // The player's request for the file outside the library reaches it.
    const std::string farId = *items[2].FindAttribute("id");
    ASSERT_TRUE(farId.starts_with("f")) << farId;
    EXPECT_EQ(Path("Outside/far.flac"), db->LookupStreamSource("/content/" + farId + ".flac").Path.ToUtf8());
}

// Follows the title and length of an entry from the playlist through the row to the item. The
// playlist's own values come first, then the file name and the decoder's length, and for an
// address its whole text.
TEST_F(PlaylistItems, TheRowHoldsThePlaylistsTextAndLengthAndTheItemShowsIt)
{
    // Three-second tagged FLAC files outside the library, read by the decoder.
    const fs::path loose = Root() / "loose";
    fs::create_directories(loose);
    // The second name has two dots to show that just the last part is cut: "b.take.flac" becomes
    // "b.take".
    for (const char* name : {"a.flac", "b.take.flac", "c.flac"}) {
        const std::string file = (loose / name).string();
        // Generates a tone of exactly 3 seconds, which is the 3000 milliseconds the cases expect
        // wherever the decoder supplies the length.
        const auto made = testsupport::RunProgram(
            "/usr/bin/sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth", "3", "sine", "440"});
        ASSERT_EQ(0, made.exitCode) << made.err;
        // All files get the same tags. None of the expected titles is "Tag Title", so a tag that
        // took the place of the playlist's text would show at once.
        const auto tagged = testsupport::RunProgram(
            "/usr/bin/metaflac", {"--set-tag=TITLE=Tag Title", "--set-tag=ARTIST=Tag Artist", file});
        ASSERT_EQ(0, tagged.exitCode) << tagged.err;
    }
    struct Case {
        const char* name;
        std::string lines;    // what the playlist says of the entry
        std::string shown;    // the row's text and the item's title
        int64_t length;       // the row's length in milliseconds
        std::string duration; // of the item's first resource; empty: none
    };
    // 99 seconds are stored as 99000 and written as 0:01:39.000. A length of -1 counts as unknown:
    // the decoder's 3000 is used where it can read the file, otherwise the row holds 0 and the
    // resource has no duration.
    const Case cases[] = {
        {"an #EXTINF title and length over the file's own",
         "#EXTINF:99,Playlist - Title\n" + (loose / "a.flac").string(), "Title", 99000, "0:01:39.000"},
        {"no #EXTINF: the file name without its extension and the decoder's length", (loose / "b.take.flac").string(),
         "b.take", 3000, "0:00:03.000"},
        {"a length of -1: the decoder's", "#EXTINF:-1,Live Set\n" + (loose / "c.flac").string(), "Live Set", 3000,
         "0:00:03.000"},
        {"an address without title: the whole text, no length", "#EXTINF:-1,\nhttps://h.example/live.mp3",
         "https://h.example/live.mp3", 0, ""},
        {"an address with title and length", "#EXTINF:30,Radio One\nhttp://h.example/one.mp3", "Radio One", 30000,
         "0:00:30.000"},
        {"no decoder reads the file and no length", "#EXTINF:-1,Gone\n/nowhere/gone.flac", "Gone", 0, ""},
        {"no decoder reads the file: the playlist's length", "#EXTINF:45,Lost\n/nowhere/lost.flac", "Lost", 45000,
         "0:00:45.000"},
    };
    std::string playlist = "#EXTM3U\n";
    // All cases share one playlist and keep their order, so case, row and item have the same index
    // below. This needs a different address in each case, because equal ones would share a row.
    for (const Case& c : cases)
        playlist += c.lines + "\n";
    WritePlaylist("rows.m3u8", playlist);
    const auto db = MakeItemDb();

    const browsetest::Answer answer = Browse(*db, PlaylistId(*db, u"rows"));

    ASSERT_EQ(0, answer.result);
    const std::vector<FixedRow> rows = Rows(*db);
    const std::vector<DidlXmlElement> items = ItemElements(answer.didl);
    // Both sizes are checked before the loop, which indexes rows and items by the number of the
    // case.
    ASSERT_EQ(std::size(cases), rows.size());
    ASSERT_EQ(std::size(cases), items.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, rows[i].shown);
        EXPECT_EQ(c.length, rows[i].length);
        EXPECT_EQ(c.shown, ChildText(items[i], "dc", "title"));
        const std::vector<std::string> resources = browsetest::ResourceLines(items[i]);
        ASSERT_FALSE(resources.empty());
        // The searched text is 10 characters long, so the value begins at + 10. It is taken up to
        // the end of the line.
        const size_t at = resources[0].find(" duration=");
        EXPECT_EQ(c.duration, at == std::string::npos ? "" : resources[0].substr(at + 10)) << resources[0];
    }
}

// The same two files as in the mixed playlist, but nothing can read their tags. The listing then
// shows "Title" where the decoder would have given artist and title.
TEST_F(PlaylistItems, WithoutADecoderThePlaylistTextStands)
{
    WritePlaylist("one.m3u", "#EXTINF:99,Playlist - Title\n" + Path("Outside/far.flac") + "\n" +
                                 Path("Outside/untagged.flac") + "\n");
    // The empty list gives a program folder without plug-ins, and since the path is not empty
    // MakeItemDb does not add the real decoder.
    const auto db = MakeItemDb(testsupport::MakeProgramFolder(Root().string(), {}));

    const std::string playlist = PlaylistId(*db, u"one");
    Browse(*db, playlist);

    EXPECT_EQ((std::vector<std::string>{"2 Title", "2 untagged"}), Entries(*ListChildren(*db, playlist)));
    const std::vector<FixedRow> rows = Rows(*db);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("Title", rows[0].shown);
    EXPECT_EQ(99000, rows[0].length);
}

TEST_F(PlaylistItems, TheSameEntryTwiceIsOneRowWithTheLastFields)
{
    WritePlaylist("twice.m3u", "#EXTINF:10,First\nhttp://h.example/a.mp3\n#EXTINF:20,Second\nHTTP://h.example/a.mp3\n"
                               "#EXTINF:30,Third\nhttp://h.example/a.mp3\n");
    const auto db = MakeItemDb();
    const std::string playlist = PlaylistId(*db, u"twice");

    Browse(*db, playlist);

    const std::unique_ptr<BrowseResult> fresh = ListChildren(*db, playlist);
    const BrowseResult& listing = *fresh;
    ASSERT_EQ(3u, listing.Entries.size());
    EXPECT_EQ(listing.Entries[0]->ItemId, listing.Entries[2]->ItemId);
    EXPECT_NE(listing.Entries[0]->ItemId, listing.Entries[1]->ItemId) << "addresses differ in case";
    const std::vector<FixedRow> rows = Rows(*db);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("Third", rows[0].shown);
    EXPECT_EQ(30000, rows[0].length);
}

// A listing can outlive the rows it refers to. The second page then has to leave out the missing
// item and report the number it really wrote, or a player would expect an item that is not there.
TEST_F(PlaylistItems, ARowGoneBetweenTwoPagesIsNotCounted)
{
    fs::create_directories(Instance() / "PlaylistStore");
    WriteBytes(Instance() / "PlaylistStore" / "Saved.m3u8",
               "http://h.example/1.mp3\nhttp://h.example/2.mp3\nhttp://h.example/3.mp3\nhttp://h.example/4.mp3\n");
    const auto db = MakeItemDb();
    ASSERT_EQ(0, Browse(*db, "playliststore").result);
    const std::string saved = Walk(*db, IdOf(*db, db->PlaylistStoreContainer), {u"Saved"});
    // Asks for 2 items from position 0. This lists all four entries and creates their rows, so
    // that one can be taken away before the next page.
    const browsetest::Answer first = Browse(*db, saved, 0, 2);
    ASSERT_EQ(2u, first.returned);
    {
        // The block ends the lock before the next browse, and the row is deleted directly in the
        // table without the listing being told.
        std::lock_guard lock(BrowseMutex);
        XStr error;
        ASSERT_TRUE(ExecSQL(db->CacheDB, XStr(u"DELETE FROM FixedURLs WHERE URL = 'http://h.example/3.mp3';"), error))
            << error.ToUtf8();
    }

    // Positions 2 and 3 are the third and fourth address. The third has lost its row, so one item
    // remains.
    const browsetest::Answer second = Browse(*db, saved, 2, 2);

    EXPECT_EQ(0, second.result);
    EXPECT_EQ(ItemElements(second.didl).size(), second.returned);
    EXPECT_EQ((std::vector<std::string>{"http://h.example/4.mp3"}), ItemTitles(second.didl));
    // The total still counts the entries of the listing, and the deleted row does not lower it.
    EXPECT_EQ(4u, second.total);
}

// Addresses need a row in the cache database while library tracks do not. When no row can be
// written, the address drops out, but the browse still succeeds with the library track.
TEST_F(PlaylistItems, ACacheDatabaseThatCannotBeWrittenGivesNoItemAndASuccessfulBrowse)
{
    WritePlaylist("mix.m3u", Path("Alpha/01 Intro.flac") + "\nhttps://stream.example/live.mp3\n");
    {
        // The cache database exists with its tables before it turns read-only.
        const auto db = MakeItemDb();
        // Declared after the library object, so the lock is released before the object is
        // destroyed at the end of the block. Nothing of it stays open when the file turns
        // read-only.
        std::lock_guard lock(BrowseMutex);
        ASSERT_TRUE(db->OpenCacheDB(false));
    }
    const std::string cache = (Instance() / "TundoCacheDatav2.bin").string();
    std::string why;

    // The mounts stay inside the private namespace and do not touch the rest of the run. The
    // outcome comes back as a number, one for each step that can fail, and 120 is kept for a
    // namespace that could not be made.
    const int result = testsupport::RunInPrivateMountNamespace(
        [&] {
            // Binding the file onto itself makes it a mount point of its own, which can then be
            // made read-only without changing the folder around it. This holds for root too, whom
            // file permissions would not stop.
            if (!testsupport::BindMount(cache, cache) || !testsupport::RemountReadOnly(cache))
                return 1;
            // The library object is created after the remount, so it opens the database in its
            // read-only state.
            const auto db = MakeItemDb();
            const std::string playlist = PlaylistId(*db, u"mix");
            const browsetest::Answer answer = Browse(*db, playlist);
            if (answer.result != 0)
                return 2;
            if (ItemTitles(answer.didl) != std::vector<std::string>{"Intro"} || answer.returned != 1)
                return 3;
            if (Entries(*ListChildren(*db, playlist)) != std::vector<std::string>{"0 Intro"})
                return 4;
            return Rows(*db).empty() ? 0 : 5;
        },
        why);

    // Some systems do not allow such namespaces. The test is then skipped, as it could not show
    // anything about the browse.
    if (result == 120)
        GTEST_SKIP() << "the kernel refuses a private mount namespace: " << why;
    EXPECT_EQ(0, result) << "1 no read-only mount, 2 browse failed, 3 not only the library item written, "
                            "4 not only the library item listed, 5 a row written";
}

// Adds nothing to the fixture; it gives the capture tests a suite name of their own while they
// keep the same folders and menus.
class CaptureInputs : public PlaylistItems {};

TEST_F(CaptureInputs, ThePluginOfWasapiListsTheInputs)
{
    const std::string log = (Root() / "codec.log").string();
    // The log path has to be in the environment before the plug-in is used. The last argument
    // replaces a value that is already set.
    ASSERT_EQ(0, setenv("TUNDO_TEST_CODEC_LOG", log.c_str(), 1));
    const auto db = MakeItemDb(testsupport::MakeProgramFolder(Root().string(), {"test_decoder_capture"}));
    const std::string capture = Walk(*db, "0", {kCapture});

    const browsetest::Answer answer = Browse(*db, capture);
    // Removed after the browse, so the variable does not carry over into the tests that follow in
    // this process.
    unsetenv("TUNDO_TEST_CODEC_LOG");

    // The plug-in lists "Microphone" first; the items follow the titles.
    EXPECT_EQ((std::vector<std::string>{"4 Line In", "4 Microphone"}), Entries(*ListChildren(*db, capture)));
    EXPECT_EQ((std::vector<std::string>{"Line In", "Microphone"}), ItemTitles(answer.didl));
    // The addresses come in id order and so show the order in which the plug-in named the inputs,
    // whereas the listing above is sorted by title.
    EXPECT_EQ((std::vector<std::string>{"c:\\Microphone.WASAPI", "c:\\Line In.WASAPI"}), Urls(*db));
    for (const DidlXmlElement& item : ItemElements(answer.didl))
        EXPECT_TRUE(item.FindAttribute("id")->starts_with("w")) << *item.FindAttribute("id");
    const std::vector<std::string> events = testsupport::ReadEventLog(log);
    // One create and one destroy show that the plug-in object is made once for the inputs and
    // given back afterwards.
    EXPECT_EQ(1, testsupport::CountEvents(events, "create capture"));
    EXPECT_EQ(1, testsupport::CountEvents(events, "destroy capture"));
}

// The menu entry exists even when no plug-in offers inputs. Browsing it must then succeed with a
// total of 0 and leave the table empty.
TEST_F(CaptureInputs, WithoutAPluginOfWasapiThereAreNone)
{
    // This folder does hold a decoder, so the test shows that a plug-in without capture inputs
    // adds none.
    const auto db = MakeItemDb(testsupport::MakeProgramFolder(Root().string(), {"test_decoder_flac"}));
    const std::string capture = Walk(*db, "0", {kCapture});

    const browsetest::Answer answer = Browse(*db, capture);

    EXPECT_EQ(0, answer.result);
    EXPECT_EQ(0u, answer.total);
    EXPECT_TRUE(Rows(*db).empty());
}

} // namespace
