// The track writer over a real media database: queued tracks become
// QuarnTable rows, value rows and link rows as the server's sort tables read
// them.
#include "scanner/TrackWriter.h"

#include "foundation/core/MD5.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/formats/XTagList.h"
#include "scanner/DatabaseOp.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/FolderWalker.h"
#include "scanner/PendingTrack.h"
#include "scanner/ScanOptions.h"
#include "tests/scanner/ScanTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Tags = std::vector<std::pair<std::u16string, std::u16string>>;

// Checks what a flush leaves in SQLite by queuing hand-made tracks and reading the tables back
// with plain queries. A test usually opens a fresh database, queues tracks with Queue, calls
// Flush, then compares ValueRows, Links or a query of its own with the expected text. All these
// steps work on the one scan context, so options changed or rows written earlier in a test shape
// what a later flush does. Tests driven by a case table build a new database for each case; the
// album hash test needs none, because it calls the hash function directly.
class TrackWriterTest : public ScanTest {
protected:
    // A new, empty media database with its schema, open in a new context
    // with these scan options.
    void FreshDatabase(const std::function<void(ScanOptions&)>& options = [](ScanOptions&) {})
    {
        // The order matters: the context must exist before its database is opened, and the
        // database must be open before the schema check fills it. The options are set back to
        // their defaults before the caller's changes, so a case differs from the defaults only in
        // what it names. The ASSERT macros return from the function they stand in, which is why
        // this helper returns void.
        StartOver();
        NewScanContext();
        ASSERT_TRUE(OpenMainDatabase(Context()));
        CheckDatabaseSchema(Context());
        ASSERT_FALSE(Context().schemaCheckPending);
        Context().scanOptions = ScanOptions{};
        options(Context().scanOptions);
    }

    // The track is owned by the context's queue, and the returned reference points at that heap
    // object. Queuing further tracks leaves it valid; a successful flush empties the queue and
    // ends it. Tags are added in the order given, which matters for cases that pair a value with
    // its sort tag.
    PendingTrack& Queue(const std::string& path, const Tags& tags)
    {
        auto track = std::make_unique<PendingTrack>();
        track->FileName = XStr(path.c_str(), true);
        track->RootFolderID = PathHash(XStr(MusicRoot().c_str(), true));
        for (const auto& [name, value] : tags)
            track->tags.Add(XStr(std::u16string_view(name)), XStr(std::u16string_view(value)));
        Context().pendingTracks.push_back(std::move(track));
        return *Context().pendingTracks.back();
    }

    // Only for flushes that must succeed. The rollback test calls FlushPendingQueues itself,
    // because there a false result is what it expects.
    void Flush() { ASSERT_TRUE(FlushPendingQueues(Context())); }

    // "stored|sort" of every row of a value table, in id order.
    std::vector<std::string> ValueRows(const std::string& table)
    {
        // In SQLite, joining text with NULL gives NULL, so an expected row such as "Theatre|" also
        // shows that a missing sort value is stored as an empty string and not as NULL.
        return Db().Column("SELECT storedvalue || '|' || sortvalue FROM " + table + " ORDER BY iId");
    }

    // "stored|entryorder" of a track's links of a field ("0" for value 0).
    std::vector<std::string> Links(const std::string& path, const std::string& field)
    {
        // The same field name gives two tables: index 0 the table of values, index 1 the table of
        // links from tracks to those values.
        const std::string valueTable = TableNameForField(XStr(field.c_str(), true), 0).ToUtf8();
        const std::string linkTable = TableNameForField(XStr(field.c_str(), true), 1).ToUtf8();
        // The LEFT JOIN keeps links whose t_id matches no value row, and COALESCE shows them as
        // "0"; an inner join would hide the links of empty pieces. The path is placed in the SQL
        // text as it is, so it must hold no single quote.
        return Db().Column("SELECT COALESCE(v.storedvalue, '0') || '|' || l.entryorder FROM " + linkTable +
                           " l JOIN QuarnTable q ON q.id = l.id LEFT JOIN " + valueTable +
                           " v ON v.iId = l.t_id WHERE q.FileName = '" + path + "' ORDER BY l.entryorder");
    }

    // Builds a path only. No test of this class creates the file, since the tags come from Queue
    // and not from reading music.
    std::string Track(const std::string& name) const { return MusicRoot() + "/" + name; }
};

TEST_F(TrackWriterTest, ArticlesAreStoredAndSortedAsTheHandlingSays)
{
    struct Case {
        const char* name;
        // With 0 the article is stored in front and the sort value carries it at the end:
        // "Beatles, The" becomes "The Beatles" sorted as "Beatles, The". With 1 the article is
        // stored at the end, respelled from "THE" to "The", and the sort value stays empty. With 2
        // the value is stored as written, without a sort value.
        int theHandling;
        Tags tags;
        // The table to look in, not the tag's name: the album artist and composer cases name
        // "artist", because those values go into the artist table too.
        std::string field;
        std::vector<std::string> rows; // stored|sort of the field's value table
    };
    const Case cases[] = {
        {"leading The, option 0", 0, {{u"artist", u"The Beatles"}}, "artist", {"The Beatles|Beatles, The"}},
        {"leading The, option 1", 1, {{u"artist", u"The Beatles"}}, "artist", {"Beatles, The|"}},
        {"leading The, option 2", 2, {{u"artist", u"The Beatles"}}, "artist", {"The Beatles|"}},
        {"trailing The, option 0", 0, {{u"artist", u"Beatles, The"}}, "artist", {"The Beatles|Beatles, The"}},
        {"trailing The, option 1", 1, {{u"artist", u"Beatles, THE"}}, "artist", {"Beatles, The|"}},
        {"trailing The, option 2", 2, {{u"artist", u"Beatles, The"}}, "artist", {"Beatles, The|"}},
        {"a sort tag wins", 0, {{u"artist", u"The Beatles"}, {u"artist Sort", u"Fab Four"}}, "artist",
         {"The Beatles|Fab Four"}},
        {"album artist sort without spaces", 0,
         {{u"album artist", u"The Band"}, {u"albumartistSort", u"Band (The)"}}, "artist", {"The Band|Band (The)"}},
        {"album takes articles", 0, {{u"album", u"The Wall"}}, "album", {"The Wall|Wall, The"}},
        {"composer takes articles", 1, {{u"composer", u"The Composer"}}, "artist", {"Composer, The|"}},
        {"genre takes none", 0, {{u"genre", u"The Blues"}}, "genre", {"The Blues|"}},
        {"Theatre is no article", 0, {{u"artist", u"Theatre"}}, "artist", {"Theatre|"}},
        {"blanks around a value go", 0, {{u"genre", u"  Jazz  "}}, "genre", {"Jazz|"}},
        {"accents folded into the sort value", 0, {{u"artist", u"\u00c9mile \u0141ukasz"}}, "artist",
         {"\xc3\x89mile \xc5\x81ukasz|Emile Lukasz"}},
        {"accented sort tag folded", 0, {{u"artist", u"Bj\u00f6rk"}, {u"artist Sort", u"Bj\u00f6rk G."}}, "artist",
         {"Bj\xc3\xb6rk|Bjork G."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs its own database, since ValueRows returns the whole table and a row
        // left by the case before would fail the comparison.
        FreshDatabase([&c](ScanOptions& o) { o.TheHandling = c.theHandling; });
        Queue(Track("a.flac"), c.tags);

        Flush();

        EXPECT_EQ(c.rows, ValueRows("t_" + c.field));
    }
}

TEST_F(TrackWriterTest, SeveralValuesOfATagGetTheirEntryOrders)
{
    FreshDatabase();
    // A carriage return separates the values of one tag. "Jazz\r\rSoul" therefore has three
    // pieces, and the empty one in the middle still uses up entry order 1, so Soul gets 2 and not
    // 1.
    Queue(Track("a.flac"), {{u"artist", u"Ann\rBo"}, {u"genre", u"Jazz\r\rSoul"}});

    Flush();

    EXPECT_EQ((std::vector<std::string>{"Ann|0", "Bo|1"}), Links(Track("a.flac"), "artist"));
    EXPECT_EQ((std::vector<std::string>{"Jazz|0", "0|1", "Soul|2"}), Links(Track("a.flac"), "genre"))
        << "an empty piece is linked to value 0";
}

TEST_F(TrackWriterTest, AlbumRowsAreToldApartByAlbumArtistAndFolder)
{
    struct Case {
        const char* name;
        int folderHashOption;
        std::string secondPath;
        std::u16string secondAlbumArtist;
        int albumRows;
    };
    // The first track is always A/1.flac by Ann with the same album title, so each case varies
    // only the second. Moving it to folder B makes a second row under option 0 but not under
    // option 1, while another album artist makes one under both.
    const Case cases[] = {
        {"other album artist", 0, "A/2.flac", u"Bo", 2},
        {"other folder", 0, "B/2.flac", u"Ann", 2},
        {"other folder, folders ignored", 1, "B/2.flac", u"Ann", 1},
        {"other album artist, folders ignored", 1, "B/2.flac", u"Bo", 2},
        {"same folder and album artist", 0, "A/2.flac", u"Ann", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDatabase([&c](ScanOptions& o) { o.UseAlbumFolderHashINV = c.folderHashOption; });
        Queue(Track("A/1.flac"), {{u"album", u"Greatest"}, {u"album artist", u"Ann"}});
        Queue(Track(c.secondPath), {{u"album", u"Greatest"}, {u"album artist", c.secondAlbumArtist}});

        Flush();

        EXPECT_EQ(std::to_string(c.albumRows), Db().Value("SELECT COUNT(*) FROM t_album"));
    }
}

TEST_F(TrackWriterTest, AnAlbumRowNamesItsAlbumArtistAndFolder)
{
    FreshDatabase();
    Queue(Track("Ann/First/1.flac"), {{u"album", u"First"}, {u"album artist", u"Ann"}});
    Queue(Track("Various/2.flac"), {{u"album", u"(Unknown Album)"}, {u"album artist", u"Cy"}});
    Queue(Track("Loose/3.flac"), {{u"album", u"Loose"}});

    Flush();

    // The folder is hashed with its closing slash; the same path without the slash is a different
    // text and would not match.
    const std::string albumFolder = std::to_string(PathHash(XStr((MusicRoot() + "/Ann/First/").c_str(), true)));
    EXPECT_EQ("Ann|" + albumFolder,
              Db().Value("SELECT a.storedvalue || '|' || t.albumpathhash FROM t_album t JOIN t_artist a ON "
                         "a.iId = t.albumartistidx WHERE t.storedvalue = 'First'"));
    // This track does have an album artist, Cy, yet the row names none: the placeholder title
    // gathers unrelated tracks, so it is not tied to one artist.
    EXPECT_EQ("0", Db().Value("SELECT albumartistidx FROM t_album WHERE storedvalue = '(Unknown Album)'"));
    EXPECT_EQ("0", Db().Value("SELECT albumartistidx FROM t_album WHERE storedvalue = 'Loose'"))
        << "an empty album artist tag gives album artist 0";
}

TEST_F(TrackWriterTest, AlbumPathHashFoldsDiscFolders)
{
    struct Case {
        const char* name;
        std::string path;
        std::u16string disc;
        int multiDiscToAlbum;
        int folderHashOption;
        std::string folder; // whose PathHash is expected; "0" for 0
    };
    // Two kinds of folding appear here. A folder that is nothing but a disc name gives way to its
    // parent, closing slash included: /m/Album/CD2/ becomes /m/Album/. A disc name at the end of a
    // longer folder name is cut off with its separator, and no slash follows: "/m/Hits, Disc 1/"
    // becomes /m/Hits. Either way the discs of one album share a hash. A disc total above 1 gives
    // 0 instead, except under option 2, which keeps the folder as it is.
    const Case cases[] = {
        {"plain album folder", "/m/Album/1.flac", u"", 0, 0, "/m/Album/"},
        {"CD1", "/m/Album/CD1/1.flac", u"", 0, 0, "/m/Album/"},
        {"CD2", "/m/Album/CD2/1.flac", u"", 0, 0, "/m/Album/"},
        {"Disc 2", "/m/Album/Disc 2/1.flac", u"", 0, 0, "/m/Album/"},
        {"vol. 3", "/m/Album/vol. 3/1.flac", u"", 0, 0, "/m/Album/"},
        {"Hits, Disc 1", "/m/Hits, Disc 1/1.flac", u"", 0, 0, "/m/Hits"},
        {"Hits, Disc 2", "/m/Hits, Disc 2/1.flac", u"", 0, 0, "/m/Hits"},
        {"Best [CD 2]", "/m/Best [CD 2]/1.flac", u"", 0, 0, "/m/Best"},
        {"Best [cd2]", "/m/Best [cd2]/1.flac", u"", 0, 0, "/m/Best"},
        {"Live - Vol. 3", "/m/Live - Vol. 3/1.flac", u"", 0, 0, "/m/Live"},
        {"Opera (Disc 2)", "/m/Opera (Disc 2)/1.flac", u"", 0, 0, "/m/Opera"},
        {"a disc folder at the top", "/m/CD1/1.flac", u"", 0, 0, "/m/"},
        {"CD1 kept with one album per disc", "/m/Album/CD1/1.flac", u"", 1, 0, "/m/Album/CD1/"},
        {"CD1 kept with option 2", "/m/Album/CD1/1.flac", u"", 0, 2, "/m/Album/CD1/"},
        {"a disc total above 1", "/m/Album/CD1/1.flac", u"1/2", 0, 0, "0"},
        {"a disc total above 1, option 2", "/m/Album/1.flac", u"1/2", 0, 2, "/m/Album/"},
        {"a disc total of 1", "/m/Album/1.flac", u"1/1", 0, 0, "/m/Album/"},
        {"a disc number alone", "/m/Album/1.flac", u"2", 0, 0, "/m/Album/"},
        {"option 1", "/m/Album/1.flac", u"", 0, 1, "0"},
        {"CDs is no disc folder", "/m/CDs/1.flac", u"", 0, 0, "/m/CDs/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanOptions options;
        options.MultiDiscToAlbum = c.multiDiscToAlbum;
        options.UseAlbumFolderHashINV = c.folderHashOption;
        PendingTrack track;
        track.FileName = XStr(c.path.c_str(), true);
        if (!c.disc.empty())
            track.tags.Add(XStr(u"disc"), XStr(std::u16string_view(c.disc)));

        const int64_t hash = AlbumPathHash(options, track);

        EXPECT_EQ(c.folder == "0" ? 0 : PathHash(XStr(c.folder.c_str(), true)), hash);
    }
}

TEST_F(TrackWriterTest, AValueRowAdoptsTheFirstSortValueAndKeepsIt)
{
    FreshDatabase();
    Queue(Track("1.flac"), {{u"artist", u"Prince"}});
    Flush();
    const std::vector<std::string> before = ValueRows("t_artist");
    // Both tracks go into the same flush, so their order in the queue decides: the row has no sort
    // value yet, takes "Prince Rogers" from the first, and then ignores "Nelson".
    Queue(Track("2.flac"), {{u"artist", u"Prince"}, {u"artist Sort", u"Prince Rogers"}});
    Queue(Track("3.flac"), {{u"artist", u"Prince"}, {u"artist Sort", u"Nelson"}});

    Flush();

    EXPECT_EQ((std::vector<std::string>{"Prince|"}), before);
    EXPECT_EQ((std::vector<std::string>{"Prince|Prince Rogers"}), ValueRows("t_artist"));
}

// Values compare without regard to A to Z case: a value written another way
// joins the row, and the row's sort value is adopted once, whichever way of
// writing the value brings it, within one flush and across flushes.
TEST_F(TrackWriterTest, AValueWrittenInAnotherCaseJoinsItsRowAndItsSortValueOnce)
{
    FreshDatabase();
    Queue(Track("1.flac"), {{u"artist", u"abc"}});
    Queue(Track("2.flac"), {{u"artist", u"ABC"}, {u"artist Sort", u"First"}});
    Flush();
    // By now the row holds "First". One of these tracks spells the value just as the row does and
    // the other does not, so neither an exact match nor a match by case may replace the sort
    // value.
    Queue(Track("3.flac"), {{u"artist", u"abc"}, {u"artist Sort", u"Second"}});
    Queue(Track("4.flac"), {{u"artist", u"Abc"}, {u"artist Sort", u"Third"}});
    Flush();
    Queue(Track("5.flac"), {{u"artist", u"ABC"}, {u"artist Sort", u"Fourth"}});

    Flush();

    EXPECT_EQ((std::vector<std::string>{"abc|First"}), ValueRows("t_artist"));
    for (const char* track : {"1.flac", "2.flac", "3.flac", "4.flac", "5.flac"})
        EXPECT_EQ((std::vector<std::string>{"abc|0"}), Links(Track(track), "artist")) << track;
}

TEST_F(TrackWriterTest, WithoutArticlesAValueJoinsTheRowWrittenWithOne)
{
    FreshDatabase();
    Queue(Track("1.flac"), {{u"artist", u"The Beatles"}});
    Flush();
    // The option is changed on the open context, without a fresh database, so that the row written
    // under option 0 is still there to be joined.
    Context().scanOptions.TheHandling = 1;
    Queue(Track("2.flac"), {{u"artist", u"Beatles"}});

    Flush();

    EXPECT_EQ((std::vector<std::string>{"The Beatles|Beatles, The"}), ValueRows("t_artist"));
    EXPECT_EQ((std::vector<std::string>{"The Beatles|0"}), Links(Track("2.flac"), "artist"));
}

TEST_F(TrackWriterTest, TypedFieldsAreConvertedByTheirColumnsType)
{
    FreshDatabase();
    Queue(Track("1.flac"), {{u"title", u"007"}, {u"track", u"0012"}, {u"year", u"1995"}, {u"rating", u"-4"},
                            {u"bits", u""}, {u"channels", u"two"}, {u"movement name", u"It's 'quoted'"}});

    Flush();

    // The typeof parts are needed because 1995 looks the same as text and as an integer once
    // joined into a string. Title and track keep their leading zeros by staying text. The empty
    // string and "two" also stay text, as SQLite converts only text that reads as a number.
    EXPECT_EQ("007 text|0012 text|1995 integer|-4 integer| text|two text|It's 'quoted' text",
              Db().Value("SELECT title || ' ' || typeof(title) || '|' || track || ' ' || typeof(track) || '|' || "
                         "year || ' ' || typeof(year) || '|' || rating || ' ' || typeof(rating) || '|' || bits || ' "
                         "' || typeof(bits) || '|' || channels || ' ' || typeof(channels) || '|' || "
                         "movement_s_name || ' ' || typeof(movement_s_name) FROM QuarnTable"));
}

TEST_F(TrackWriterTest, AFileNameKeepsItsQuoteAndItsBytes)
{
    FreshDatabase();
    // The byte E9 on its own is not valid UTF-8, so a conversion on the way to the database would
    // change the name and its hash.
    const std::string path = Track("Rock 'n' Roll/caf\xE9.flac");
    Queue(path, {{u"artist", u"O'Brien"}});

    Flush();

    TestDatabase& db = Db();
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.Get(), "SELECT FileName, iId, FolderHash FROM QuarnTable", -1,
                                            &statement, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
    // Copied before the statement is finalized, because the text pointer belongs to the statement
    // and ends with it.
    const std::string stored(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    const int64_t iId = sqlite3_column_int64(statement, 1);
    const int64_t folderHash = sqlite3_column_int64(statement, 2);
    sqlite3_finalize(statement);
    EXPECT_EQ(path, stored);
    EXPECT_EQ(PathHash(XStr(path.c_str(), true)), iId);
    EXPECT_EQ(PathHash(XStr((MusicRoot() + "/Rock 'n' Roll/").c_str(), true)), folderHash);
    EXPECT_EQ((std::vector<std::string>{"O'Brien|"}), ValueRows("t_artist"));
}

TEST_F(TrackWriterTest, AChangedFileKeepsItsIdAndPlayCountAndLosesItsOldLinks)
{
    FreshDatabase();
    Queue(Track("1.flac"), {{u"artist", u"Ann"}, {u"genre", u"Jazz"}});
    Flush();
    const std::string oldRow = Db().Value("SELECT id FROM QuarnTable");
    Db().Exec("UPDATE QuarnTable SET PlayCount = 7");
    Queue(Track("1.flac"), {{u"artist", u"Bo"}});

    Flush();

    EXPECT_EQ("1", Db().Value("SELECT COUNT(*) FROM QuarnTable"));
    // The row is replaced, not updated: it gets a new id, while iId stays the same because it is
    // the hash of the path. Links hang on id, so the old row's links have to be removed with it,
    // and PlayCount has to be carried over.
    EXPECT_NE(oldRow, Db().Value("SELECT id FROM QuarnTable"));
    EXPECT_EQ("7", Db().Value("SELECT PlayCount FROM QuarnTable"));
    EXPECT_EQ(std::to_string(PathHash(XStr(Track("1.flac").c_str(), true))), Db().Value("SELECT iId FROM QuarnTable"));
    EXPECT_EQ((std::vector<std::string>{"Bo|0"}), Links(Track("1.flac"), "artist"));
    EXPECT_EQ("0", Db().Value("SELECT COUNT(*) FROM t_genre_to_quarn")) << "the old row's links are gone";
    EXPECT_EQ((std::vector<std::string>{"Ann|", "Bo|"}), ValueRows("t_artist")) << "value rows stay";
}

TEST_F(TrackWriterTest, ARolledBackBatchIsKeptAndLeavesNoGapInValueIds)
{
    FreshDatabase();
    Queue(Track("1.flac"), {{u"genre", u"Blues\rFolk"}});
    Flush();
    {
        // A reader in a transaction keeps every commit out.
        TestDatabase reader(InstanceFile("FerndexMainDBv8.bin"));
        // Both statements are needed: BEGIN alone takes no lock in SQLite, and the SELECT is what
        // makes the transaction hold its read lock until COMMIT.
        reader.Exec("BEGIN; SELECT COUNT(*) FROM QuarnTable;");
        // A short wait makes the blocked commit fail after about 10 ms.
        sqlite3_busy_timeout(Context().db.Get(), 10);
        Queue(Track("2.flac"), {{u"genre", u"Jazz\rSoul"}});

        const bool written = FlushPendingQueues(Context());

        EXPECT_FALSE(written);
        EXPECT_EQ(1u, Context().pendingTracks.size()) << "the batch waits for the next flush";
        reader.Exec("COMMIT;");
    }
    Queue(Track("3.flac"), {{u"genre", u"Rock"}});

    Flush();

    EXPECT_TRUE(Context().pendingTracks.empty());
    // Jazz and Soul were first given 3 and 4 in the batch that was rolled back. Written again,
    // they must get 3 and 4 once more; had the numbering run on, they would be 5 and 6 and Rock 7.
    EXPECT_EQ((std::vector<std::string>{"1 Blues", "2 Folk", "3 Jazz", "4 Soul", "5 Rock"}),
              Db().Column("SELECT iId || ' ' || storedvalue FROM t_genre ORDER BY iId"));
    EXPECT_EQ("3", Db().Value("SELECT COUNT(*) FROM QuarnTable"));
}

TEST_F(TrackWriterTest, DeleteTrackRemovesTheRowAndItsLinksButNoValue)
{
    FreshDatabase();
    Queue(Track("1.flac"), {{u"artist", u"Ann"}, {u"album", u"First"}});
    Queue(Track("2.flac"), {{u"artist", u"Ann"}});
    Flush();

    ASSERT_TRUE(BeginDatabaseOp(Context()));
    {
        TrackStatements statements(Context());
        // A track is named by its iId, the hash of its path, and not by the row's id. The inner
        // block destroys the statements before the database operation is ended.
        DeleteTrack(Context(), statements, PathHash(XStr(Track("1.flac").c_str(), true)));
        DeleteTrack(Context(), statements, 12345); // no such track
    }
    ASSERT_TRUE(EndDatabaseOp(Context()));

    EXPECT_EQ((std::vector<std::string>{Track("2.flac")}), Db().Column("SELECT FileName FROM QuarnTable"));
    EXPECT_EQ("1", Db().Value("SELECT COUNT(*) FROM t_artist_to_quarn"));
    EXPECT_EQ("0", Db().Value("SELECT COUNT(*) FROM t_album_to_quarn"));
    // The album row "First" stays although no track links to it any longer.
    EXPECT_EQ("1", Db().Value("SELECT COUNT(*) FROM t_album"));
}

TEST_F(TrackWriterTest, CountAlbumTracksRecountsMarksCleanAndRaisesTheUpdateId)
{
    FreshDatabase();
    Queue(Track("1.flac"), {{u"album", u"First"}});
    Queue(Track("2.flac"), {{u"album", u"First"}});
    Queue(Track("B/3.flac"), {{u"album", u"Second"}});
    Flush();
    SetCleanFlag(Context(), true);

    ASSERT_TRUE(CountAlbumTracks(Context()));
    const std::string firstId = Config("LibraryUpdateID");
    // The second count finds the same tracks, yet the update id still goes from 1 to 2: it rises
    // with every count, not only when a count has changed.
    ASSERT_TRUE(CountAlbumTracks(Context()));

    EXPECT_EQ((std::vector<std::string>{"First 2", "Second 1"}),
              Db().Column("SELECT storedvalue || ' ' || trackcount FROM t_album ORDER BY storedvalue"));
    EXPECT_EQ("1", Config("CleanFlag"));
    EXPECT_EQ("1", firstId);
    EXPECT_EQ("2", Config("LibraryUpdateID"));
    EXPECT_EQ("Counting Album Tracks...", ReadBytes(InstanceFile("TundoStatus.bin")));
}

} // namespace
