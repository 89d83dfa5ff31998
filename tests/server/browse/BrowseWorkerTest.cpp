#include "server/browse/BrowseWorker.h"

#include "BrowseTestSupport.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/MD5.h"
#include "server/common/MediaDatabase.h"
#include "server/library/TrackSearch.h"
#include "tests/server/library/LibraryFixture.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/ListOf.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using browsetest::Answer;
using browsetest::BrowseTest;
using concurrencytest::Eventually;
using testsupport::ItemsUtf8;
using namespace std::chrono_literals;

namespace {

// Records which children were asked for, in order: containers by index,
// entries by title. The refused container and the refused entry report that
// nothing was written.
class RecordingWriter final : public BrowseWindowWriter {
public:
    bool WriteContainer(int32_t index) override
    {
        written.push_back("c" + std::to_string(index));
        return index != refused;
    }
    // A library track is recorded as "t" and its row id; one of
    // refusedTracks is not written, as a track whose file has gone.
    bool WriteItem(const BrowseResult& record, const ChildRef& child) override
    {
        if (child.IsTrack()) {
            written.push_back("t" + std::to_string(child.Id));
            return std::find(refusedTracks.begin(), refusedTracks.end(), child.Id) == refusedTracks.end();
        }
        const ChildEntry& entry = *record.Entries[static_cast<size_t>(child.Id)];
        written.push_back(entry.Title.ToUtf8());
        return entry.Title.ToUtf8() != refusedEntry;
    }

    std::vector<std::string> written;
    int32_t refused = -1;
    std::string refusedEntry;
    std::vector<int32_t> refusedTracks;
};

// 5 containers (indexes 100 to 104), then 20 entries "e0" to "e19".
BrowseResult FiveContainersAndTwentyEntries()
{
    BrowseResult record;
    for (int32_t i = 0; i < 5; ++i)
        record.Containers.push_back(100 + i);
    for (int i = 0; i < 20; ++i)
        AddTextEntry(XStr::Formatted(u"e%d", i), 1, record);
    return record;
}

std::vector<std::string> Range(const char* prefix, int from, int to)
{
    std::vector<std::string> names;
    for (int i = from; i <= to; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(WriteBrowseWindow, TheWindowIsCutByPositionContainersFirst)
{
    struct Case {
        const char* name;
        uint32_t start;
        uint32_t count;
        int32_t refused;
        std::vector<std::string> written;
        uint32_t returned;
        const char* refusedEntry = "";
    };
    const Case cases[] = {
        {"positions 10 to 19", 10, 10, -1, Range("e", 5, 14), 10},
        {"everything", 0, 0, -1, Join({"c100", "c101", "c102", "c103", "c104"}, Range("e", 0, 19)), 25},
        {"from a container into the entries", 3, 4, -1, {"c103", "c104", "e0", "e1"}, 4},
        {"the last page is short", 20, 10, -1, Range("e", 15, 19), 5},
        {"past the end", 25, 10, -1, {}, 0},
        {"far past the end", 4000000000u, 10, -1, {}, 0},
        {"a container not written leaves room for one more", 2, 3, 103, {"c102", "c103", "c104", "e0"}, 3},
        {"an item not written is not returned and leaves room for one more", 5, 3, -1, {"e0", "e1", "e2", "e3"}, 3,
         "e1"},
        {"an item not written at the end of the list", 22, 10, -1, Range("e", 17, 19), 2, "e19"},
    };
    const BrowseResult record = FiveContainersAndTwentyEntries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWriter writer;
        writer.refused = c.refused;
        writer.refusedEntry = c.refusedEntry;
        uint32_t returned = 0;
        uint32_t total = 0;

        WriteBrowseWindow(record, c.start, c.count, returned, total, writer);

        EXPECT_EQ(c.written, writer.written);
        EXPECT_EQ(c.returned, returned);
        EXPECT_EQ(25u, total);
    }
}

TEST(WriteBrowseWindow, EntriesAreWrittenInTheirOrder)
{
    BrowseResult record;
    for (const char16_t* title : {u"b", u"c", u"a"})
        AddTextEntry(XStr(title), 1, record);
    record.Order = {ChildRef{2}, ChildRef{0}, ChildRef{1}};
    RecordingWriter writer;
    uint32_t returned = 0;
    uint32_t total = 0;

    WriteBrowseWindow(record, 1, 0, returned, total, writer);

    EXPECT_EQ((std::vector<std::string>{"b", "c"}), writer.written);
}

// 3 containers (indexes 100 to 102), then the tracks that pass a search
// among 30 kept titles: every title whose row id (1 to 30) is not a multiple
// of 3, 20 tracks, listed in the titles' order, which is the row ids'
// backwards. With oneWindow, the record is one answer's and holds only the
// tracks of the window from start (count children) once finished.
std::shared_ptr<BrowseResult> ThreeContainersAndARunOfTwentyTracks(bool oneWindow, uint32_t start, uint32_t count)
{
    auto titles = std::make_shared<TrackTitles>();
    std::vector<bool> passes;
    for (int32_t row = 1; row <= 30; ++row) {
        titles->RowIds.push_back(row);
        titles->ItemIds.push_back(1000 + row);
        titles->Titles.Add(XStr::Formatted(u"title %d", row).GetText());
        titles->TitleOrder.insert(titles->TitleOrder.begin(), row - 1);
        passes.push_back(row % 3 != 0);
    }
    auto record = std::make_shared<BrowseResult>();
    for (int32_t i = 0; i < 3; ++i)
        record->Containers.push_back(100 + i);
    record->OneWindow = oneWindow;
    auto run = std::make_shared<PassingTrackRun>(titles, std::move(passes), TrackSourceIndex(*record, TrackSource{}));
    record->ListedTracks = run->Remaining();
    if (oneWindow)
        record->Run = std::move(run);
    else
        run->Take(run->Remaining(), record->Order);
    record->FinishListing(start, count);
    return record;
}

// A record of one window holds only its window's tracks, yet writes what the
// whole listing writes from the same position, with the same total: tracks
// of the window that are not written (their files have gone) are made up
// from the tracks after it.
TEST(WriteBrowseWindow, ARecordOfOneWindowWritesWhatTheWholeListingWrites)
{
    struct Case {
        const char* name;
        uint32_t start;
        uint32_t count;
        std::vector<int32_t> gone; // row ids
        std::vector<std::string> written;
        uint32_t returned;
    } const cases[] = {
        {"the first page", 0, 5, {}, {"c100", "c101", "c102", "t29", "t28"}, 5},
        {"a page inside the tracks", 8, 4, {}, {"t22", "t20", "t19", "t17"}, 4},
        {"the last page is short", 20, 10, {}, {"t4", "t2", "t1"}, 3},
        {"past the end", 23, 10, {}, {}, 0},
        {"everything from a track on", 21, 0, {}, {"t2", "t1"}, 2},
        {"gone tracks of the window are made up from after it", 5, 3, {25, 22},
         {"t26", "t25", "t23", "t22", "t20"}, 3},
        {"a window short of tracks that are not gone goes on to the end", 18, 2, {5, 4, 2, 1},
         {"t7", "t5", "t4", "t2", "t1"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool oneWindow : {false, true}) {
            SCOPED_TRACE(oneWindow ? "one window" : "whole listing");
            const std::shared_ptr<BrowseResult> record =
                ThreeContainersAndARunOfTwentyTracks(oneWindow, c.start, c.count);
            RecordingWriter writer;
            writer.refusedTracks = c.gone;
            uint32_t returned = 0;
            uint32_t total = 0;

            WriteBrowseWindow(*record, c.start, c.count, returned, total, writer);

            EXPECT_EQ(c.written, writer.written);
            EXPECT_EQ(c.returned, returned);
            EXPECT_EQ(23u, total);
            EXPECT_EQ(record->GetItemCount(), 20u);
            if (oneWindow && c.count != 0) {
                EXPECT_LE(record->Order.size(), c.count) << "only the window is placed";
            }
        }
    }
}

class BrowseWorker : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        WriteDefaultBrowseTree();
        WriteSettings({{u"TundoDebug", u"1"}});
    }

    // The listing records the worker keeps, over all keys.
    static size_t KeptRecords(const clsDBInterface& db)
    {
        size_t count = 0;
        for (const auto& list : db.DidlCache.Lists)
            count += list->Records.size();
        return count;
    }
};

TEST_F(BrowseWorker, ARepeatedPageIsACopyAndAnotherPageReusesTheListing)
{
    const auto db = MakeDb();
    const std::string artists = Walk(*db, "0", {u"Album Artist", u"[All Album Artists]"});

    const Answer first = Browse(*db, artists, 2, 3);
    const BrowseResult* listing = &Kept(*db, artists);
    const int64_t registered = db->GetRegisteredContainerCount();
    const Answer repeat = Browse(*db, artists, 2, 3);
    const Answer next = Browse(*db, artists, 5, 3);

    EXPECT_EQ(0, first.result);
    EXPECT_EQ(3u, first.returned);
    EXPECT_EQ(10u, first.total);
    EXPECT_EQ(first.didl, repeat.didl);
    EXPECT_EQ(first.returned, repeat.returned);
    EXPECT_EQ(first.total, repeat.total);
    EXPECT_EQ(1u, CountOf(DebugLogText(), "Taken From Didl Cache"));
    EXPECT_EQ(3u, next.returned);
    EXPECT_EQ(10u, next.total);
    EXPECT_EQ(1u, CountOf(DebugLogText(), "Generating (New Postitions) From Didl Cache"));
    // One listing serves all three: nothing was listed or registered again.
    EXPECT_EQ(listing, &Kept(*db, artists));
    EXPECT_EQ(registered, db->GetRegisteredContainerCount());
    EXPECT_EQ(5u, listing->Start);
    EXPECT_EQ(std::string(browsetest::kDidlOpen) + next.didl, listing->Didl);
}

TEST_F(BrowseWorker, EveryServerAddressHasItsOwnKey)
{
    const auto db = MakeDb();

    Browse(*db, "0", 0, 0, Context("TestPlayer/1.0", "127.0.0.1", "127.0.0.1"));
    Browse(*db, "0", 0, 0, Context("TestPlayer/1.0", "127.0.0.1", "127.0.0.2"));
    Browse(*db, "0", 0, 0, Context("TestPlayer/1.0", "127.0.0.1", "127.0.0.1"));

    EXPECT_EQ((std::vector<std::string>{"TestPlayer/1.0 :: 127.0.0.1 :: 127.0.0.1",
                                        "TestPlayer/1.0 :: 127.0.0.1 :: 127.0.0.2"}),
              ItemsUtf8(db->DidlCache.Keys));
    EXPECT_EQ(2u, KeptRecords(*db));
    EXPECT_EQ(1u, CountOf(DebugLogText(), "Taken From Didl Cache"));
}

TEST_F(BrowseWorker, LiveContentIsListedAnewEveryTime)
{
    const auto db = MakeDb();
    const std::string radio = Walk(*db, "0", {u"TuneIn Internet Radio"});

    ASSERT_EQ(0, Browse(*db, radio).result);
    ASSERT_EQ(0, Browse(*db, radio).result);

    EXPECT_EQ(0u, CountOf(DebugLogText(), "From Didl Cache"));
    for (const auto& list : db->DidlCache.Lists) {
        for (const auto& record : list->Records)
            EXPECT_EQ(std::string::npos, db->GetContainer(record->ContainerIndex).ContainerLong.ToUtf8().find("TuneIn"));
    }
}

TEST_F(BrowseWorker, APageAfterALibraryChangeShowsTheNewGeneration)
{
    const auto db = MakeDb();
    const std::string artists = Walk(*db, "0", {u"Album Artist", u"[All Album Artists]"});
    const Answer before = Browse(*db, artists, 0, 5);
    {
        libraryfixture::LibraryFixture library(Instance());
        libraryfixture::FixtureTrack track(u"/music/Nova/Debut/01 - One.flac");
        track.Set(u"artist", {u"Nova"}).Set(u"album artist", {u"Nova"}).Set(u"album", {u"Debut"});
        library.AddTrack(track);
        library.FinishScan();
    }

    const Answer later = Browse(*db, artists, 5, 5);

    EXPECT_EQ(10u, before.total);
    EXPECT_EQ(11u, later.total);
    EXPECT_EQ(before.updateId + 1, later.updateId);
    EXPECT_EQ(later.updateId, Kept(*db, artists).UpdateId);
    EXPECT_EQ(0u, CountOf(DebugLogText(), "From Didl Cache"));
}

TEST_F(BrowseWorker, AFirstPageDropsTheListingsOfAnEarlierGeneration)
{
    const auto db = MakeDb();
    Browse(*db, "0");
    Browse(*db, Walk(*db, "0", {u"Genre"}));
    ASSERT_EQ(2u, KeptRecords(*db));
    {
        libraryfixture::LibraryFixture library(Instance());
        library.FinishScan();
    }

    Browse(*db, "13");
    EXPECT_EQ(2u, KeptRecords(*db)) << "13 answers before anything is trimmed";
    Browse(*db, Walk(*db, "0", {u"Additional"}), 0, 5);

    // The root's listing of the new generation, and the "Additional" one.
    EXPECT_EQ(2u, KeptRecords(*db));
    for (const auto& list : db->DidlCache.Lists) {
        for (const auto& record : list->Records)
            EXPECT_EQ(db->LibraryUpdateId, record->UpdateId);
    }
}

TEST_F(BrowseWorker, IdsThatNameNoContainerFailAndAppendNothing)
{
    WriteList("BlockedControlPoints.txt", {u"Blocked/1.0"});
    const auto db = MakeDb();
    struct Case {
        const char* name;
        std::string id;
        const char* userAgent;
        int result;
    };
    const Case cases[] = {
        {"an unknown short id", "co00000000DEADBEEF", "TestPlayer/1.0", -1},
        {"a short id too long", "co00000000DEADBEEF0", "TestPlayer/1.0", -1},
        {"not an id", "xyz", "TestPlayer/1.0", -1},
        {"empty", "", "TestPlayer/1.0", -1},
        {"an item id", "d123-co00000000DEADBEEF", "TestPlayer/1.0", -1},
        {"a path", "0\\Genre", "TestPlayer/1.0", -1},
        {"a blocked control point", "0", "Blocked/1.0", -1},
        {"13 answers empty", "13", "TestPlayer/1.0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const Answer answer = Browse(*db, c.id, 0, 0, Context(c.userAgent));

        EXPECT_EQ(c.result, answer.result);
        EXPECT_EQ("", answer.didl);
        EXPECT_EQ(0u, answer.returned);
        EXPECT_EQ(0u, answer.total);
    }
}

TEST_F(BrowseWorker, NewShortIdsAreWrittenOnEveryWayOut)
{
    const auto db = MakeDb();
    ASSERT_EQ(0, Browse(*db, "0").result);
    EXPECT_TRUE(db->PendingShortIds.empty());

    {
        std::lock_guard lock(BrowseMutex);
        const uint32_t loose = db->ContainerAddToCache({
            .parent = db->RootContainer, .name = u"Loose", .path = u"0\\Loose"});
        (void)db->GetShortContainerId(static_cast<int32_t>(loose));
    }
    ASSERT_FALSE(db->PendingShortIds.empty());

    EXPECT_EQ(-1, Browse(*db, "co00000000DEADBEEF").result);
    EXPECT_TRUE(db->PendingShortIds.empty());
}

TEST_F(BrowseWorker, ThePlaylistStoreIsRegisteredOnce)
{
    const auto db = MakeDb();

    const Answer first = Browse(*db, "playliststore");
    const int32_t store = db->PlaylistStoreContainer;
    const int64_t registered = db->GetRegisteredContainerCount();
    const Answer second = Browse(*db, "playliststore");

    EXPECT_EQ(0, first.result);
    EXPECT_EQ(0, second.result);
    EXPECT_NE(0, store);
    EXPECT_EQ(store, db->PlaylistStoreContainer);
    EXPECT_EQ(registered, db->GetRegisteredContainerCount());
    EXPECT_EQ("playliststore", db->GetContainer(store).ContainerLong.ToUtf8());
    EXPECT_EQ(6, db->GetContainer(store).Kind);
}

TEST_F(BrowseWorker, AFilterThatIsNoSqlListsNothing)
{
    const auto db = MakeDb();
    uint32_t odd = 0;
    {
        std::lock_guard lock(BrowseMutex);
        // A folder path inherited as a filter by a menu of artists.
        odd = db->ContainerAddToCache({
            .parent = db->RootContainer, .name = u"Odd", .path = u"0\\Additional\\Contributing Artist",
            .sql = u"/srv/music/Jazz'; --"});
    }

    const Answer answer = Browse(*db, IdOf(*db, static_cast<int32_t>(odd)));

    EXPECT_EQ(0, answer.result);
    EXPECT_EQ(0u, answer.total);
    EXPECT_TRUE(Holds(DebugLogText(), "Filter refused, nothing listed: /srv/music/Jazz'; --"));
}

// A flat container larger than the DIDL cache keeps between first pages
// (DidlCache::kMaxCachedEntries): asking for its first page drops its listing
// and lists it again.
class BrowseWorkerSideBySide : public BrowseTest {
protected:
    static constexpr int kTracks = 1100;
    static constexpr uint32_t kPage = 50;

    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteNumberedTracks(kTracks);
        WriteDefaultBrowseTree();
    }
};

TEST_F(BrowseWorkerSideBySide, PagesWrittenAtOnceEqualThePagesWrittenOneByOne)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
    ASSERT_FALSE(titles.empty());
    std::vector<std::string> expected;
    for (uint32_t start = 0; start < kTracks; start += kPage) {
        const Answer page = Browse(*db, titles, start, kPage);
        ASSERT_EQ(0, page.result);
        ASSERT_EQ(static_cast<uint32_t>(kTracks), page.total);
        ASSERT_EQ(kPage, page.returned);
        expected.push_back(page.didl);
    }

    // Six players walk the pages, each from another page on, while a
    // seventh keeps asking for the first page, which drops the listing the
    // others are writing from and lists the container again.
    std::atomic<int> wrong{0};
    std::atomic<bool> walking{true};
    std::thread relister([&] {
        while (walking) {
            const Answer first = Browse(*db, titles, 0, kPage);
            if (first.result != 0 || first.didl != expected[0])
                ++wrong;
        }
    });
    std::vector<std::thread> players;
    for (size_t player = 0; player < 6; ++player) {
        players.emplace_back([&, player] {
            for (size_t step = 0; step < expected.size(); ++step) {
                const size_t page = (player * 3 + step) % expected.size();
                const Answer answer = Browse(*db, titles, static_cast<uint32_t>(page) * kPage, kPage);
                if (answer.result != 0 || answer.total != static_cast<uint32_t>(kTracks) || answer.didl != expected[page])
                    ++wrong;
            }
        });
    }
    for (std::thread& player : players)
        player.join();
    walking = false;
    relister.join();

    EXPECT_EQ(0, wrong.load());
}

// A flat library of numbered tracks ("Title 00000" on), paged by twenty, and
// a scan under way between its pages.
class BrowseWorkerPages : public BrowseTest {
protected:
    static constexpr int kTracks = 60;
    static constexpr uint32_t kPage = 20;

    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteNumberedTracks(kTracks);
        WriteDefaultBrowseTree();
    }

    static std::string TitleOf(int i) { return "Title " + XStr::Formatted(u"%05d", i).ToUtf8(); }

    // The titles of the tracks numbered from, to (excluded), skipping those
    // in without.
    static std::vector<std::string> Titles(int from, int to, const std::vector<int>& without = {})
    {
        std::vector<std::string> titles;
        for (int i = from; i < to; ++i) {
            if (std::find(without.begin(), without.end(), i) == without.end())
                titles.push_back(TitleOf(i));
        }
        return titles;
    }

    // What a scan under way does to the files of the numbered tracks: a
    // changed file's row deleted and written anew (a new row id, the same
    // item id), the row of a file that left the library deleted. The
    // library's generation stays: the scan has not ended.
    void Rescan(const std::vector<int>& changed, const std::vector<int>& removed)
    {
        libraryfixture::LibraryFixture library(Instance());
        library.Begin();
        for (int i : changed) {
            libraryfixture::FixtureTrack track(NumberedTrackPath(i));
            track.Typed(u"title", std::u16string(XStr(TitleOf(i).c_str(), true).View()));
            track.fileCreateTime = i;
            library.AddTrack(track);
        }
        for (int i : removed) {
            XSqlStatement remove;
            ASSERT_TRUE(XSqlStatement::Prepare(remove, u"DELETE FROM QuarnTable WHERE FileName = ?;", library.Db()));
            const std::u16string path = NumberedTrackPath(i);
            ASSERT_TRUE(remove.BindText(std::u16string_view(path)));
            ASSERT_FALSE(remove.Step());
            ASSERT_TRUE(remove.IsDone());
            ASSERT_EQ(sqlite3_changes(library.Db().Get()), 1);
        }
        library.Commit();
    }

    // A Search of every numbered track, from start.
    static Answer SearchTitles(clsDBInterface& db, uint32_t start, uint32_t count,
                               const char* criteria = kEveryTitle)
    {
        Answer answer;
        answer.result = db.OnSearch(answer.didl, "*", "0", criteria, start, count, answer.returned, answer.total,
                                    Context(), answer.updateId);
        return answer;
    }
    static constexpr const char* kEveryTitle =
        R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "Title")";

    std::filesystem::path MediaDatabaseFile() const { return Instance() / "FerndexMainDBv8.bin"; }

    // A number the query reads from the media database.
    int64_t ReadNumber(const char16_t* sql) const
    {
        XSqlDatabase db;
        EXPECT_EQ(0, OpenDatabase(db, XStr(MediaDatabaseFile().c_str(), true), 30000, XSqlOpen::ReadOnly));
        XSqlStatement select;
        EXPECT_TRUE(XSqlStatement::Prepare(select, sql, db));
        return select.Step() ? select.ColumnInt64(0) : -1;
    }

    // Counts the statement steps on a connection and fails every one of
    // them (SQLITE_INTERRUPT), as a read that hits an I/O error, a busy
    // time-out or a hot journal fails.
    struct FailingReads {
        int steps = 0;
        static int Interrupt(void* self)
        {
            ++static_cast<FailingReads*>(self)->steps;
            return 1;
        }
    };

    // Makes every read of the next page's read connection fail.
    static void FailReadsOfTheNextPage(clsDBInterface& db, FailingReads& reads)
    {
        std::unique_ptr<MediaReadConnection> connection = db.ReadConnections.Take(db.MainDBPath);
        ASSERT_TRUE(connection);
        sqlite3_progress_handler(connection->Database.Get(), 1, &FailingReads::Interrupt, &reads);
        db.ReadConnections.Give(std::move(connection));
    }
};

TEST_F(BrowseWorkerPages, AFailedReadFailsThePageWhichIsReadAgainNextTime)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
    ASSERT_EQ(Browse(*db, titles, 0, kPage).returned, kPage);
    FailingReads reads;
    FailReadsOfTheNextPage(*db, reads);

    const Answer failed = Browse(*db, titles, kPage, kPage);
    const int stepsOfTheFailedPage = reads.steps;
    const Answer again = Browse(*db, titles, kPage, kPage);

    EXPECT_EQ(failed.result, kBrowseReadFailed);
    EXPECT_EQ(failed.didl, "");
    // The read transaction's BEGIN and the first track's read; not one
    // failing read per track of the window.
    EXPECT_LE(stepsOfTheFailedPage, 2);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.returned, kPage);
    EXPECT_EQ(again.total, static_cast<uint32_t>(kTracks));
    EXPECT_EQ(browsetest::ItemTitles(again.didl), Titles(20, 40));
    EXPECT_EQ(reads.steps, stepsOfTheFailedPage) << "the failed connection is not used again";
}

// A Browse, a Search and a BrowseMetadata whose reads of the media database
// fail say so in the debug log with SQLite's error, and still fail (the
// device answers them 800); the next request reads on and answers.
TEST_F(BrowseWorkerPages, AFailedReadOfARequestIsLoggedWithSQLitesError)
{
    WriteSettings({{u"TundoDebug", u"1"}});
    struct Case {
        const char* name;
        const char* request; // the request as the debug log names it
        bool tracksOfAPage;  // a page's tracks read on a read connection, else the library object's own reads
        // Asks for the page from start (of 20 tracks) of every title.
        std::function<Answer(clsDBInterface& db, const std::string& titles, uint32_t start)> ask;
    };
    const Case cases[] = {
        {.name = "a Browse page",
         .request = "Browse",
         .tracksOfAPage = true,
         .ask = [](clsDBInterface& db, const std::string& titles,
                   uint32_t start) { return Browse(db, titles, start, kPage); }},
        {.name = "a Search page",
         .request = "Search",
         .tracksOfAPage = true,
         .ask = [](clsDBInterface& db, const std::string&, uint32_t start) { return SearchTitles(db, start, kPage); }},
        {.name = "a track's BrowseMetadata",
         .request = "BrowseMetadata",
         .tracksOfAPage = false,
         .ask = [](clsDBInterface& db, const std::string&, uint32_t start) {
             return Metadata(db, "d" + std::to_string(PathHash(NumberedTrackPath(static_cast<int>(start)))));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto db = MakeDb();
        const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
        ASSERT_EQ(c.ask(*db, titles, 0).result, 0);
        const size_t logBefore = DebugLogText().size();
        FailingReads reads;
        if (c.tracksOfAPage) {
            FailReadsOfTheNextPage(*db, reads);
        } else {
            std::lock_guard lock(BrowseMutex);
            sqlite3_progress_handler(db->MainDB.Get(), 1, &FailingReads::Interrupt, &reads);
        }

        const Answer failed = c.ask(*db, titles, kPage);
        if (!c.tracksOfAPage) {
            std::lock_guard lock(BrowseMutex);
            sqlite3_progress_handler(db->MainDB.Get(), 0, nullptr, nullptr);
        }
        const std::string log = DebugLogText().substr(logBefore);
        const Answer again = c.ask(*db, titles, kPage);

        EXPECT_EQ(failed.result, kBrowseReadFailed);
        EXPECT_GT(reads.steps, 0);
        EXPECT_EQ(1u, CountOf(log, std::string(c.request) + " could not read the media database: SQLite error 9 "
                                                            "(interrupted)"))
            << log;
        EXPECT_EQ(again.result, 0);
        EXPECT_GT(again.returned, 0u);
    }
}

// A scanner killed in the middle of its write transaction (the supervisor
// kills one that does not stop within its time) leaves its journal for the
// next connection to roll back. Killed once a page's request has read the
// library and let go of BrowseMutex, the journal is met first by the read
// connection that reads the page's tracks: the page is read whole, the
// tracks as they were before that write.
TEST_F(BrowseWorkerPages, APageIsReadWholePastTheJournalOfAScannerKilledInItsWrite)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
    ASSERT_EQ(Browse(*db, titles, 0, kPage).returned, kPage);
    const std::filesystem::path journal = Instance() / "FerndexMainDBv8.bin-journal";
    std::string written;
    bool journalLeft = false;
    TestBrowsePageHooks().tracksDeferred = [&](uint32_t) {
        testsupport::HelperProcess scanner(BROWSE_TEST_SCANNER, {"hold-write"});
        written = scanner.ReadLine(60s);
        scanner.Kill();
        journalLeft = std::filesystem::exists(journal) && std::filesystem::file_size(journal) > 0;
    };
    CallOnDestroy unhook([] { TestBrowsePageHooks().tracksDeferred = nullptr; });

    const Answer page = Browse(*db, titles, kPage, kPage);

    TestBrowsePageHooks().tracksDeferred = nullptr;
    ASSERT_EQ("in transaction", written) << ReadBytes(Instance() / "scanner.log");
    EXPECT_TRUE(journalLeft) << "the killed scanner left no journal";
    EXPECT_EQ(page.result, 0);
    EXPECT_EQ(page.returned, kPage);
    EXPECT_EQ(page.total, static_cast<uint32_t>(kTracks));
    EXPECT_EQ(browsetest::ItemTitles(page.didl), Titles(kPage, 2 * kPage));
    EXPECT_FALSE(std::filesystem::exists(journal) && std::filesystem::file_size(journal) > 0)
        << "the journal was rolled back";
    EXPECT_EQ(ReadNumber(u"SELECT COUNT(*) FROM QuarnTable WHERE title LIKE 'Rewritten %';"), 0);
}

// An exception thrown while a page's tracks are read and written ends the
// page's reader before the connection it reads on, whether a pooled read
// connection or, when none can be had, the library object's own under
// BrowseMutex: no reader is left behind its connection or its lock, no read
// lock stays, and the next page answers.
TEST_F(BrowseWorkerPages, AnExceptionWhileAPageWritesItsItemsLeavesNoReaderBehind)
{
    for (const bool ownConnection : {false, true}) {
        SCOPED_TRACE(ownConnection ? "the library object's own connection" : "a pooled read connection");
        const auto db = MakeDb();
        const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
        ASSERT_EQ(Browse(*db, titles, 0, kPage).returned, kPage);
        if (ownConnection) {
            // No read connection can be opened on a file that is not there.
            std::lock_guard lock(BrowseMutex);
            db->MainDBPath = XStr((Instance() / "gone" / "FerndexMainDBv8.bin").c_str(), true);
        }
        TestBrowsePageHooks().trackRead = [](uint32_t) { throw std::runtime_error("thrown while a page is written"); };
        CallOnDestroy unhook([] { TestBrowsePageHooks().trackRead = nullptr; });

        EXPECT_THROW(Browse(*db, titles, kPage, kPage), std::runtime_error);

        TestBrowsePageHooks().trackRead = nullptr;
        {
            std::lock_guard lock(BrowseMutex);
            EXPECT_FALSE(IsInTransaction(db->MainDB));
        }
        XSqlDatabase writer;
        ASSERT_EQ(0, OpenDatabase(writer, XStr(MediaDatabaseFile().c_str(), true), 0));
        EXPECT_TRUE(ExecSQLIgnoreText(writer, u"UPDATE QuarnTable SET PlayCount = 0;")) << "no read lock is left";
        const Answer next = Browse(*db, titles, kPage, kPage);
        EXPECT_EQ(next.returned, kPage);
        EXPECT_EQ(browsetest::ItemTitles(next.didl), Titles(kPage, 2 * kPage));
    }
}

// Pages cut from a listing made before a scan rewrote or removed some of its
// files: every track still in the library is written once, each page is
// full, and TotalMatches counts what is left. (The removed files are on the
// second page: the page that finds a file gone leaves it out of the listing
// from then on.)
TEST_F(BrowseWorkerPages, PagesAcrossAScanAreFullAndRepeatNothing)
{
    struct Case {
        const char* name;
        std::vector<int> changed; // one on the page seen, the others on the pages to come
        std::vector<int> removed;
        uint32_t total;
    } const cases[] = {
        {"changed files", {5, 25, 30, 45}, {}, 60},
        {"removed files", {}, {22, 35}, 58},
        {"both", {3, 21, 59}, {30}, 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteNumberedTracks(kTracks);
        const auto db = MakeDb();
        const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
        const Answer first = Browse(*db, titles, 0, kPage);
        ASSERT_EQ(first.returned, kPage);
        std::vector<std::string> seen = browsetest::ItemTitles(first.didl);

        Rescan(c.changed, c.removed);

        for (uint32_t start = kPage; start < c.total; start += kPage) {
            const Answer page = Browse(*db, titles, start, kPage);
            ASSERT_EQ(page.result, 0);
            EXPECT_EQ(page.returned, std::min(kPage, c.total - start)) << "from " << start;
            EXPECT_EQ(page.total, c.total) << "from " << start;
            const std::vector<std::string> items = browsetest::ItemTitles(page.didl);
            seen.insert(seen.end(), items.begin(), items.end());
        }
        EXPECT_EQ(seen, Titles(0, kTracks, c.removed));
    }
}

// A track search lists the titles kept for the library generation: during a
// scan its pages find a rewritten file by its item id, as a Browse does.
TEST_F(BrowseWorkerPages, SearchPagesAcrossAScanAreFullAndRepeatNothing)
{
    const auto db = MakeDb();
    const char* criteria = R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "Title")";
    const auto search = [&db, criteria](uint32_t start) {
        Answer answer;
        answer.result = db->OnSearch(answer.didl, "*", "0", criteria, start, kPage, answer.returned, answer.total,
                                     Context(), answer.updateId);
        return answer;
    };
    const Answer first = search(0);
    ASSERT_EQ(first.returned, kPage);
    std::vector<std::string> seen = browsetest::ItemTitles(first.didl);

    Rescan({7, 20, 33, 41, 58}, {});

    for (uint32_t start = kPage; start < kTracks; start += kPage) {
        const Answer page = search(start);
        ASSERT_EQ(page.result, 0);
        EXPECT_EQ(page.returned, kPage) << "from " << start;
        EXPECT_EQ(page.total, static_cast<uint32_t>(kTracks)) << "from " << start;
        const std::vector<std::string> items = browsetest::ItemTitles(page.didl);
        seen.insert(seen.end(), items.begin(), items.end());
    }
    EXPECT_EQ(seen, Titles(0, kTracks));
}

// A file removed by a scan since the titles were kept is left out of a
// search's page, which is filled from the tracks after it, and TotalMatches
// no longer counts what the page met gone, as for a Browse: nor does any
// later page of the generation, which is cut from the titles without them.
TEST_F(BrowseWorkerPages, ASearchPageThatFindsFilesGoneIsFilledFromAfterThem)
{
    const auto db = MakeDb();
    const char* criteria = R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "Title")";
    const auto search = [&db, criteria](uint32_t start, uint32_t count) {
        Answer answer;
        answer.result = db->OnSearch(answer.didl, "*", "0", criteria, start, count, answer.returned, answer.total,
                                     Context(), answer.updateId);
        return answer;
    };
    ASSERT_EQ(search(0, kPage).returned, kPage);

    Rescan({}, {22, 35, 40, 41});
    const Answer page = search(kPage, kPage);
    const Answer last = search(kTracks - 5, kPage);

    EXPECT_EQ(page.result, 0);
    EXPECT_EQ(page.returned, kPage);
    EXPECT_EQ(page.total, static_cast<uint32_t>(kTracks - 4)) << "the gone files the page met";
    EXPECT_EQ(browsetest::ItemTitles(page.didl), Titles(20, 44, {22, 35, 40, 41}));
    EXPECT_EQ(last.returned, 1u);
    EXPECT_EQ(last.total, static_cast<uint32_t>(kTracks - 4));
    EXPECT_EQ(browsetest::ItemTitles(last.didl), Titles(kTracks - 1, kTracks));
}

// One Search walked in pages while a scan under way has removed files: the
// page that finds a file gone fills itself from the tracks after it and
// lowers TotalMatches, and from then on every page of every Search of the
// generation leaves the file out. No item comes twice, and TotalMatches
// never rises again.
TEST_F(BrowseWorkerPages, SearchPagesAcrossAScanRepeatNothingAndTheirTotalNeverRises)
{
    constexpr uint32_t kWalk = 10;
    const auto db = MakeDb();
    const Answer first = SearchTitles(*db, 0, kWalk);
    ASSERT_EQ(first.returned, kWalk);
    std::vector<std::string> seen = browsetest::ItemTitles(first.didl);

    Rescan({}, {14, 33});
    std::vector<uint32_t> totals;
    for (uint32_t start = kWalk; start < kTracks; start += kWalk) {
        const Answer page = SearchTitles(*db, start, kWalk);
        ASSERT_EQ(page.result, 0);
        if (page.returned == 0)
            break;
        totals.push_back(page.total);
        const std::vector<std::string> items = browsetest::ItemTitles(page.didl);
        seen.insert(seen.end(), items.begin(), items.end());
    }
    const Answer other = SearchTitles(*db, 0, 0, R"(dc:title contains "Title 00")");

    EXPECT_EQ(seen, Titles(0, kTracks, {14, 33}));
    EXPECT_EQ(totals, (std::vector<uint32_t>{59, 59, 58, 58, 58})) << "each drop counted once, from its page on";
    EXPECT_EQ(other.total, static_cast<uint32_t>(kTracks - 2)) << "another Search of the generation";
    EXPECT_EQ(browsetest::ItemTitles(other.didl), Titles(0, kTracks, {14, 33}));
}

// Pages of one container asked for on threads of their own. A page whose
// StartingIndex is held stops after reading its first track, its read lock
// held, until Release; the test can wait until a page has read its whole
// window, or waits for the earlier pages of its listing. Every page is let go
// and ended with the object.
class HeldPages {
public:
    using BrowsePage = std::function<Answer(uint32_t start, uint32_t count)>;

    HeldPages(BrowsePage browse, std::set<uint32_t> held) : browse_(std::move(browse)), held_(std::move(held))
    {
        for (const uint32_t start : held_)
            releases_[start] = std::make_unique<std::promise<void>>();
        for (const auto& [start, release] : releases_)
            released_[start] = release->get_future().share();
        TestBrowsePageHooks().trackRead = [this](uint32_t start) {
            std::shared_future<void> released;
            {
                std::lock_guard lock(lock_);
                if (!held_.contains(start) || !reached_.insert(start).second)
                    return;
                released = released_[start];
            }
            released.wait();
        };
        TestBrowsePageHooks().windowRead = [this](uint32_t start) {
            std::lock_guard lock(lock_);
            read_.insert(start);
        };
        TestBrowsePageHooks().waiting = [this](uint32_t start) {
            std::lock_guard lock(lock_);
            waiting_.insert(start);
        };
    }
    ~HeldPages()
    {
        for (const auto& [start, release] : releases_)
            Release(start);
        for (auto& [start, answer] : answers_) {
            if (answer.valid())
                answer.wait();
        }
        TestBrowsePageHooks() = {};
    }
    HeldPages(const HeldPages&) = delete;
    HeldPages& operator=(const HeldPages&) = delete;

    void Ask(uint32_t start, uint32_t count)
    {
        answers_[start] = std::async(std::launch::async, [this, start, count] { return browse_(start, count); });
    }
    bool WaitUntilHeld(uint32_t start)
    {
        return Eventually([&] {
            std::lock_guard lock(lock_);
            return reached_.contains(start);
        });
    }
    bool WaitUntilRead(uint32_t start)
    {
        return Eventually([&] {
            std::lock_guard lock(lock_);
            return read_.contains(start);
        });
    }
    bool WaitUntilWaiting(uint32_t start)
    {
        return Eventually([&] {
            std::lock_guard lock(lock_);
            return waiting_.contains(start);
        });
    }
    void Release(uint32_t start)
    {
        try {
            releases_.at(start)->set_value();
        } catch (const std::future_error&) {
        }
    }
    // The page's answer; fails the test when it is not there within the
    // bound against hanging.
    Answer Get(uint32_t start)
    {
        std::future<Answer>& answer = answers_.at(start);
        if (answer.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the page from " << start << " is not answered";
            Answer none;
            none.result = -99;
            return none;
        }
        return answer.get();
    }

private:
    BrowsePage browse_;
    std::set<uint32_t> held_;
    std::map<uint32_t, std::unique_ptr<std::promise<void>>> releases_;
    std::map<uint32_t, std::shared_future<void>> released_;
    std::map<uint32_t, std::future<Answer>> answers_;
    std::mutex lock_;
    std::set<uint32_t> reached_;
    std::set<uint32_t> read_;
    std::set<uint32_t> waiting_;
};

// Two pages of one kept listing read side by side while a scan under way has
// removed files: the later page is held by the test until the earlier one,
// which finds files gone and fills itself from the tracks after its window,
// has read its window. The later page must then be placed where the earlier
// one's drops put it (nothing repeated; past the shortened listing's end, an
// empty page), and every drop must reach the kept listing (TotalMatches
// counts them all).
TEST_F(BrowseWorkerPages, PagesReadSideBySideAcrossAScanRepeatNothingAndKeepEveryDrop)
{
    struct Case {
        const char* name;
        std::vector<int> removed;
        uint32_t laterStart;
        std::vector<std::string> earlierTitles;
        std::vector<std::string> laterTitles;
    } const cases[] = {
        {"a drop in each page", {25, 45}, 2 * kPage, Titles(20, 41, {25}), Titles(41, 60, {45})},
        {"the later page falls past the end", {25, 33}, 58, Titles(20, 42, {25, 33}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteNumberedTracks(kTracks);
        const auto db = MakeDb();
        const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
        ASSERT_EQ(Browse(*db, titles, 0, kPage).returned, kPage);
        Rescan({}, c.removed);
        const auto total = static_cast<uint32_t>(kTracks - c.removed.size());

        // The earlier page stops after its first track; the later one goes
        // on until it has read its window.
        HeldPages pages([&](uint32_t start, uint32_t count) { return Browse(*db, titles, start, count); }, {kPage});
        pages.Ask(kPage, kPage);
        ASSERT_TRUE(pages.WaitUntilHeld(kPage));
        pages.Ask(c.laterStart, kPage);
        ASSERT_TRUE(pages.WaitUntilRead(c.laterStart));
        pages.Release(kPage);
        const Answer second = pages.Get(kPage);
        const Answer third = pages.Get(c.laterStart);
        const Answer again = Browse(*db, titles, c.laterStart, kPage);

        EXPECT_EQ(browsetest::ItemTitles(second.didl), c.earlierTitles);
        EXPECT_EQ(second.returned, kPage);
        EXPECT_EQ(browsetest::ItemTitles(third.didl), c.laterTitles);
        EXPECT_EQ(third.returned, c.laterTitles.size());
        EXPECT_EQ(third.total, total) << "every drop counted";
        EXPECT_EQ(Kept(*db, titles).ListedTracks, static_cast<size_t>(total));
        EXPECT_EQ(again.total, total);
        EXPECT_EQ(browsetest::ItemTitles(again.didl), c.laterTitles);
    }
}

// A page that waits for the earlier pages of its listing in flight waits only
// for those asked for before it began to wait, not for ones asked for
// afterwards: with players asking for earlier windows all the time it would
// otherwise never be answered.
TEST_F(BrowseWorkerPages, APageDoesNotWaitForEarlierPagesAskedForWhileItWaits)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
    ASSERT_EQ(Browse(*db, titles, 0, kPage).returned, kPage);
    HeldPages pages([&](uint32_t start, uint32_t count) { return Browse(*db, titles, start, count); }, {10, kPage});

    pages.Ask(10, kPage);
    ASSERT_TRUE(pages.WaitUntilHeld(10));
    pages.Ask(2 * kPage, kPage);
    ASSERT_TRUE(pages.WaitUntilWaiting(2 * kPage));
    pages.Ask(kPage, kPage);
    ASSERT_TRUE(pages.WaitUntilHeld(kPage));
    pages.Release(10);
    const Answer first = pages.Get(10);
    const Answer last = pages.Get(2 * kPage);
    pages.Release(kPage);
    const Answer late = pages.Get(kPage);

    EXPECT_EQ(browsetest::ItemTitles(first.didl), Titles(10, 10 + kPage));
    EXPECT_EQ(browsetest::ItemTitles(last.didl), Titles(2 * kPage, 3 * kPage)) << "answered while the later ask is held";
    EXPECT_EQ(browsetest::ItemTitles(late.didl), Titles(kPage, 2 * kPage));
}

// A page reading its tracks holds a read lock on the media database. Held
// there by the test, a writer (as the scanner writes: the cross-process write
// lock, then a transaction whose commit waits for every read lock) and a
// play count (BrowseMutex, then the write lock) start. Let go, the page must
// go on without waiting for BrowseMutex: then the writer commits, the play
// count is written and the page is answered, none waiting on another's
// time-out.
TEST_F(BrowseWorkerPages, APageHoldingItsReadLockLetsAWriterAndAPlayCountFinish)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
    ASSERT_EQ(Browse(*db, titles, 0, kPage).returned, kPage);
    const int64_t played = ReadNumber(u"SELECT iId FROM QuarnTable ORDER BY id LIMIT 1;");
    XSqlDatabase writerDb;
    ASSERT_EQ(0, OpenDatabase(writerDb, XStr(MediaDatabaseFile().c_str(), true), 60000, XSqlOpen::ExistingOnly));

    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> pageHeld{false};
    std::atomic<bool> writing{false};
    TestBrowsePageHooks().trackRead = [&](uint32_t start) {
        if (start == kPage && !pageHeld.exchange(true))
            released.wait();
    };
    std::future<Answer> page;
    std::future<std::string> writer;
    struct Ending {
        std::promise<void>& release;
        std::future<Answer>& page;
        std::future<std::string>& writer;
        ~Ending()
        {
            try {
                release.set_value();
            } catch (const std::future_error&) {
            }
            if (page.valid())
                page.wait();
            if (writer.valid())
                writer.wait();
            TestBrowsePageHooks() = {};
        }
    } ending{release, page, writer};

    page = std::async(std::launch::async, [&] { return Browse(*db, titles, kPage, kPage); });
    ASSERT_TRUE(Eventually([&] { return pageHeld.load(); }));
    writer = std::async(std::launch::async, [&] {
        MediaDatabaseWriteLock lock;
        if (!lock.Acquire())
            return std::string("no write lock");
        XStr error;
        const bool begun =
            ExecSQL(writerDb, u"BEGIN IMMEDIATE; UPDATE QuarnTable SET FileWriteTime = FileWriteTime + 1;", error);
        writing = true;
        const bool committed = begun && ExecSQL(writerDb, u"COMMIT;", error);
        if (!committed)
            (void)ExecSQLIgnoreText(writerDb, u"ROLLBACK;");
        lock.Release();
        return committed ? std::string() : error.ToUtf8();
    });
    ASSERT_TRUE(Eventually([&] { return writing.load(); }));
    db->QueuePlaycountJob("http://127.0.0.1:26125/content/d" + std::to_string(played) + ".flac");
    // The play count holds BrowseMutex while it waits for the write lock.
    ASSERT_TRUE(Eventually([] {
        if (!BrowseMutex.try_lock())
            return true;
        BrowseMutex.unlock();
        return false;
    }));
    release.set_value();

    ASSERT_EQ(page.wait_for(30s), std::future_status::ready) << "the page waits for BrowseMutex";
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready) << "the writer's commit waits for the page";
    ASSERT_TRUE(db->JobPool.WaitAllIdle(30000));
    const Answer answer = page.get();
    EXPECT_EQ(answer.returned, kPage);
    EXPECT_EQ(browsetest::ItemTitles(answer.didl), Titles(kPage, 2 * kPage));
    EXPECT_EQ(writer.get(), "");
    EXPECT_EQ(ReadNumber((u"SELECT PlayCount FROM QuarnTable WHERE iId = " +
                          std::u16string(XStr::FromInt64(played).View()) + u";").c_str()),
              1);
}

} // namespace
