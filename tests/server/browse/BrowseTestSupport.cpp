/*
 * Gives the browse tests their library, their requests and their ways to read an answer. A table
 * of albums is turned into tracks and written through LibraryFixture, while large numbered
 * libraries go through the scanner's helper program. Tests then make a database, send requests
 * with Browse or Metadata, and look either at the DIDL text or at the listing the database kept in
 * its cache. Walk and Listing depend on that second way: they browse first and then pick up the
 * kept listing. Code that touches the cache or the containers mostly takes BrowseMutex itself, so
 * tests call these helpers without holding it.
 */
#include "BrowseTestSupport.h"

#include "ScannerWrites.h"

#include "foundation/core/XStrList.h"
#include "server/browse/TrackLists.h"
#include "server/browse/BrowseMetadata.h"
#include "server/browse/BrowseServices.h"
#include "server/browse/BrowseWorker.h"
#include "server/browse/ChildrenDispatch.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/browse/SqlFilter.h"
#include "server/didl/DidlText.h"
#include "server/library/UserFileAnswers.h"

#include "tests/support/RunProgram.h"
#include "tests/support/XmlCheck.h"

#include "tests/server/library/LibraryFixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using libraryfixture::FixtureTrack;
using libraryfixture::FixtureValue;
using libraryfixture::LibraryFixture;

namespace browsetest {

namespace {

// One track of the fixture: its title, its artists (none: the album
// artist's), its rating and its type text.
struct FixtureSong {
    // Lets a table row be as short as {u"Slow Water"}, which means rating 0, type FLAC and the
    // album artist's name. The parameters are ordered by how often rows set them, not in the order
    // of the fields.
    FixtureSong(std::u16string title, int rating = 0, std::u16string type = u"FLAC",
                std::vector<FixtureValue> artists = {})
        : title(std::move(title)), artists(std::move(artists)), rating(rating), type(std::move(type))
    {
    }
    std::u16string title;
    std::vector<FixtureValue> artists;
    int rating;
    std::u16string type;
};

// One album: its album artist (with sort text), its year as the tag gives
// it, its genres and its tracks.
struct FixtureAlbum {
    FixtureValue albumArtist;
    std::u16string album;
    std::u16string year;
    std::vector<std::u16string> genres;
    std::vector<FixtureSong> songs;
    // The fields from here on have defaults, so a row may end after its songs. They are filled by
    // position: a row that sets a bit rate has to give the compilation flag first.
    bool compilation = false;
    int bitrate = 900000;
    std::u16string composer = u"";
    std::u16string conductor = u"";
};

// The second text is the sort text; an empty one means the artist has none.
const FixtureValue kJuno{u"Juno Barrow", u"Barrow, Juno"};
const FixtureValue kQuiet{u"The Quiet Hours", u"Quiet Hours, The"};
const FixtureValue kKim{u"Kim Dell", u""};
const FixtureValue kOstro{u"Ostro", u""};
const FixtureValue kLumen{u"Lumen", u""};
const FixtureValue kElan{u"\u00C9lan Vital", u""};
const FixtureValue kHero{u"8 Bit Hero", u""};
const FixtureValue kAda{u"Ada Stone", u""};
const FixtureValue kZephyr{u"Zephyr Quartet", u""};
const FixtureValue kMira{u"Mira Sol", u""};

// 40 tracks: an artist sorted "Barrow, Juno", a track by two artists (the
// second one on no other track), the
// years 95 and 1995, a compilation, ratings 0 to 10, a genre "50%_off",
// texts with quotes, apostrophes and "--", an accented name, a name that
// begins with a digit, an album without a year, bit rates.
const std::vector<FixtureAlbum>& FixtureAlbums()
{
    // The order of rows and songs counts, because file times are dealt out along it: a song put in
    // the middle moves every later file by one second. The three type texts of Ostro's album are
    // there for SQL's LIKE: "50%_off" taken as an unescaped pattern matches all three of them,
    // while as plain text it matches only itself.
    static const std::vector<FixtureAlbum> albums = {
        {kJuno, u"First Light", u"1995", {u"Folk"},
         {{u"Dawn Song", 10}, {u"Low Tide", 9}, {u"Lanterns", 8}, {u"Open Road", 2}}, false, 900000, u"Juno Barrow"},
        {kQuiet, u"Harbour", u"95", {u"Ambient"}, {{u"Harbour Lights", 6}, {u"Fog Bell", 5}, {u"Slow Water"}, {u"Pier 9"}}},
        {kKim, u"Paper Boats", u"2003", {u"50%_off"},
         {{u"Paper Boats", 7, u"MP3"}, {u"Fold", 4, u"MP3"}, {u"Two Voices", 3, u"MP3", {kKim, kMira}},
          {u"Crease", 1, u"MP3"}},
         false, 320000},
        {kKim, u"Quiet Year", u"2003", {u"50%_off", u"Folk"}, {{u"Snowfall"}, {u"Thaw"}}, false, 320000},
        {kOstro, u"Say \"Hello\"", u"2010", {u"Rock 'n' Roll"},
         {{u"It's -- Over", 0, u"50%_off"}, {u"Hello Again", 0, u"50 and more_off"}, {u"Static", 0, u"50%-off"}},
         false, 256000},
        {{u"Various Artists", u""}, u"Summer Mix '99", u"1999", {u"Pop"},
         {{u"Sunburn", 0, u"FLAC", {kJuno}},
          {u"Cold Drink", 0, u"FLAC", {kKim}},
          {u"Neon", 0, u"FLAC", {kLumen}},
          {u"Chiptune Beach", 0, u"FLAC", {kHero}},
          {u"Shout", 0, u"Mix 'n' \"Match\" --", {kOstro}}},
         true, 128000},
        {kLumen, u"--Night--", u"2021", {u"Electronic"}, {{u"Glow", 10}, {u"Pulse", 9}, {u"Drift", 6}, {u"Fade", 2}},
         false, 128000},
        {kElan, u"\u00C4rzte Tribute", u"1987", {u"Rock 'n' Roll"}, {{u"Erste"}, {u"Zweite"}, {u"Dritte"}}},
        {kHero, u"Pixels", u"", {u"Electronic"}, {{u"Start"}, {u"Select"}, {u"Continue"}}},
        {kAda, u"Singles", u"1995", {u"Folk"}, {{u"Loose Track"}}},
        {kAda, u"Stone Age", u"2021", {u"Folk"}, {{u"Flint"}, {u"Bronze"}, {u"Iron"}}},
        {kZephyr, u"Strings", u"1990", {u"Classical"}, {{u"Allegro"}, {u"Adagio"}, {u"Scherzo"}, {u"Finale"}}, false,
         900000, u"Kim Dell", u"Ana Ruiz"},
    };
    return albums;
}

std::u16string Number(int64_t n)
{
    return std::u16string(XStr::FromInt64(n).View());
}

std::string Utf8(std::u16string_view text)
{
    return XStr(text).ToUtf8();
}

fs::path GoldenFolder()
{
    return fs::path(TUNDO_BROWSE_GOLDEN_DIR);
}

// The track of one song of a fixture album: its number on the album, the
// time its file was made.
FixtureTrack MakeFixtureTrack(const FixtureAlbum& album, const FixtureSong& song, int number, int64_t made)
{
    // Padded to two digits for the file name only, so 3 gives "03" and 10 stays "10"; the track
    // tag below gets the plain number. A path reads "/music/Ostro/Pixels/03 - Static.flac" in
    // form, and ends in .flac whatever the type text says.
    const std::u16string number2 = (number < 10 ? u"0" : u"") + Number(number);
    FixtureTrack track(u"/music/" + album.albumArtist.stored + u"/" + album.album + u"/" + number2 + u" - " +
                       song.title + u".flac");
    // A song without artists of its own takes over the album artist together with the sort text.
    track.Sorted(u"artist", song.artists.empty() ? std::vector<FixtureValue>{album.albumArtist} : song.artists)
        .Sorted(u"album artist", {album.albumArtist})
        .Set(u"album", {album.album})
        .Set(u"genre", album.genres)
        .Typed(u"title", song.title)
        .Typed(u"track", Number(number))
        .Typed(u"disc", u"1/1")
        .Typed(u"type", song.type)
        .Typed(u"rating", Number(song.rating))
        .Typed(u"compilation", album.compilation ? u"1" : u"0")
        .Typed(u"bitrate", Number(album.bitrate))
        .Typed(u"bits", u"16")
        .Typed(u"channels", u"2")
        .Typed(u"frequency", u"44100")
        .Typed(u"lengthms", u"180000");
    // An empty text in the table means that the track has no such tag at all, not a tag with an
    // empty value; the same goes for composer and conductor.
    if (!album.year.empty())
        track.Typed(u"year", album.year);
    if (!album.composer.empty())
        track.Set(u"composer", {album.composer});
    if (!album.conductor.empty())
        track.Set(u"conductor", {album.conductor});
    track.fileCreateTime = made;
    return track;
}

// Files are made in the order of the fixture table, one second apart, from
// this time on.
constexpr int64_t kFirstFileTime = 1700000001;

// Writes (or writes again) every track of the fixture table.
void WriteFixtureTracks(LibraryFixture& library)
{
    // Runs on across albums while the track number starts again at 1: First Light takes 1700000001
    // to 1700000004 and Harbour begins at 1700000005.
    int64_t made = kFirstFileTime;
    for (const FixtureAlbum& album : FixtureAlbums()) {
        int number = 0;
        for (const FixtureSong& song : album.songs)
            (void)library.AddTrack(MakeFixtureTrack(album, song, ++number, made++));
    }
}

} // namespace

void BrowseTest::WriteFixtureLibrary()
{
    LibraryFixture library(Instance());
    library.Begin();
    WriteFixtureTracks(library);
    // Ends the scan before the commit; this call is the one difference from
    // RewriteFixtureLibraryMidScan.
    library.FinishScan();
    library.Commit();
}

// Commits without FinishScan, so a database sees the tracks written again but not the end of the
// scan that wrote them.
void BrowseTest::RewriteFixtureLibraryMidScan()
{
    LibraryFixture library(Instance());
    library.Begin();
    WriteFixtureTracks(library);
    library.Commit();
}

void BrowseTest::AddFixtureSong(std::u16string_view album, const std::u16string& title)
{
    // The new file is one second younger than the last one of the table: with 40 songs there it
    // gets 1700000041. Time and track number come from the table and not from the library, so a
    // second call for the same album gets the same two values.
    int64_t made = kFirstFileTime;
    for (const FixtureAlbum& candidate : FixtureAlbums())
        made += static_cast<int64_t>(candidate.songs.size());
    for (const FixtureAlbum& candidate : FixtureAlbums()) {
        // The title has to match exactly. When no album does, nothing is written and the test
        // fails below.
        if (candidate.album != album)
            continue;
        LibraryFixture library(Instance());
        library.Begin();
        (void)library.AddTrack(
            MakeFixtureTrack(candidate, FixtureSong(title), static_cast<int>(candidate.songs.size()) + 1, made));
        library.FinishScan();
        library.Commit();
        return;
    }
    ADD_FAILURE() << "no fixture album " << Utf8(album);
}

// Five digits, as in "/music/big/00007.flac", so that the order of the texts is the order of the
// numbers up to 99999.
std::u16string BrowseTest::NumberedTrackPath(int i)
{
    return u"/music/big/" + std::u16string(XStr::Formatted(u"%05d", i).View()) + u".flac";
}

// Writes through the scanner's program in one run instead of through LibraryFixture. Path, title
// and file time all follow from the index, so a test can work out what a given track must look
// like.
void BrowseTest::WriteNumberedTracks(int count, const std::function<int(int)>& rating)
{
    // Called for its effect alone, before the scanner's program starts.
    Instance();
    std::vector<ScannedTrack> tracks;
    tracks.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ScannedTrack& track = tracks.emplace_back();
        track.path = NumberedTrackPath(i);
        track.tags = {{u"title", u"Title " + std::u16string(XStr::Formatted(u"%05d", i).View())}};
        // Without a rating function the tracks carry no rating tag, which is not the same as a
        // rating of 0.
        if (rating)
            track.tags.emplace_back(u"rating", Number(rating(i)));
        track.fileCreateTime = i;
    }
    // A failed ASSERT leaves only this function; the calling test runs on unless it checks for the
    // failure.
    ASSERT_TRUE(WriteTracksAsTheScannerDoes(BROWSE_TEST_SCANNER, tracks));
}

void BrowseTest::WriteBrowseTree(const std::vector<std::u16string>& lines)
{
    WriteList("TundoUPnPDefinedBrowseTreev7.txt", lines);
}

void BrowseTest::WriteDefaultBrowseTree()
{
    XStrList lines;
    // Taken from the server's own default, so the tests follow a change to it; it still goes
    // through the tree file, as a user's own tree does.
    GetDefaultBrowseTree(lines);
    std::vector<std::u16string> list;
    for (int64_t i = 0; i < lines.GetCount(); ++i)
        list.emplace_back(lines.At(i).View());
    WriteBrowseTree(list);
}

std::unique_ptr<clsDBInterface> BrowseTest::MakeDb(const std::function<void(LibraryServices&)>& adjust)
{
    Instance();
    LibraryServices services;
    AddBrowseServices(services);
    // Runs after the standard browse services are filled in, so a test can replace any of them,
    // and before they are moved into the database.
    if (adjust)
        adjust(services);
    return std::make_unique<clsDBInterface>(std::move(services));
}

BrowseRequestContext BrowseTest::Context(const char* userAgent, const char* remote, const char* local)
{
    BrowseRequestContext context;
    // A null user agent leaves the field as the context was made, which stands for a control point
    // that sent none.
    if (userAgent)
        context.controlPoint.userAgent = userAgent;
    context.controlPoint.remoteAddress = remote;
    context.localAddress = local;
    // Both base URLs are built from the local address, so a test that changes it also changes the
    // links in the answer.
    context.contentBaseUrl = std::string("http://") + local + ":26125/content";
    context.artBaseUrl = std::string("http://") + local + ":26125/aa";
    return context;
}

// A start and a count of 0 ask for the whole listing.
Answer BrowseTest::Browse(clsDBInterface& db, std::string_view objectId, uint32_t start, uint32_t count,
                          const BrowseRequestContext& context, const char* filter)
{
    Answer answer;
    // The call appends to a text that already holds the opening, as a real answer does. The
    // opening is cut off again afterwards, so a request that adds nothing leaves an empty didl.
    answer.didl = kDidlOpen;
    answer.result = db.OnBrowseDirectChildren(answer.didl, filter, objectId, start, count, answer.returned,
                                              answer.total, context, false, XStr(), answer.updateId);
    answer.didl.erase(0, kDidlOpen.size());
    return answer;
}

Answer BrowseTest::Metadata(clsDBInterface& db, std::string_view objectId, const BrowseRequestContext& context)
{
    Answer answer;
    // Opened and cut in the same way as in Browse, so the two kinds of answer can be compared.
    answer.didl = kDidlOpen;
    answer.result = BrowseMetadata(db, answer.didl, "*", objectId, answer.returned, answer.total, context,
                                   answer.updateId);
    answer.didl.erase(0, kDidlOpen.size());
    return answer;
}

// Looks up the listing that an earlier Browse left in the cache and gives null when there is none.
// The cache goes on owning it, so the pointer is good only as long as the record stays there.
const BrowseResult* BrowseTest::FindKept(clsDBInterface& db, std::string_view objectId)
{
    std::lock_guard lock(BrowseMutex);
    XStr id;
    id.SetFromUtf8(objectId);
    const int32_t index = db.ResolveShortContainerId(id);
    const DidlResultList* list = db.DidlCache.CurrentList;
    // A name path's answer is its target's listing, the newest one.
    if (list && !list->Records.empty() && db.GetContainer(index).ContainerLong.Find(u"&+&") > 0)
        return list->Records.back().get();
    if (list) {
        // Searched from the newest back, so that the latest listing of a container wins if the
        // list holds more than one.
        for (auto it = list->Records.rbegin(); it != list->Records.rend(); ++it) {
            if ((*it)->ContainerIndex == index)
                return it->get();
        }
    }
    return nullptr;
}

const BrowseResult& BrowseTest::Kept(clsDBInterface& db, std::string_view objectId)
{
    if (const BrowseResult* kept = FindKept(db, objectId))
        return *kept;
    ADD_FAILURE() << "no listing kept for " << objectId;
    // An empty listing that lives as long as the program, so the caller gets a valid reference and
    // can go on after the recorded failure.
    static const BrowseResult none;
    return none;
}

std::unique_ptr<BrowseResult> BrowseTest::ListChildren(clsDBInterface& db, std::string_view objectId)
{
    // As a request lists: the user's files it needs are read with the lock
    // let go, and the listing made again with them.
    std::unique_ptr<BrowseResult> listing;
    (void)AnswerWithUserFiles([&] {
        // The lock belongs to one pass of the lambda, so it is free again while files are read
        // between passes. The guard is declared after it and is therefore destroyed first, still
        // under the lock.
        std::lock_guard lock(BrowseMutex);
        auto flush = db.MakeFlushGuard();
        // Made anew in each pass, so children found before a file was missing do not appear twice.
        listing = std::make_unique<BrowseResult>();
        XStr id;
        id.SetFromUtf8(objectId);
        const int32_t index = ResolveRequestContainer(db, id);
        // An id that does not resolve gives an empty listing, not a null pointer.
        if (index < 0)
            return 0;
        InitBrowseResult(db, *listing, index, db.LibraryUpdateId, XStr());
        GetChildren(db, index, *listing, db.ResolveControlPointOptions());
        return 0;
    });
    return listing;
}

// Compares the full name, case included, and takes the first child that fits; -1 means there is
// none.
int32_t BrowseTest::ChildNamed(clsDBInterface& db, const BrowseResult& listing, std::u16string_view name)
{
    for (int32_t index : listing.Containers) {
        if (db.GetContainer(index).Name.View() == name)
            return index;
    }
    return -1;
}

// Takes the lock itself; Walk and Listing call it without holding it.
std::string BrowseTest::IdOf(clsDBInterface& db, int32_t index)
{
    std::lock_guard lock(BrowseMutex);
    return db.GetShortContainerId(index).ToUtf8();
}

// Writes one line for each container, "name | short id | path | filter", with sort text and letter
// added only where they are set, then one "- title" line for each track. Golden files hold exactly
// this text, so any change to the format means writing them all again.
std::string BrowseTest::Listing(clsDBInterface& db, std::string_view objectId, const BrowseRequestContext& context)
{
    // Has to come first, since it is this request that leaves the listing which Kept then finds.
    const Answer answer = Browse(db, objectId, 0, 0, context);
    std::ostringstream out;
    out << "TotalMatches " << answer.total << "\n";
    // Ends here for a failed request, so that a golden file can record the failure without Kept
    // adding one of its own.
    if (answer.result != 0) {
        out << "failed " << answer.result << "\n";
        return out.str();
    }
    const BrowseResult& listing = Kept(db, objectId);
    for (int32_t index : listing.Containers) {
        const STReturnedContainer& child = db.GetContainer(index);
        out << Utf8(child.Name.View()) << " | " << IdOf(db, index) << " | " << Utf8(child.ContainerLong.View())
            << " | " << Utf8(child.Sql.View());
        if (!child.SortText.IsEmpty())
            out << " | sort " << Utf8(child.SortText.View());
        // The limiter is a character code: 66 is printed as B.
        if (child.AtoZLimiter != 0)
            out << " | letter " << static_cast<char>(child.AtoZLimiter);
        out << "\n";
    }
    for (const auto& entry : EntriesInOrder(db, listing))
        out << "- " << Utf8(entry->Title.View()) << "\n";
    return out.str();
}

std::vector<std::string> ValuesUtf8(const EntryValues& values)
{
    std::vector<std::string> items;
    for (int64_t i = 0; i < values.GetCount(); ++i)
        items.push_back(XStr(values.At(i)).ToUtf8());
    return items;
}

std::vector<std::string> BrowseTest::Names(clsDBInterface& db, const BrowseResult& listing)
{
    std::vector<std::string> names;
    for (int32_t index : listing.Containers)
        names.push_back(Utf8(db.GetContainer(index).Name.View()));
    return names;
}

// Follows menu names down from a container and returns the short id of the last one; an empty path
// gives back the id it started from. The names must be those of the listing, as in {u"Additional",
// u"Year", u"1995"}, which takes three requests.
std::string BrowseTest::Walk(clsDBInterface& db, std::string_view objectId, const std::vector<std::u16string>& path)
{
    std::string id(objectId);
    for (const std::u16string& name : path) {
        // A refused request ends the walk with an empty id and no failure of its own, whereas a
        // missing child is reported below.
        if (Browse(db, id).result != 0)
            return "";
        // Owns a listing made here because the cache kept none. It is declared outside the if so
        // that it lives until the child has been looked up.
        std::unique_ptr<BrowseResult> fresh;
        const BrowseResult* listing = FindKept(db, id);
        if (!listing) {
            fresh = ListChildren(db, id);
            listing = fresh.get();
        }
        const int32_t child = ChildNamed(db, *listing, name);
        if (child < 0) {
            ADD_FAILURE() << "no child " << Utf8(name) << " in " << id;
            return "";
        }
        id = IdOf(db, child);
    }
    return id;
}

std::vector<std::string> BrowseTest::TracksOf(clsDBInterface& db, const XStr& filter)
{
    std::lock_guard lock(BrowseMutex);
    std::vector<std::string> titles;
    XSqlStatement rows;
    // A filter that cannot be prepared is an answer a test may expect, so it comes back as the
    // single text "refused", distinct from an empty list of tracks.
    if (!db.OpenMainDB(false) ||
        PrepareFilteredQuery(db.MainDB, db.Fields, XStr(u"SELECT title FROM QuarnTable U"), filter, XStr(u";"),
                             rows) != FilteredQuery::Prepared)
        return {"refused"};
    while (rows.Step())
        titles.push_back(rows.ColumnText(0).ToUtf8());
    // Sorted by bytes, so that expected lists do not depend on the order in which rows come.
    std::sort(titles.begin(), titles.end());
    return titles;
}

StatementTrace::StatementTrace(XSqlDatabase& db) : db_(db)
{
    // SQLite keeps the address of this object, so it must stay where it is until the destructor
    // runs. A connection has one trace callback at a time: a second trace on it would take the
    // place of this one.
    sqlite3_trace_v2(db_.Get(), SQLITE_TRACE_STMT, &StatementTrace::Record, this);
}

StatementTrace::~StatementTrace()
{
    // A connection closed in the meantime has no callback left to take away.
    if (db_.IsOpen())
        sqlite3_trace_v2(db_.Get(), 0, nullptr, nullptr);
}

// Keeps two texts for each statement at the same index: in prepared the SQL with its placeholders,
// in run the SQL with the bound values filled in.
int StatementTrace::Record(unsigned type, void* context, void* statement, void* sql)
{
    auto* trace = static_cast<StatementTrace*>(context);
    if (type == SQLITE_TRACE_STMT) {
        trace->prepared.emplace_back(static_cast<const char*>(sql));
        // Can be null, for instance when memory runs out; an empty text is stored then so that the
        // two lists stay in step. The text belongs to the caller and has to go back through
        // sqlite3_free.
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        trace->run.emplace_back(expanded ? expanded : "");
        sqlite3_free(expanded);
    }
    return 0;
}

void CopyFolderTree(const fs::path& target)
{
    // The tree is built by its script once and then copied, so a test may change its copy. Links
    // are copied as links; without copy_symlinks the files they point to would be copied in their
    // place.
    const fs::path& made = testsupport::FolderMadeOnce("folder-tree", "/bin/bash", {MAKE_FOLDER_TREE});
    fs::copy(made, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Answers are kept as fragments, which have no single root element; the parser and the schema
// check both need this wrapper around them.
std::string DidlDocument(std::string_view didl)
{
    std::string document(kDidlLiteOpen);
    document.append(didl);
    document.append(kDidlLiteClose);
    return document;
}

void ExpectSchemaValid(const std::vector<std::string>& answers)
{
    std::vector<std::string> documents;
    for (const std::string& answer : answers)
        documents.push_back(DidlDocument(answer));
    // All answers go to the validator in one call. The sizes are compared before the loop because
    // it uses one index for verdicts and answers; an empty verdict means the document is valid.
    const std::vector<std::string> verdicts = testsupport::ValidateDidlDocuments(documents);
    ASSERT_EQ(documents.size(), verdicts.size());
    for (size_t i = 0; i < verdicts.size(); ++i)
        EXPECT_EQ("", verdicts[i]) << "answer " << i << ": " << answers[i];
}

std::vector<DidlXmlElement> ItemElements(std::string_view didl)
{
    DidlXmlElement root = ParseDidlXml(DidlDocument(didl));
    std::vector<DidlXmlElement> items;
    // Only direct children of the root are looked at. They can be moved out because the parsed
    // tree is local to this function.
    for (DidlXmlElement& child : root.children) {
        if (child.localName == "item")
            items.push_back(std::move(child));
    }
    return items;
}

std::vector<std::string> ItemTitles(std::string_view didl)
{
    std::vector<std::string> titles;
    for (const DidlXmlElement& item : ItemElements(didl))
        titles.push_back(ChildText(item, "dc", "title"));
    return titles;
}

// Lists every container in document order, not just those with art; the ones that have it get "
// (art)" after their title.
std::vector<std::string> ContainersWithArt(std::string_view didl)
{
    std::vector<std::string> containers;
    for (const DidlXmlElement& child : ParseDidlXml(DidlDocument(didl)).children) {
        if (child.localName != "container")
            continue;
        const bool art = child.FindChild("urn:schemas-upnp-org:metadata-1-0/upnp/", "albumArtURI") != nullptr;
        containers.push_back(ChildText(child, "dc", "title") + (art ? " (art)" : ""));
    }
    return containers;
}

std::string ChildText(const DidlXmlElement& item, std::string_view prefix, std::string_view local)
{
    // Elements are matched by namespace, so the prefix chosen here need not be the one in the
    // document. Any prefix other than dc and upnp stands for the DIDL-Lite namespace itself.
    const std::string_view uri = prefix == "dc"     ? "http://purl.org/dc/elements/1.1/"
                                 : prefix == "upnp" ? "urn:schemas-upnp-org:metadata-1-0/upnp/"
                                                    : kDidlLiteNamespace;
    const DidlXmlElement* child = item.FindChild(uri, local);
    // "(none)" tells a missing element from one that is there but empty.
    return child ? child->text : "(none)";
}

std::string ResourceLine(const DidlXmlElement& res)
{
    std::string line = res.text;
    const std::string* protocolInfo = res.FindAttribute("protocolInfo");
    line += " | " + (protocolInfo ? *protocolInfo : std::string("(none)"));
    std::string numbers;
    // Asked for in a fixed order, so the line does not depend on how the document orders its
    // attributes. Missing ones are left out: with only a size of 10 and a bitrate of 5 the line
    // ends in "size=10 bitrate=5".
    for (const char* name : {"size", "bitrate", "bitsPerSample", "sampleFrequency", "nrAudioChannels", "duration"}) {
        if (const std::string* value = res.FindAttribute(name))
            numbers += (numbers.empty() ? "" : " ") + std::string(name) + "=" + *value;
    }
    if (!numbers.empty())
        line += " | " + numbers;
    return line;
}

std::vector<std::string> ResourceLines(const DidlXmlElement& item)
{
    std::vector<std::string> lines;
    for (const DidlXmlElement& child : item.children) {
        if (child.localName == "res")
            lines.push_back(ResourceLine(child));
    }
    return lines;
}

// A listing holds only references to its tracks; their entries are read here, through one reader,
// in the order the listing gives.
std::vector<std::shared_ptr<ChildEntry>> EntriesInOrder(clsDBInterface& db, const BrowseResult& listing)
{
    std::lock_guard lock(BrowseMutex);
    ListedTrackReader reader(db);
    std::vector<std::shared_ptr<ChildEntry>> entries;
    for (const ChildRef& child : listing.Order) {
        entries.push_back(reader.Read(listing, child).entry);
        if (!entries.back())
            ADD_FAILURE() << "a listed track " << child.Id << " cannot be read";
    }
    return entries;
}

void ExpectGolden(const std::string& name, const std::string& actual)
{
    const fs::path path = GoldenFolder() / (name + ".txt");
    const char* write = std::getenv("TUNDO_WRITE_GOLDEN");
    // Only the exact value 1 turns writing on. Such a run compares nothing and passes whatever the
    // text is, so the changed files have to be read before they are kept.
    if (write && std::string(write) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // A missing file is a failure and is not created, so a mistyped name cannot pass unnoticed.
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), actual) << "golden file " << path;
}

} // namespace browsetest
