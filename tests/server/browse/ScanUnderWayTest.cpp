// What a player is offered while a scan writes: the scanner commits its
// tracks in batches long before it raises the library generation at its end,
// and every changed file it writes again gets a new row that the sort tables
// of the generation do not hold. Listings made meanwhile show those tracks
// with their albums, artists and genres, menus hold every value the tracks
// carry, and Search finds the tracks by them.

#include "BrowseTestSupport.h"

#include "foundation/core/MD5.h"
#include "foundation/core/XRandom.h"
#include "server/browse/BrowseWorker.h"
#include "server/library/RecentlyPlayed.h"

#include "tests/server/library/LibraryFixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using browsetest::Answer;
using browsetest::BrowseTest;
using browsetest::ChildText;
using browsetest::ItemElements;
using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;

namespace {

// A request a player makes.
struct Request {
    const char* name;
    std::vector<std::u16string> walk;   // names from the root, browsed in turn
    const char* search = nullptr;       // a Search of the container walked to instead
    bool metadataOfFirstItem = false;   // the BrowseMetadata of the walk's first item
};

const Request kRequests[] = {
    {"an album menu", {u"Album", u"[All Albums]"}},
    {"an album's tracks", {u"Album", u"[All Albums]", u"First Light"}},
    {"an album of several artists", {u"Album", u"[All Albums]", u"Summer Mix '99"}},
    {"every title", {u"Title", u"[All Titles]"}},
    {"an album artist's albums", {u"Album Artist", u"[All Album Artists]", u"Kim Dell"}},
    {"a genre", {u"Genre", u"Folk"}},
    {"albums by artist", {u"Additional", u"Album by Artist"}},
    {"a playing track's metadata", {u"Album", u"[All Albums]", u"Paper Boats"}, nullptr, true},
    {"recent tracks", {u"Additional", u"Recent Tracks"}},
    {"a search by album", {}, R"(upnp:album = "First Light")"},
    {"a search by artist", {}, R"(upnp:artist = "Kim Dell")"},
    {"a search by genre", {}, R"(upnp:genre = "Folk" and upnp:class derivedfrom "object.item.audioItem")"},
    {"a search by artist in a genre", {u"Genre", u"Folk"}, R"(upnp:artist = "Kim Dell")"},
    {"a search by artist in an album", {u"Album", u"[All Albums]", u"First Light"}, R"(upnp:artist = "Juno Barrow")"},
};

class ScanUnderWay : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        WriteDefaultBrowseTree();
        // Two tracks played, the newest first.
        for (const char16_t* played :
             {u"/music/Juno Barrow/First Light/02 - Low Tide.flac", u"/music/Kim Dell/Quiet Year/01 - Snowfall.flac"})
            ASSERT_TRUE(AddRecentlyPlayed(PathHash(XStr(played)), 100));
    }

    static Answer Search(clsDBInterface& db, std::string_view criteria, std::string_view container = "0")
    {
        Answer answer;
        answer.result = db.OnSearch(answer.didl, "*", container, criteria, 0, 0, answer.returned, answer.total,
                                    Context(), answer.updateId);
        return answer;
    }

    // The object a request asks for at its end: the container walked to,
    // or the first item listed there for a BrowseMetadata; "" when missing.
    static std::string Target(clsDBInterface& db, const Request& request)
    {
        const std::string id = Walk(db, "0", request.walk);
        if (id.empty() || !request.metadataOfFirstItem)
            return id;
        const std::vector<DidlXmlElement> items = ItemElements(Browse(db, id).didl);
        return items.empty() ? std::string() : std::string(*items.front().FindAttribute("id"));
    }

    // What the request's last step answered for its target, as one text.
    static std::string Ask(clsDBInterface& db, const Request& request, const std::string& target)
    {
        if (target.empty())
            return "(not found)";
        const Answer answer = request.search              ? Search(db, request.search, target)
                              : request.metadataOfFirstItem ? Metadata(db, target)
                                                            : Browse(db, target);
        return std::to_string(answer.result) + " " + std::to_string(answer.total) + "\n" + answer.didl;
    }

    // What a request answered, as one text.
    static std::string Answered(clsDBInterface& db, const Request& request)
    {
        return Ask(db, request, Target(db, request));
    }

    // What each request answers before any scan, each checked to answer
    // something (a comparison with an empty answer would prove nothing).
    std::vector<std::string> AnswersBeforeTheScan(std::span<const Request> requests)
    {
        const auto db = MakeDb();
        std::vector<std::string> answers;
        for (const Request& request : requests) {
            answers.push_back(Answered(*db, request));
            EXPECT_TRUE(answers.back().starts_with("0 ") && !answers.back().starts_with("0 0\n"))
                << request.name << " answers something before the scan: " << answers.back();
        }
        return answers;
    }
};

// A way a read of a library object's own connection fails.
struct ReadFailure {
    enum class Kind {
        // The statements that read the column named text (of any table)
        // cannot be prepared: the authorizer refuses them.
        RefusedColumn,
        // The statements whose SQL holds text (every one when text is
        // empty) fail as they step, with SQLITE_INTERRUPT, as a read that
        // hits an I/O error, a busy time-out or a hot journal fails.
        FailingStep,
    };
    Kind kind;
    const char* text;
};

// The link rows of tracks new to the sort tables cannot be read, as their
// values are read (with their entry order), while the track queries and the
// menus' filters still run.
constexpr ReadFailure kTrackValuesFail{ReadFailure::Kind::RefusedColumn, "entryorder"};
constexpr ReadFailure kEveryStepFails{ReadFailure::Kind::FailingStep, ""};

// Makes reads of a library object's own connection fail while it lives.
class FailingReads {
public:
    FailingReads(clsDBInterface& db, ReadFailure failure) : db_(db.MainDB), failure_(failure)
    {
        std::lock_guard lock(BrowseMutex);
        if (failure.kind == ReadFailure::Kind::RefusedColumn)
            sqlite3_set_authorizer(db_.Get(), &RefuseColumn, this);
        else
            sqlite3_progress_handler(db_.Get(), 1, &Interrupt, this);
    }
    ~FailingReads()
    {
        std::lock_guard lock(BrowseMutex);
        sqlite3_set_authorizer(db_.Get(), nullptr, nullptr);
        sqlite3_progress_handler(db_.Get(), 0, nullptr, nullptr);
    }
    FailingReads(const FailingReads&) = delete;
    FailingReads& operator=(const FailingReads&) = delete;

private:
    static int RefuseColumn(void* self, int action, const char*, const char* column, const char*, const char*)
    {
        const std::string_view refused = static_cast<const FailingReads*>(self)->failure_.text;
        return action == SQLITE_READ && column && std::string_view(column) == refused ? SQLITE_DENY : SQLITE_OK;
    }
    // Interrupts the step under way when a statement that runs (the one
    // stepping) holds the text.
    static int Interrupt(void* self)
    {
        const FailingReads& reads = *static_cast<const FailingReads*>(self);
        const std::string_view text = reads.failure_.text;
        if (text.empty())
            return 1;
        sqlite3* const db = reads.db_.Get();
        for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement;
             statement = sqlite3_next_stmt(db, statement)) {
            if (sqlite3_stmt_busy(statement) && std::string_view(sqlite3_sql(statement)).find(text) != std::string_view::npos)
                return 1;
        }
        return 0;
    }

    XSqlDatabase& db_;
    ReadFailure failure_;
};

// When the Search titles were read, as far as a scan that writes the whole
// library again is concerned.
enum class TitlesRead {
    BeforeTheScan,    // kept from a Search before the scan began
    DuringIt,         // read by the first Search after the scan wrote
    BetweenTwoWrites, // read after a first write, then every file written again
};

// Every request answers during a scan that has written the whole library
// again exactly as before it: nothing of a track is lost for want of its new
// row in the sort tables. Search answers from titles kept before the scan
// began (the rewritten files found by their item ids), from titles read
// during it (their new rows), or from titles read between two writes of the
// same files (a tag editor saving twice): rows that are gone again, whose
// files are found by their item ids in their newest rows.
TEST_F(ScanUnderWay, EveryAnswerWhileTheLibraryIsWrittenAgainEqualsTheOneBefore)
{
    const std::vector<std::string> before = AnswersBeforeTheScan(kRequests);
    const struct {
        const char* name;
        TitlesRead titles;
    } cases[] = {
        {"search titles kept before the scan", TitlesRead::BeforeTheScan},
        {"search titles read during it", TitlesRead::DuringIt},
        {"search titles read between two writes of every file", TitlesRead::BetweenTwoWrites},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto db = MakeDb();
        ASSERT_EQ(0, Browse(*db, "0").result);
        if (c.titles == TitlesRead::BeforeTheScan) {
            ASSERT_EQ(0, Search(*db, R"(dc:title contains "e")").result);
        }

        RewriteFixtureLibraryMidScan();
        if (c.titles == TitlesRead::BetweenTwoWrites) {
            ASSERT_EQ(0, Search(*db, R"(dc:title contains "e")").result);
            RewriteFixtureLibraryMidScan();
        }

        for (size_t i = 0; i < std::size(kRequests); ++i) {
            SCOPED_TRACE(kRequests[i].name);
            EXPECT_EQ(before[i], Answered(*db, kRequests[i]));
        }
    }
}

// A value that only files new to the library carry is offered in the menus
// listed after their rows were committed, and their tracks carry it.
TEST_F(ScanUnderWay, AValueOnlyANewFileCarriesIsListedWithItsTrack)
{
    const auto db = MakeDb();
    ASSERT_EQ(0, Browse(*db, "0").result);
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/Nova Field/Late Addition/01 - Comet.flac")
                             .Set(u"artist", {u"Nova Field"})
                             .Set(u"album artist", {u"Nova Field"})
                             .Set(u"album", {u"Late Addition"})
                             .Set(u"genre", {u"Space Rock"})
                             .Typed(u"title", u"Comet")
                             .Typed(u"track", u"1"));
    }

    const std::string album = Walk(*db, "0", {u"Album", u"[All Albums]", u"Late Addition"});
    const std::string genre = Walk(*db, "0", {u"Genre", u"Space Rock"});
    const std::string artist = Walk(*db, "0", {u"Album Artist", u"[All Album Artists]", u"Nova Field"});

    ASSERT_FALSE(album.empty()) << "the album menu offers the new album";
    EXPECT_FALSE(genre.empty()) << "the genre menu offers the new genre";
    EXPECT_FALSE(artist.empty()) << "the album artist menu offers the new album artist";
    const std::vector<DidlXmlElement> items = ItemElements(Browse(*db, album).didl);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ("Late Addition", ChildText(items[0], "upnp", "album"));
    EXPECT_EQ("Nova Field", ChildText(items[0], "upnp", "artist"));
    EXPECT_EQ("Space Rock", ChildText(items[0], "upnp", "genre"));
}

// A read that fails while a request is listed fails the request (UPnP
// 800): no track is listed or written without its values, no list cut short
// is answered or kept, and the next request, read whole, answers as before.
// The track values are read from the database only for the tracks a scan
// under way has written since the sort tables were read.
TEST_F(ScanUnderWay, AFailedReadFailsTheRequestAndTheNextOneAnswersWhole)
{
    const Request requests[] = {
        {"a playing track's metadata", {u"Album", u"[All Albums]", u"Paper Boats  [Kim Dell]"}, nullptr, true},
        {"recent tracks", {u"Additional", u"Recent Tracks"}},
        {"every title (kept for paging)", {u"Title", u"[All Titles]"}},
        {"an album menu", {u"Album", u"[All Albums]"}},
        {"a search by artist", {}, R"(upnp:artist = "Kim Dell")"},
    };
    const struct {
        const char* name;
        ReadFailure failure;
    } failures[] = {
        {"track values cannot be read", kTrackValuesFail},
        {"every step fails", kEveryStepFails},
    };
    // A player without an override entry: the settings' decorations, the
    // artist after each title among them.
    WriteList("OverrideSettings.txt", {u"=Another Player"});
    const std::string failed = std::to_string(kBrowseReadFailed) + " 0\n";
    const std::vector<std::string> before = AnswersBeforeTheScan(requests);
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        for (size_t i = 0; i < std::size(requests); ++i) {
            SCOPED_TRACE(requests[i].name);
            const auto db = MakeDb();
            ASSERT_EQ(0, Browse(*db, "0").result);
            RewriteFixtureLibraryMidScan();
            const std::string target = Target(*db, requests[i]);
            ASSERT_FALSE(target.empty());

            std::string whileFailing;
            {
                FailingReads reads(*db, f.failure);
                whileFailing = Ask(*db, requests[i], target);
            }
            const std::string next = Ask(*db, requests[i], target);

            EXPECT_EQ(failed, whileFailing);
            EXPECT_EQ(before[i], next);
        }
    }
}


// A query a listing needs that fails as it steps, or cannot be prepared,
// fails the request (UPnP 800) rather than answer without what it left out
// (an album menu by release without its years, an album's titles without
// their artists, a selection drawn from no candidates, a track list cut
// short), and nothing of it is kept: the next request answers whole.
TEST_F(ScanUnderWay, AFailedQueryFailsTheRequestAndTheNextOneAnswersWhole)
{
    const auto step = ReadFailure::Kind::FailingStep;
    const auto refused = ReadFailure::Kind::RefusedColumn;
    const struct {
        Request request;
        ReadFailure failure;
    } cases[] = {
        {{"an album menu by release (its years)", {u"Additional", u"Album by Release"}},
         {step, "FROM t_album_to_quarn AS T JOIN"}},
        {{"an album of several artists (their count)",
          {u"Album", u"[All Albums]", u"Summer Mix '99  [Various Artists]"}},
         {step, "COUNT(DISTINCT t_artist)"}},
        {{"recent albums (the tracks' rows)", {u"Additional", u"Recent Albums"}},
         {step, "SELECT id,iID FROM QuarnTable;"}},
        {{"a jukebox album selection (its candidates)", {u"Additional", u"Jukebox Album Selection"}},
         {step, "SELECT id, iid, rating FROM QuarnTable"}},
        {{"a jukebox track selection (its candidates)", {u"Additional", u"Jukebox Track Selection"}},
         {step, "SELECT id, iid, rating FROM QuarnTable"}},
        {{"an album's tracks (the query does not prepare)",
          {u"Album", u"[All Albums]", u"First Light  [Juno Barrow]"}},
         {refused, "disc"}},
        {{"an album menu (the query does not prepare)", {u"Album", u"[All Albums]"}}, {refused, "compilation"}},
    };
    // A player without an override entry: the settings' decorations, the
    // artist before each title of an album of several artists among them.
    WriteList("OverrideSettings.txt", {u"=Another Player"});
    const std::string failed = std::to_string(kBrowseReadFailed) + " 0\n";
    // The jukebox draws at random: each compared answer draws the same.
    constexpr uint32_t kSeed = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.name);
        std::string before;
        {
            const auto db = MakeDb();
            const std::string target = Target(*db, c.request);
            SeedRandom(kSeed);
            before = Ask(*db, c.request, target);
        }
        ASSERT_TRUE(before.starts_with("0 ") && !before.starts_with("0 0\n")) << "it answers something: " << before;
        const auto db = MakeDb();
        ASSERT_EQ(0, Browse(*db, "0").result);
        const std::string target = Target(*db, c.request);
        ASSERT_FALSE(target.empty());

        std::string whileFailing;
        {
            FailingReads reads(*db, c.failure);
            whileFailing = Ask(*db, c.request, target);
        }
        SeedRandom(kSeed);
        const std::string next = Ask(*db, c.request, target);

        EXPECT_EQ(failed, whileFailing);
        EXPECT_EQ(before, next);
    }
}

} // namespace
