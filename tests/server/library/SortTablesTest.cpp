/*
 * Tests the in-memory copies of the tag value and link tables, the reader that goes to the media
 * database for tracks those copies do not hold, and the small structures beneath both. Most tests
 * write a library through LibraryFixture in a block of its own, load it with Reload and compare
 * the values of single tracks as text. A reload takes new tables only when the library's update id
 * differs from the generation already loaded, so changing rows without a new id is expected to
 * change nothing. The later tests work on TagValueList and SortTableIDToQuarn directly, without a
 * database.
 */
#include "server/library/SortTables.h"

#include "LibraryFixture.h"
#include "LibraryTestSupport.h"
#include "server/library/TrackValueReader.h"
#include "server/library/clsDBInterface.h"

#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;
using testsupport::ItemsUtf8;

namespace {

class SortTablesTest : public LibraryTest {
protected:
    static void Exec(XSqlDatabase& db, const char16_t* sql)
    {
        XStr error;
        // A fatal gtest assertion returns only from the function it stands in, and that function
        // has to return void. After a failure here the calling test goes on.
        ASSERT_TRUE(ExecSQL(db, XStr(sql), error)) << XStr(sql).ToUtf8() << ": " << error.ToUtf8();
    }
    // Opens the media database with a reload, as a browse does.
    static void Reload(clsDBInterface& db)
    {
        // The lock is held for the reload alone. A test that needs BrowseMutex for longer takes it
        // after its last reload, so that the same thread does not lock it twice.
        std::lock_guard lock(BrowseMutex);
        ASSERT_TRUE(db.OpenMainDB(true));
    }
    // Value rows 5 to 8 of t_artist (after four artists of a first track)
    // and link rows of made-up tracks 100 to 102, to reach what the writer
    // never writes but a database may hold: entry orders 0, 2; value ids
    // below the first and past the last; placeholders in several cases, an
    // empty value.
    static void WriteMadeUpArtistLinks(LibraryFixture& library)
    {
        Exec(library.Db(), u"INSERT INTO t_artist VALUES(null, '(unknown Artist)', ''), (null, '(Unknown', ''), "
                           u"(null, '', ''), (null, '(Unknown Artist)', '');");
        // Track 101 has the entry orders 0, 1, 2 without a gap, so only its missing value rows
        // decide what is left out. Track 100 is the reverse: its value rows exist, but its entry
        // orders have a gap.
        Exec(library.Db(), u"INSERT INTO t_artist_to_quarn VALUES(100, 1, 0), (100, 3, 2), "
                           u"(101, 0, 0), (101, 99, 1), (101, 2, 2), "
                           u"(102, 5, 0), (102, 6, 1), (102, 7, 2), (102, 8, 3);");
    }
    static std::vector<std::string> Entries(clsDBInterface& db, int32_t track, const char16_t* field,
                                            bool includeUnknown = true)
    {
        // Lists that are not wanted are passed as null. Here only the stored texts are asked for.
        XStrList stored;
        db.SortTables.GetTrackEntries(track, db.SortTables.FindTable(field), includeUnknown, &stored, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
        return ItemsUtf8(stored);
    }
};

TUNDO_TEST_F(SortTables, SortTablesTest, ValuesAreFoundByEntryOrderPositionAndKnownValue)
{
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/First/01.flac")
                             .Set(u"artist", {u"A0", u"A1", u"A2"})
                             .Set(u"album artist", {u"Juno"})
                             .Set(u"album", {u"First"})
                             .Sorted(u"genre", {{u"\u00c9lectro", u"Electro"}}));
        WriteMadeUpArtistLinks(library);
        library.FinishScan();
    }
    clsDBInterface db;
    Reload(db);
    struct Case {
        const char* name;
        int32_t track;
        const char16_t* field;
        bool includeUnknown;
        std::vector<std::string> entries; // GetTrackEntries, stored texts
        std::vector<std::string> values;  // GetTrackValues
    };
    // Track 100 has two links, so entry orders 0 and 1 are the ones that count, and its link at 2
    // is not found. For track 102 the two calls differ: GetTrackEntries can drop placeholders but
    // keeps the empty value, GetTrackValues keeps placeholders but drops the empty one. A
    // placeholder is known by "(unknown " in either case, blank included.
    const Case cases[] = {
        {"entry orders 0, 1, 2 give three values in order", 1, u"artist", false, {"A0", "A1", "A2"}, {"A0", "A1", "A2"}},
        {"entry orders 0, 2 give only the first", 100, u"artist", false, {"A0"}, {"A0"}},
        {"a value id below the first and one past the last are skipped", 101, u"artist", false, {"A1"}, {"A1"}},
        {"unknown values left out, \"(Unknown\" without a blank kept, empty kept", 102, u"artist", false,
         {"(Unknown", ""}, {"(unknown Artist)", "(Unknown", "(Unknown Artist)"}},
        {"unknown values included on request", 102, u"artist", true,
         {"(unknown Artist)", "(Unknown", "", "(Unknown Artist)"}, {"(unknown Artist)", "(Unknown", "(Unknown Artist)"}},
        {"album artist reads the shared artist table", 1, u"album artist", false, {"Juno"}, {"Juno"}},
        {"a track without values", 1, u"composer", false, {}, {}},
        {"a track that is not there", 55, u"artist", false, {}, {}},
        {"a field name in another case is another field", 1, u"Artist", false, {}, {}},
    };
    TagValueList values;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves one old text in the list's storage with the count back at zero. If GetTrackValues
        // did not count its own items properly, the old text would show among the results.
        values.Reset();
        values.Add(XStr(u"left over from an earlier candidate"));
        values.Reset();

        db.SortTables.GetTrackValues(c.track, db.SortTables.FindTable(c.field), values);

        EXPECT_EQ(c.entries, Entries(db, c.track, c.field, c.includeUnknown));
        std::vector<std::string> got;
        for (int64_t i = 0; i < values.GetCount(); ++i)
            got.push_back(values.At(i).ToUtf8());
        EXPECT_EQ(c.values, got);
    }
    EXPECT_EQ(-1, db.SortTables.FindTable(u"Artist"));
    EXPECT_EQ(-1, db.SortTables.FindTable(u"nothing"));
}

TUNDO_TEST_F(SortTables, SortTablesTest, EntriesCarrySortTextsValueIdsAndTheAlbumColumns)
{
    int32_t juno = 0;
    int32_t first = 0;
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/First/01.flac")
                             .Sorted(u"album artist", {{u"The Juno Band", u"Juno Band, The"}})
                             .Set(u"album", {u"First"}));
        library.AddTrack(FixtureTrack(u"/music/First/02.flac")
                             .Sorted(u"album artist", {{u"The Juno Band", u"Juno Band, The"}})
                             .Set(u"album", {u"First"}));
        library.FinishScan();
        juno = library.ValueId(u"album artist", u"The Juno Band");
        first = library.ValueId(u"album", u"First");
    }
    clsDBInterface db;
    Reload(db);
    XStrList stored, sorts, again;
    // The 99 in each list shows that the call empties what it is given before it adds anything.
    std::vector<int64_t> albumArtists{99}, counts{99}, ids{99};

    // The album was set without a sort text, so its sort entry is empty, while the third list
    // gives the stored text again. The album columns come from the value row of the album: the id
    // of its album artist and its number of tracks, two here.
    db.SortTables.GetTrackEntries(2, db.SortTables.FindTable(u"album"), false, &stored, &sorts, &again, &albumArtists,
                                  &counts, &ids);

    EXPECT_EQ(std::vector<std::string>{"First"}, ItemsUtf8(stored));
    EXPECT_EQ(std::vector<std::string>{""}, ItemsUtf8(sorts));
    EXPECT_EQ(std::vector<std::string>{"First"}, ItemsUtf8(again));
    EXPECT_EQ(std::vector<int64_t>{juno}, albumArtists);
    EXPECT_EQ(std::vector<int64_t>{2}, counts) << "the album's track count";
    EXPECT_EQ(std::vector<int64_t>{first}, ids);

    db.SortTables.GetTrackEntries(2, db.SortTables.FindTable(u"album artist"), false, &stored, &sorts, nullptr,
                                  &albumArtists, &counts, &ids);

    EXPECT_EQ(std::vector<std::string>{"Juno Band, The"}, ItemsUtf8(sorts));
    EXPECT_TRUE(albumArtists.empty()) << "not the album table: emptied, nothing added";
    EXPECT_TRUE(counts.empty());
    EXPECT_EQ(std::vector<int64_t>{juno}, ids);
}

// What a value reader gives for a track, every list joined into one line.
std::string ReadEntries(TrackValueReader& reader, int32_t track, const char16_t* field, bool includeUnknown)
{
    XStrList stored, sorts, again;
    std::vector<int64_t> albumArtists, counts, ids;
    reader.GetTrackEntries(track, reader.Tables().FindTable(field), includeUnknown, &stored, &sorts, &again,
                           &albumArtists, &counts, &ids);
    // One string lets a single comparison cover all six lists. The stored texts come first, which
    // the starts_with checks further down rely on.
    std::string line;
    for (const XStrList* list : {&stored, &sorts, &again})
        line += testing::PrintToString(ItemsUtf8(*list)) + " ";
    for (const std::vector<int64_t>* list : {&albumArtists, &counts, &ids})
        line += testing::PrintToString(*list) + " ";
    return line;
}

// A row the sort tables do not hold (a scan under way has committed it since
// they were read) is read from the database, and gives what the tables give
// for a row they hold: every list, the entry-order rule, placeholders, links
// to missing value rows, the album columns.
TUNDO_TEST_F(SortTables, SortTablesTest, ARowTheTablesDoNotHoldIsReadAsTheTablesWouldGiveIt)
{
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/First/01.flac")
                             .Set(u"artist", {u"A0", u"A1", u"A2"})
                             .Sorted(u"album artist", {{u"The Juno Band", u"Juno Band, The"}})
                             .Set(u"album", {u"First"})
                             .Sorted(u"genre", {{u"\u00c9lectro", u"Electro"}}));
        library.AddTrack(FixtureTrack(u"/music/First/02.flac")
                             .Sorted(u"album artist", {{u"The Juno Band", u"Juno Band, The"}})
                             .Set(u"album", {u"First"})
                             .Set(u"genre", {u""}));
        WriteMadeUpArtistLinks(library);
        library.FinishScan();
    }
    clsDBInterface db;
    Reload(db);
    std::lock_guard lock(BrowseMutex);
    ASSERT_EQ(2, db.SortTables.LastTrackRowId) << "the last track row when the tables were read";
    // The made-up tracks have no rows: copies that hold every track id, and
    // copies that hold none.
    ::SortTables held = db.SortTables;
    // LastTrackRowId is the limit up to which a track counts as held. Both copies have the same
    // content and differ only in this number, 1000 being above every track id tried and 0 below,
    // so the two readers take different routes to the same data.
    held.LastTrackRowId = 1000;
    ::SortTables notHeld = db.SortTables;
    notHeld.LastTrackRowId = 0;
    TrackValueReader fromTables(held, db.MainDB);
    TrackValueReader fromDatabase(notHeld, db.MainDB);

    // Track 55 has no links and "Artist" has no table, so the two routes also have to agree on
    // finding nothing.
    for (const int32_t track : {1, 2, 100, 101, 102, 55}) {
        for (const char16_t* field : {u"artist", u"album artist", u"album", u"genre", u"composer", u"Artist"}) {
            for (const bool includeUnknown : {false, true}) {
                SCOPED_TRACE(testing::Message() << "track " << track << ", " << XStr(field).ToUtf8()
                                                << (includeUnknown ? ", unknown values included" : ""));

                EXPECT_EQ(ReadEntries(fromTables, track, field, includeUnknown),
                          ReadEntries(fromDatabase, track, field, includeUnknown));
            }
        }
    }
    // Several of the compared results are empty, and a reader whose queries failed could match
    // those by accident.
    EXPECT_FALSE(fromDatabase.Failed());

    // The links are read from the database, not the copies: a link changed
    // since shows only for the row the tables do not hold.
    {
        LibraryFixture library(Instance());
        // Moves A1 from entry order 1 to 5. The track still has three links, so orders 0 to 2
        // count: A0 and A2 are found, A1 is not. The gap at 1 does not end the reading.
        Exec(library.Db(), u"UPDATE t_artist_to_quarn SET entryorder = 5 WHERE id = 1 AND entryorder = 1;");
    }
    // A new reader, as the earlier one has read this track before the change and could still hold
    // its rows.
    TrackValueReader afterTheChange(notHeld, db.MainDB);
    EXPECT_TRUE(ReadEntries(fromTables, 1, u"artist", true).starts_with("{ \"A0\", \"A1\", \"A2\" }"));
    EXPECT_TRUE(ReadEntries(afterTheChange, 1, u"artist", true).starts_with("{ \"A0\", \"A2\" }"));
}

// Tracks a scan writes after the sort tables were read, with values new to
// the library and values it had, read through the tables of the generation
// before: each gives what the tables read again afterwards give, whether the
// reader reads its rows one by one or, past the first few, all at once.
TUNDO_TEST_F(SortTables, SortTablesTest, TracksWrittenSinceTheTablesWereReadAreReadAsTheNextTablesGiveThem)
{
    // Eight more than the reader fetches singly, so one pass over the tracks goes through both
    // ways of reading.
    constexpr int kNew = TrackValueReader::kRowsReadOneByOne + 8;
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/Old/01.flac")
                             .Set(u"artist", {u"Kim Dell"})
                             .Set(u"album", {u"Old Album"})
                             .Set(u"genre", {u"Folk"}));
        library.FinishScan();
    }
    clsDBInterface before;
    Reload(before);
    std::vector<int32_t> rows;
    {
        LibraryFixture library(Instance());
        library.Begin();
        for (int i = 0; i < kNew; ++i) {
            const std::u16string n(XStr::FromInt64(i).View());
            FixtureTrack track(u"/music/New/" + n + u".flac");
            // New artists, albums and genres beside ones the library had;
            // placeholders, sort texts, several values and an empty one.
            track.Sorted(u"artist", {{u"Kim Dell", u""}, {u"The Band " + n, u"Band " + n + u", The"}})
                .Set(u"album artist", {i % 3 == 0 ? u"(Unknown Album Artist)" : u"Nova " + n})
                .Set(u"album", {u"New Album " + std::u16string(XStr::FromInt64(i / 4).View())})
                .Set(u"genre", {i % 2 == 0 ? u"Folk" : u"", u"Space Rock"});
            rows.push_back(library.AddTrack(track));
        }
        // Commits the tracks without finishing the scan, which a second fixture does below. The
        // interface loaded earlier is not reloaded, so its tables end before these tracks while
        // its connection can read their rows.
        library.Commit();
    }
    {
        LibraryFixture library(Instance());
        library.FinishScan();
    }
    clsDBInterface after;
    Reload(after);
    std::lock_guard lock(BrowseMutex);
    // Without these two checks the comparison could be empty of meaning: if both sets of tables
    // held the tracks, or neither did, both readers would take the same route.
    ASSERT_FALSE(before.SortTables.HoldsTrack(rows.front()));
    ASSERT_TRUE(after.SortTables.HoldsTrack(rows.back()));

    for (const char16_t* field : {u"artist", u"album artist", u"album", u"genre"}) {
        for (const bool includeUnknown : {false, true}) {
            // Readers are made anew for each field and setting, so that every round starts with
            // single reads and passes the limit again.
            TrackValueReader fromDatabase(before.SortTables, before.MainDB);
            TrackValueReader fromTables(after.SortTables, after.MainDB);
            for (const int32_t row : rows) {
                SCOPED_TRACE(testing::Message() << "row " << row << ", " << XStr(field).ToUtf8()
                                                << (includeUnknown ? ", unknown values included" : ""));

                EXPECT_EQ(ReadEntries(fromTables, row, field, includeUnknown),
                          ReadEntries(fromDatabase, row, field, includeUnknown));
            }
            EXPECT_FALSE(fromDatabase.Failed());
        }
    }
}

TUNDO_TEST_F(SortTables, SortTablesTest, AGapInTheValueIdsKeepsLaterValuesRight)
{
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/a.flac").Set(u"genre", {u"Ambient"}));
        library.AddTrack(FixtureTrack(u"/music/b.flac").Set(u"genre", {u"Blues"}));
        library.AddTrack(FixtureTrack(u"/music/c.flac").Set(u"genre", {u"Country"}));
        // Removes the middle one of three value rows but leaves the link of track 2. "Country"
        // must be found by its id and not by its place among the remaining rows, where it has
        // moved up by one.
        Exec(library.Db(), u"DELETE FROM t_genre WHERE storedvalue = 'Blues';");
        library.FinishScan();
    }
    clsDBInterface db;

    Reload(db);

    EXPECT_EQ(std::vector<std::string>{"Ambient"}, Entries(db, 1, u"genre"));
    EXPECT_EQ(std::vector<std::string>{}, Entries(db, 2, u"genre")) << "its value row is gone";
    EXPECT_EQ(std::vector<std::string>{"Country"}, Entries(db, 3, u"genre"));
}

// A field whose every linked track has the one value (a library without
// composers links each track to one placeholder) is read into a bit per
// track, and each track still has its value, or none.
TUNDO_TEST_F(SortTables, SortTablesTest, AFieldOfOneValueForEveryTrackGivesEachTrackItsValue)
{
    {
        LibraryFixture library(Instance());
        for (const char16_t* path : {u"/music/a.flac", u"/music/c.flac"})
            library.AddTrack(FixtureTrack(path).Set(u"composer", {u"(Unknown Composer)"}).Set(u"genre", {u"Ambient"}));
        // Track ids follow the order of adding, not the paths: b.flac comes last and is track 3,
        // the one without a composer.
        library.AddTrack(FixtureTrack(u"/music/b.flac").Set(u"genre", {u"Blues"}));
        library.FinishScan();
    }
    clsDBInterface db;

    Reload(db);

    // FindTable's result is also the index into LinkTables. It is checked first because -1, cast
    // to size_t, would index far outside.
    const int64_t composers = db.SortTables.FindTable(u"composer");
    ASSERT_GE(composers, 0);
    EXPECT_TRUE(db.SortTables.LinkTables[static_cast<size_t>(composers)]->IsUniform());
    EXPECT_FALSE(db.SortTables.LinkTables[static_cast<size_t>(db.SortTables.FindTable(u"genre"))]->IsUniform());
    EXPECT_EQ(std::vector<std::string>{"(Unknown Composer)"}, Entries(db, 1, u"composer"));
    EXPECT_EQ(std::vector<std::string>{"(Unknown Composer)"}, Entries(db, 2, u"composer"));
    EXPECT_EQ(std::vector<std::string>{}, Entries(db, 2, u"composer", false)) << "a placeholder is no value";
    EXPECT_EQ(std::vector<std::string>{}, Entries(db, 3, u"composer")) << "a track without a composer";
    EXPECT_EQ(std::vector<std::string>{}, Entries(db, 4, u"composer")) << "no such track";
    EXPECT_EQ(std::vector<std::string>{"Blues"}, Entries(db, 3, u"genre"));
}

TUNDO_TEST_F(SortTables, SortTablesTest, TheSameGenerationIsNotReadAgain)
{
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/a.flac").Set(u"genre", {u"Ambient"}));
        library.FinishScan();
    }
    clsDBInterface db;
    Reload(db);
    {
        LibraryFixture library(Instance());
        // The text changes but the update id does not, so the next reload has to keep its copies.
        // Only FinishScan below brings a new generation and with it the new text.
        Exec(library.Db(), u"UPDATE t_genre SET storedvalue = 'Changed';");
    }

    Reload(db);

    EXPECT_EQ(std::vector<std::string>{"Ambient"}, Entries(db, 1, u"genre"));
    {
        LibraryFixture library(Instance());
        library.FinishScan();
    }
    Reload(db);
    EXPECT_EQ(std::vector<std::string>{"Changed"}, Entries(db, 1, u"genre"));
}

TUNDO_TEST_F(SortTables, SortTablesTest, ATableThatCannotBeReadKeepsTheOldCopiesUntilItIsBack)
{
    // The message about the unreadable table is looked for in the debug log, so debugging is
    // switched on before anything is loaded.
    WriteSettings({{u"TundoDebug", u"1"}});
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/a.flac").Set(u"genre", {u"Ambient"}).Set(u"artist", {u"Ann"}));
        library.SetLibraryUpdateId(1);
    }
    clsDBInterface db;
    Reload(db);
    ASSERT_EQ(1, db.SortTables.Generation);
    {
        LibraryFixture library(Instance());
        // t_artist stays readable and gets a new text, while t_genre disappears. If a reload took
        // over the tables it could read and kept the old copy of the other, the artist would come
        // out as "Bea" too early.
        Exec(library.Db(), u"UPDATE t_artist SET storedvalue = 'Bea';");
        Exec(library.Db(), u"ALTER TABLE t_genre RENAME TO t_genre_moved;");
        library.SetLibraryUpdateId(2);
    }

    Reload(db);

    EXPECT_EQ(1, db.SortTables.Generation);
    EXPECT_EQ(std::vector<std::string>{"Ambient"}, Entries(db, 1, u"genre"));
    EXPECT_EQ(std::vector<std::string>{"Ann"}, Entries(db, 1, u"artist")) << "no table of the new generation is used";
    EXPECT_TRUE(Holds(DebugLogText(), "The sort table t_genre could not be read: no such table: t_genre"))
        << DebugLogText();
    {
        LibraryFixture library(Instance());
        Exec(library.Db(), u"ALTER TABLE t_genre_moved RENAME TO t_genre;");
    }
    // The update id is still 2. The reload tries again because the failed one left Generation at
    // 1; had it noted 2, the tables would never be read.
    Reload(db);
    EXPECT_EQ(2, db.SortTables.Generation);
    EXPECT_EQ(std::vector<std::string>{"Bea"}, Entries(db, 1, u"artist"));
}

TUNDO_TEST_F(SortTables, SortTablesTest, BeforeTheFieldListExistsNoGenerationIsTaken)
{
    {
        LibraryFixture library(Instance());
        library.AddTrack(FixtureTrack(u"/music/a.flac").Set(u"genre", {u"Ambient"}));
        Exec(library.Db(), u"DELETE FROM FdxDBColumns;");
        library.SetLibraryUpdateId(5);
    }
    clsDBInterface db;
    // With no field list there is nothing to load, and Generation has to stay at -1. Taking 5 now
    // would make the next reload, at the same update id, believe that it is up to date.
    Reload(db);
    EXPECT_EQ(0, db.Fields.GetCount());
    EXPECT_EQ(-1, db.SortTables.Generation);
    {
        LibraryFixture library(Instance(), {u"genre"});
        Exec(library.Db(), u"INSERT INTO FdxDBColumns VALUES(null, 'genre');");
    }

    Reload(db);

    EXPECT_EQ(5, db.SortTables.Generation) << "loaded at the same generation once the field list is there";
    EXPECT_EQ(std::vector<std::string>{"Ambient"}, Entries(db, 1, u"genre"));
}

// The scanner commits generation after generation while a browse reloads: the
// generation and every table come from one committed state, so a read never
// mixes two generations or meets a field in between.
TUNDO_TEST_F(SortTables, SortTablesTest, AReaderSeesOneGenerationWhileTheWriterCommitsMany)
{
    // Eight fields but six value tables below: album artist shares t_artist, and composer, which
    // has no table of its own in the list, must also read one of those updated, as it is expected
    // to show the generation too.
    const char16_t* const kFields[] = {u"artist", u"album artist", u"album", u"genre",
                                       u"composer", u"conductor", u"work", u"style"};
    {
        LibraryFixture library(Instance());
        for (int t = 0; t < 3; ++t) {
            FixtureTrack track(u"/music/" + std::u16string(XStr::FromInt64(t).View()) + u".flac");
            for (const char16_t* field : kFields)
                track.Set(field, {std::u16string(field) + u" " + std::u16string(XStr::FromInt64(t).View())});
            library.AddTrack(track);
        }
        // The starting state already follows the rule that every value is the text of the
        // generation, so a reload before the writer's first commit passes the checks as well.
        library.SetLibraryUpdateId(0);
        for (const char16_t* table : {u"t_artist", u"t_album", u"t_genre", u"t_conductor", u"t_work", u"t_style"}) {
            XStr sql = XStr::Formatted(u"UPDATE %s SET storedvalue = '0';", XStr(table));
            Exec(library.Db(), sql.GetText());
        }
    }
    constexpr int kGenerations = 200;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        LibraryFixture library(Instance());
        for (int n = 1; n <= kGenerations; ++n) {
            // The six updates and the new update id share one transaction. A reader that sees
            // value n in one table must therefore see it in all of them, and the update id n with
            // it.
            library.Begin();
            for (const char16_t* table : {u"t_artist", u"t_album", u"t_genre", u"t_conductor", u"t_work", u"t_style"}) {
                XSqlStatement update;
                if (XSqlStatement::Prepare(update, XStr::Formatted(u"UPDATE %s SET storedvalue = ?;", XStr(table)),
                                           library.Db())) {
                    (void)update.BindText(XStr::FromInt64(n));
                    (void)update.Step();
                }
            }
            library.SetLibraryUpdateId(n);
            library.Commit();
        }
        done = true;
    });
    clsDBInterface db;
    int reads = 0;
    int lastGeneration = -1;
    int generationsSeen = 0;
    // Failures set this flag instead of leaving the test at once, because writer.join() has to be
    // reached: destroying a std::thread that is still joinable ends the process.
    bool failed = false;
    while (!failed) {
        // Read before the reload, not after. If it is true, the last commit was already done when
        // the reload began, so that reload must see generation 200. Read afterwards, it could turn
        // true between the reload and the check, and the loop would end one generation short.
        const bool last = done.load();
        Reload(db);
        const std::string generation = std::to_string(db.SortTables.Generation);
        if (db.LibraryUpdateId != db.SortTables.Generation) {
            ADD_FAILURE() << "LibraryUpdateId " << db.LibraryUpdateId << ", tables of " << generation;
            failed = true;
        }
        for (int32_t track = 1; track <= 3 && !failed; ++track) {
            for (const char16_t* field : kFields) {
                const std::vector<std::string> entries = Entries(db, track, field);
                // Every value row of the six tables carries the same text, so a track has exactly
                // one expected entry per field: the number of the generation just loaded.
                if (entries != std::vector<std::string>{generation}) {
                    ADD_FAILURE() << "generation " << generation << ", track " << track << ", field "
                                  << XStr(field).ToUtf8() << ": " << ::testing::PrintToString(entries);
                    failed = true;
                    break;
                }
            }
        }
        ++reads;
        if (db.SortTables.Generation != lastGeneration) {
            lastGeneration = db.SortTables.Generation;
            ++generationsSeen;
        }
        if (last)
            break;
    }
    writer.join();
    EXPECT_EQ(kGenerations, lastGeneration) << "the last read sees the last generation";
    // How many reloads fit in and how many generations they meet depends on timing, so both are
    // recorded and not checked.
    RecordProperty("reads", reads);
    RecordProperty("generations_seen", generationsSeen);
}

TEST(TagValueList, ResetKeepsTheItemsAndAddOverwritesThem)
{
    TagValueList list;
    list.Add(XStr(u"one"));
    list.Add(XStr(u"two"));

    list.Reset();
    list.Add(XStr(u"three"));

    ASSERT_EQ(1, list.GetCount());
    EXPECT_EQ(u"three", Text(list.At(0)));
    // "four" goes into the place where "two" still lies, and "five" lies beyond the old items, so
    // both overwriting and growing are covered after a reset.
    list.Add(XStr(u"four"));
    list.Add(XStr(u"five"));
    ASSERT_EQ(3, list.GetCount());
    EXPECT_EQ(u"five", Text(list.At(2)));
}

TEST(SortTableIDToQuarn, FindFirstGoesToTheFirstEqualRecordComparingUnsigned)
{
    SortTableIDToQuarn links;
    // A record is track id, value id, entry order. The search needs ascending ids compared as
    // unsigned, so -2, which is 0xFFFFFFFE, has its place at the end.
    links.Records = {{1, 0, 0}, {3, 0, 0}, {3, 1, 1}, {3, 2, 2}, {7, 0, 0}, {-2, 5, 0}};
    struct Case {
        const char* name;
        int32_t id;
        int64_t expected;
    };
    const Case cases[] = {
        {"the first of three equal", 3, 1},
        {"the first record", 1, 0},
        {"a negative id sorts as a large unsigned one", -2, 5},
        {"absent", 4, -1},
        {"below all", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(c.expected, links.FindFirst(c.id));
    }
    EXPECT_EQ(-1, SortTableIDToQuarn().FindFirst(1)) << "no records";
}

// A library's link table: ids close to dense with gaps, runs of several
// values per track, a lone large id at the end. Every id from below the first
// to beyond the last finds what a plain lower bound finds.
TEST(SortTableIDToQuarn, FindFirstAgreesWithALowerBoundOverALargeUnevenTable)
{
    SortTableIDToQuarn links;
    for (int32_t id = 5; id < 20000; ++id) {
        if (id % 7 == 0 || (id > 9000 && id < 9400))
            continue; // removed tracks
        // Multiples of 11 get four records, other multiples of 3 two, the rest one. Positions thus
        // drift away from ids unevenly, and a search that lands inside a run has to go back to its
        // start.
        const int32_t values = id % 11 == 0 ? 4 : (id % 3 == 0 ? 2 : 1);
        for (int32_t v = 0; v < values; ++v)
            links.Records.push_back({id, v, v});
    }
    // Stretches the id range to about a billion while nearly all records lie below 20000. A search
    // that estimated a position from the id's share of the range would land far off.
    links.Records.push_back({1 << 30, 0, 0});
    // The ids lie around the edges: 5 is the first, 7, 9401 and 19999 are absent as multiples of
    // 7, 9001 and 9200 fall in the wide gap, and 1 << 20 lies between the dense part and the lone
    // last id.
    for (int32_t id : {0, 4, 5, 6, 7, 8, 99, 100, 9000, 9001, 9200, 9400, 9401, 19999, 20000, 1 << 20, 1 << 30,
                       (1 << 30) + 1}) {
        SCOPED_TRACE(id);
        // The comparison here is signed. That matches the unsigned order of the table because no
        // id in it, and none looked for, is negative.
        const auto found = std::lower_bound(links.Records.begin(), links.Records.end(), id,
                                            [](const ST_TableIDToQuarnEntry& r, int32_t key) { return r.id < key; });
        const int64_t expected =
            found != links.Records.end() && found->id == id ? found - links.Records.begin() : -1;

        EXPECT_EQ(expected, links.FindFirst(id));
    }
    // A step of 13 shares no factor with 3, 7 or 11, so the samples meet every kind of id.
    // ASSERT_EQ stops at the first wrong one instead of reporting hundreds.
    for (int32_t id = 1; id < 20010; id += 13) {
        const auto found = std::lower_bound(links.Records.begin(), links.Records.end(), id,
                                            [](const ST_TableIDToQuarnEntry& r, int32_t key) { return r.id < key; });
        const int64_t expected =
            found != links.Records.end() && found->id == id ? found - links.Records.begin() : -1;
        ASSERT_EQ(expected, links.FindFirst(id)) << id;
    }
}

// Every record of each track, as the table gives them.
std::vector<std::vector<int32_t>> RecordsByTrack(const SortTableIDToQuarn& links, int32_t from, int32_t to)
{
    std::vector<std::vector<int32_t>> tracks;
    for (int32_t id = from; id <= to; ++id) {
        // Each id gets a list even when it has no records, so two results line up id by id and a
        // missing track shows as an empty list.
        std::vector<int32_t>& track = tracks.emplace_back();
        links.ForEachRecord(id, [&](const ST_TableIDToQuarnEntry& record) {
            EXPECT_EQ(record.id, id);
            track.insert(track.end(), {record.t_id, record.entryorder});
        });
    }
    return tracks;
}

// A link table whose records all name one value at entry order 0, one per
// track, keeps a bit per track instead; any other keeps its records. Both
// give every track the records it had.
TEST(SortTableIDToQuarn, ATableOfOneValueForEveryTrackIsKeptAsABitPerTrack)
{
    struct Case {
        const char* name;
        std::vector<ST_TableIDToQuarnEntry> records;
        bool uniform;
    };
    std::vector<ST_TableIDToQuarnEntry> everyTrack;
    for (int32_t id = 10; id < 2000; ++id) {
        if (id % 17 != 0) // removed tracks leave gaps
            everyTrack.push_back({id, 4, 0});
    }
    const auto changed = [&everyTrack](size_t at, ST_TableIDToQuarnEntry record) {
        std::vector<ST_TableIDToQuarnEntry> records = everyTrack;
        records[at] = record;
        return records;
    };
    std::vector<ST_TableIDToQuarnEntry> twice = everyTrack;
    // The copy goes right beside its original, which keeps the records sorted by id, as lookups
    // need. A single bit could not tell one record from two.
    twice.insert(twice.begin() + 5, twice[5]);
    // In the sparse case a bit for each id from 1 to 1 << 20 would take about 128 KiB, against two
    // small records, so the records stay.
    const Case cases[] = {
        {"one value for every track, with gaps", everyTrack, true},
        {"a single record", {{7, 3, 0}}, true},
        {"another value for one track", changed(100, {everyTrack[100].id, 5, 0}), false},
        {"another entry order for one track", changed(100, {everyTrack[100].id, 4, 1}), false},
        {"a track with the value twice", twice, false},
        {"ids so sparse that bits would take more", {{1, 4, 0}, {1 << 20, 4, 0}}, false},
        {"no records", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SortTableIDToQuarn kept;
        kept.Records = c.records;
        SortTableIDToQuarn made;
        made.Records = c.records;

        made.MakeUniform();

        EXPECT_EQ(made.IsUniform(), c.uniform);
        // The range runs past both ends of the ids 10 to 1999, so tracks just outside the bits
        // must come out empty. It includes -1, which is the largest id when taken as unsigned.
        EXPECT_EQ(RecordsByTrack(made, -1, 2002), RecordsByTrack(kept, -1, 2002));
        // Far beyond the dense ids, this probes a lookup well past the end of the bits, and in the
        // sparse case it hits the second record.
        const int32_t far = 1 << 20;
        EXPECT_EQ(RecordsByTrack(made, far - 1, far + 1), RecordsByTrack(kept, far - 1, far + 1));
        if (c.uniform) {
            // The bits replace the records and do not stand beside them. The smaller size is
            // required even of the table with a single record.
            EXPECT_TRUE(made.Records.empty());
            EXPECT_LT(made.RecordBytes(), c.records.size() * sizeof(ST_TableIDToQuarnEntry));
        }
    }
}

} // namespace
