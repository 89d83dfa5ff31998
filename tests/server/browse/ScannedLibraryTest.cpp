// A library of real audio files made at test time (sox, flac, lame) and
// scanned by the scanner: what a player is offered of it, in order, with
// decorated titles and the resources of each format.

#include "BrowseTestSupport.h"
#include "ScannerWrites.h"
#include "foundation/core/XRandom.h"
#include "foundation/formats/XSqlite.h"

#include "tests/server/library/LibraryFixture.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using browsetest::BrowseTest;
using browsetest::ChildText;
using browsetest::ExpectSchemaValid;
using browsetest::ItemElements;
using browsetest::ItemTitles;
using browsetest::ResourceLines;

namespace {

// The audio of make_browse_library.py, made once per test program.
const fs::path& MadeLibrary()
{
    return testsupport::FolderMadeOnce("browse-library", "/usr/bin/python3", {MAKE_BROWSE_LIBRARY});
}

// Scans the made library into a fresh browse set-up for each test. The audio folder itself is
// shared by the whole program, so a test may change settings and database rows but must leave the
// files as they are.
class ScannedLibrary : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        // The scanner finds the audio through this list, so it has to be written before the scan.
        WriteList("MediaFoldersWatch.txt", {Text(XStr(MadeLibrary().string().c_str(), true))});
        // The discs of a set stay one album and keep their own track numbers
        // (by default the scanner numbers disc 2's track 7 as 207).
        WriteSettings({{u"TundoMultiDiscToAlbum", u"2"}});
        // A failed scan ends SetUp here; GoogleTest then skips the test body but still runs
        // TearDown.
        ASSERT_TRUE(browsetest::ScanAsTheScannerDoes(BROWSE_TEST_SCANNER));
        WriteDefaultBrowseTree();
        // A player without an override entry, and disc numbers shown.
        WriteList("OverrideSettings.txt", {u"=Another Player"});
        WriteSettings({{u"TundoMultiDiscTrackTitle", u"1"}});
    }

    // The argument must be relative to the library's root: joining an absolute path would replace
    // the root.
    static std::string File(const std::string& relative) { return (MadeLibrary() / relative).string(); }

    // The answer of every request made through Answer, for the schema check.
    browsetest::Answer Answer(clsDBInterface& db, const std::string& id, uint32_t start = 0, uint32_t count = 0)
    {
        // The defaults of 0 and 0 ask for the whole listing, as a RequestedCount of 0 does in
        // UPnP.
        browsetest::Answer answer = Browse(db, id, start, count);
        answers_.push_back(answer.didl);
        return answer;
    }

    void TearDown() override
    {
        // Only answers fetched through Answer are checked here; the browsing Walk does on its way
        // to a container is not collected.
        ExpectSchemaValid(answers_);
        BrowseTest::TearDown();
    }

    std::vector<std::string> answers_;
};

TEST_F(ScannedLibrary, TheTwoDiscAlbumIsInDiscAndTrackOrder)
{
    const auto db = MakeDb();
    const std::string album = Walk(*db, "0", {u"Album", u"[All Albums]", u"Two Tides  [Harbour Band]"});

    const browsetest::Answer answer = Answer(*db, album);

    // The disc number comes before the track number, so disc 2's track 1 follows disc 1's track 2,
    // and track 7 is shown as 7, not 207.
    EXPECT_EQ((std::vector<std::string>{" 1.     1   Ebb", " 1.     2   Flow", " 2.     1   Rise", " 2.     7   Song"}),
              ItemTitles(answer.didl));
    const BrowseResult& listing = Kept(*db, album);
    // This must stop the test on a short listing, because the next check reads the entry at index
    // 3.
    ASSERT_EQ(4u, listing.Order.size());
    // Disc and track are padded to three digits so that comparing text gives numeric order: "007"
    // sorts before "010", while "7" would sort after "10".
    EXPECT_EQ("002 007  2.     7   Song", browsetest::EntriesInOrder(*db, listing)[3]->SortText.ToUtf8());
}

// The brackets in the menu name hold the album's artist, while the prefix on a track is the
// track's own artist. Duets has tracks by Ana Ruiz and Leo Park and so needs the prefix; both
// tracks of Solo Hours are by one artist.
TEST_F(ScannedLibrary, OnlyTheAlbumOfTwoArtistsNamesThemInFront)
{
    const auto db = MakeDb();
    const std::string albums = Walk(*db, "0", {u"Album", u"[All Albums]"});

    const auto duets = ItemTitles(Answer(*db, Walk(*db, albums, {u"Duets  [Duo Nine]"})).didl);
    const auto solo = ItemTitles(Answer(*db, Walk(*db, albums, {u"Solo Hours  [Leo Park]"})).didl);

    EXPECT_EQ((std::vector<std::string>{"  1   Ana Ruiz - Call", "  2   Leo Park - Answer"}), duets);
    EXPECT_EQ((std::vector<std::string>{"  1   Alone", "  2   Surround"}), solo);
}

TEST_F(ScannedLibrary, EachFormatIsOfferedAsTheFileAndAsItsConversions)
{
    // The L24 setting is written together with the disc number setting of SetUp, before the
    // library object is made.
    WriteSettings({{u"TundoMultiDiscTrackTitle", u"1"}, {u"TundoL24", u"1"}});
    const auto db = MakeDb();
    const std::string albums = Walk(*db, "0", {u"Album", u"[All Albums]"});
    const auto items = [&](const std::u16string& album) { return ItemElements(Answer(*db, Walk(*db, albums, {album})).didl); };
    // The part of a resource line after the server address, with the item's
    // id as "{id}", and its protocolInfo's MIME type.
    const auto lines = [](const DidlXmlElement& item) {
        // Ids are given out by the database, so the expected lines can't spell them out and hold a
        // placeholder instead.
        const std::string id = *item.FindAttribute("id");
        std::vector<std::string> shown;
        for (std::string line : ResourceLines(item)) {
            // "/content/" is 9 characters long, so the line now starts at the channel part, such
            // as "c2/b24/f96000/".
            line = line.substr(line.find("/content/") + 9);
            // The id has to occur in the line: replace throws std::out_of_range when find returns
            // npos.
            line.replace(line.find(id), id.size(), "{id}");
            // "http-get:*:" is 11 characters long. The type runs to the next colon, so parameters
            // stay with it, as in "audio/L24;rate=96000;channels=2".
            const size_t mime = line.find("http-get:*:") + 11;
            shown.push_back(line.substr(0, line.find(" | ")) + " " + line.substr(mime, line.find(':', mime) - mime));
        }
        return shown;
    };

    const auto tides = items(u"Two Tides  [Harbour Band]");
    const auto duets = items(u"Duets  [Duo Nine]");
    const auto solo = items(u"Solo Hours  [Leo Park]");

    ASSERT_EQ(4u, tides.size());
    // The stored file comes first and is repeated at the end, with the WAV and raw PCM conversions
    // between. This source has 24 bits, so its PCM form is L24.
    EXPECT_EQ((std::vector<std::string>{"c2/b24/f96000/{id}.flac audio/x-flac", "c2/b24/f96000/{id}.forced.wav audio/wav",
                                        "c2/b24/f96000/{id}.forced.l24 audio/L24;rate=96000;channels=2",
                                        "c2/b24/f96000/{id}.flac audio/x-flac"}),
              lines(tides[0]));
    ASSERT_EQ(2u, duets.size());
    // With the L24 setting on, a 16-bit source still gets L16.
    EXPECT_EQ((std::vector<std::string>{"c2/b16/f44100/{id}.mp3 audio/mpeg", "c2/b16/f44100/{id}.forced.wav audio/wav",
                                        "c2/b16/f44100/{id}.forced.l16 audio/L16",
                                        "c2/b16/f44100/{id}.mp3 audio/mpeg"}),
              lines(duets[0]));
    ASSERT_EQ(2u, solo.size());
    // The stored file is already WAV, so there is no forced WAV line.
    EXPECT_EQ((std::vector<std::string>{"c2/b16/f44100/{id}.wav audio/wav", "c2/b16/f44100/{id}.forced.l16 audio/L16",
                                        "c2/b16/f44100/{id}.wav audio/wav"}),
              lines(solo[0]));
    // With six channels the FLAC and WAV lines keep c6, but the L24 line is offered as c2.
    EXPECT_EQ((std::vector<std::string>{"c6/b24/f48000/{id}.flac audio/x-flac", "c6/b24/f48000/{id}.forced.wav audio/wav",
                                        "c2/b24/f48000/{id}.forced.l24 audio/L24;rate=48000;channels=2",
                                        "c6/b24/f48000/{id}.flac audio/x-flac"}),
              lines(solo[1]));
    // The stored file's size is the file's own.
    const std::string wavLine = ResourceLines(solo[0]).front();
    // The space after the number makes the match exact: a size of 1234 would otherwise also be
    // found in 12345.
    EXPECT_NE(std::string::npos, wavLine.find(" size=" + std::to_string(fs::file_size(File("Leo Park/Solo Hours/1 Alone.wav"))) + " "))
        << wavLine;
    for (const auto& item : {tides[0], duets[0], solo[0], solo[1]})
        EXPECT_EQ("object.item.audioItem.musicTrack", ChildText(item, "upnp", "class"));
}

TEST_F(ScannedLibrary, TitlesAreGroupedByTheirOwnFirstLetter)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title"});

    const auto all = ItemTitles(Answer(*db, Walk(*db, titles, {u"[All Titles]"})).didl);
    // Of the eight titles only Song and Surround begin with S. The artist in brackets is
    // decoration added behind the title and plays no part in the grouping.
    const auto s = ItemTitles(Answer(*db, Walk(*db, titles, {u"[S..]"})).didl);

    EXPECT_EQ((std::vector<std::string>{"Alone  [Leo Park]", "Answer  [Leo Park]", "Call  [Ana Ruiz]",
                                        "Ebb  [Harbour Band]", "Flow  [Harbour Band]", "Rise  [Harbour Band]",
                                        "Song  [Harbour Band]", "Surround  [Leo Park]"}),
              all);
    EXPECT_EQ((std::vector<std::string>{"Song  [Harbour Band]", "Surround  [Leo Park]"}), s);
}

TEST_F(ScannedLibrary, TopTracksAreThePlayedOnesAndNeverCached)
{
    WriteSettings({{u"TundoDynamicPlaylistCnt", u"25"}});
    // Sets the play count of every row with this title, through a library connection that lives
    // only for the call. A failed prepare leaves just the lambda, and the test goes on.
    const auto setPlays = [&](const char16_t* title, int64_t count) {
        libraryfixture::LibraryFixture library(Instance());
        XSqlStatement update;
        ASSERT_TRUE(XSqlStatement::Prepare(update, u"UPDATE QuarnTable SET PlayCount = ? WHERE title = ?;", library.Db()));
        (void)update.BindInt64(count);
        (void)update.BindText(XStr(title));
        // An UPDATE yields no row, so Step is expected to return false.
        EXPECT_FALSE(update.Step());
    };
    setPlays(u"Song", 3);
    setPlays(u"Call", 5);
    const auto db = MakeDb();
    const std::string top = Walk(*db, "0", {u"Additional", u"Top Tracks"});

    const auto first = ItemTitles(Answer(*db, top).didl);
    // The count changes between two requests for the same container on the same library object, so
    // Alone can appear in the second answer only if the list is read again. The tracks without
    // plays stay out of both.
    setPlays(u"Alone", 9);
    const auto second = ItemTitles(Answer(*db, top).didl);

    EXPECT_EQ((std::vector<std::string>{"Call  [Ana Ruiz]", "Song  [Harbour Band]"}), first);
    EXPECT_EQ((std::vector<std::string>{"Alone  [Leo Park]", "Call  [Ana Ruiz]", "Song  [Harbour Band]"}), second);
}

TEST_F(ScannedLibrary, AShuffleIsTheSameTracksReordered)
{
    // The fixed seed makes the three draws repeatable, so the checks for a changed order can't
    // fail by chance on some runs.
    SeedRandom(7);
    const auto db = MakeDb();
    const std::string artist = Walk(*db, "0", {u"Album Artist", u"[All Album Artists]", u"Harbour Band"});

    // The leading space is part of the menu name and has to be given to Walk as well.
    const auto all = ItemTitles(Answer(*db, Walk(*db, artist, {u" [All Tracks]"})).didl);
    std::vector<std::vector<std::string>> shuffles;
    for (int i = 0; i < 3; ++i)
        shuffles.push_back(ItemTitles(Answer(*db, Walk(*db, artist, {u" [Shuffle Tracks]"})).didl));

    ASSERT_EQ(4u, all.size());
    // Multisets ignore order but count repeats, so a shuffle that drops one track and lists
    // another twice fails.
    for (const auto& shuffle : shuffles)
        EXPECT_EQ(std::multiset<std::string>(all.begin(), all.end()),
                  std::multiset<std::string>(shuffle.begin(), shuffle.end()));
    // Two equal draws in a row are allowed, since four tracks have only 24 orders; the check fails
    // only when all three are the same.
    EXPECT_TRUE(shuffles[0] != shuffles[1] || shuffles[1] != shuffles[2]) << "three asks, three draws";
    // Three different draws could still include the plain listing order, so one draw that differs
    // from it is enough.
    EXPECT_TRUE(std::any_of(shuffles.begin(), shuffles.end(), [&](const auto& s) { return s != all; }));
}

} // namespace
