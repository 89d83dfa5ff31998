/*
 * Checks how the scanner creates, keeps or rebuilds its media database, working on database files
 * in the test's instance folder and reading them back through a second connection. Most tests make
 * a context, open the database and run the schema check, then look at tables, rows, side files and
 * the control messages the listener got. The field list is read while the context is made, so a
 * test has to write the list file before calling MakeContext. Messages stay queued in the listener
 * until drained, so a count is meaningful only if earlier ones were drained first.
 */
#include "scanner/DatabaseSchema.h"

#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "scanner/LibraryContext.h"
#include "tests/scanner/ScannerTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Takes the list from the production function instead of repeating it, so the expectations here
// follow a change of the defaults.
std::vector<std::u16string> DefaultLines()
{
    XStrList list;
    GetDefaultDatabaseFields(list);
    return Items(list);
}

// Puts the separator only between lines: "artist" and "mood" with ";" give "artist;mood", the form
// in which FdxDBColumns keeps the field list.
std::string Join(const std::vector<std::u16string>& lines, const std::u16string& separator)
{
    std::u16string joined;
    for (const std::u16string& line : lines)
        joined += (joined.empty() ? u"" : separator) + line;
    return XStr(std::u16string_view(joined)).ToUtf8();
}

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

class DatabaseSchema : public ScannerTest {
protected:
    // Opens the database, checks the schema once as the main loop does, and
    // closes it again.
    void CheckOnce(LibraryContext& context)
    {
        // A failed ASSERT returns from this helper only: the check is skipped, but the calling
        // test runs on.
        ASSERT_TRUE(OpenMainDatabase(context));
        CheckDatabaseSchema(context);
        CloseDatabase(context.db);
    }

    // Leaves a current database with one marker row and no queued messages. A rebuild loses the
    // row, so a later count of 1 or 0 in QuarnTable tells whether the database was kept. The
    // fields come from the list file as it stands at the call.
    void CreateDefaultDatabaseWithOneTrack()
    {
        CheckOnce(*MakeContext());
        TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
        db.Exec("INSERT INTO QuarnTable (iId, RootFolderID, FileCreateTime, FileWriteTime, PlayCount, FileName, "
                "FolderHash) VALUES (7, 1, 0, 0, 3, '/music/a.flac', 9)");
        (void)listener_->Drain();
    }
};

TEST_F(DatabaseSchema, ANewDatabaseHasTheGoldenSchemaTheRevisionAndTheDefaultFields)
{
    auto context = MakeContext();

    CheckOnce(*context);

    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    // Compares the whole schema text, so any change of the schema fails here until the golden file
    // is changed with it.
    EXPECT_EQ(ReadBytes(fs::path(TUNDO_SCANNER_GOLDEN_DIR) / "schema.sql"), db.Schema());
    EXPECT_EQ("20230829", db.Value("SELECT value FROM FdxConfig WHERE key = 'Revision'"));
    // Comparing the whole column with a list of one also proves that the table holds exactly one
    // row.
    EXPECT_EQ(std::vector<std::string>{Join(DefaultLines(), u";")}, db.Column("SELECT Columns FROM FdxDBColumns"));
    // The field list file is UTF-16LE with a byte order mark, and every line, the last included,
    // ends in CR LF.
    std::u16string expectedFile = u"\xFEFF";
    for (const std::u16string& line : DefaultLines())
        expectedFile += line + u"\r\n";
    EXPECT_EQ(Utf16Le(expectedFile), ReadBytes(InstanceFile("MediaDatabaseFieldsv7a.txt")));
    EXPECT_FALSE(context->schemaCheckPending);
}

// Every write of the scanner is a write operation under the write lock:
// opening its connection on a library writes nothing.
TEST_F(DatabaseSchema, OpeningAnExistingDatabaseWritesNothing)
{
    CreateDefaultDatabaseWithOneTrack();
    // Taken before the context is made, so a write caused by making it would show as well.
    const std::string before = ReadBytes(InstanceFile("FerndexMainDBv8.bin"));
    auto context = MakeContext();

    ASSERT_TRUE(OpenMainDatabase(*context));
    CloseDatabase(context->db);

    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files on a mismatch.
    EXPECT_TRUE(before == ReadBytes(InstanceFile("FerndexMainDBv8.bin"))) << "the media database was written";
}

TEST_F(DatabaseSchema, FieldListEditsGiveTheirTablesAndColumns)
{
    using Columns = std::map<std::string, std::string>;
    // One edited field list and what must hold after the next check. Tables and columns beyond
    // those named may exist. The cases use designated initializers, so they must name members in
    // the order declared here.
    struct Case {
        const char* name = "";
        std::vector<std::u16string> lines = {};
        std::vector<std::string> tables = {};        // present, with exactly these names
        std::vector<std::string> absentTables = {};
        std::map<std::string, Columns> columns = {}; // table: columns it has, with their types
        std::vector<std::string> absentColumns = {}; // of QuarnTable
        // Number of lines in the list that must be refused, each giving one warning line.
        size_t refused = 0;
        bool rebuilt = true;
    };
    std::vector<std::u16string> genre = DefaultLines();
    // Only entries equal to "genre" as a whole are replaced. SQLite itself ignores the case of
    // table names, so the test compares the listed names as strings to tell t_Genre from t_genre.
    std::replace(genre.begin(), genre.end(), std::u16string(u"genre"), std::u16string(u"Genre"));
    // A bare name, or a name with a comma and no type, gives the tables t_NAME and
    // t_NAME_to_quarn; a name with a type gives a column of QuarnTable. In the case of refused
    // lines, nine lines give seven refusals: only the first "artist" and "style" pass, since
    // "ARTIST" counts as a repeat and PlayCount is already a column of QuarnTable.
    const Case cases[] = {
        {.name = "the case of a name",
         .lines = genre,
         .tables = {"t_Genre", "t_Genre_to_quarn"},
         .absentTables = {"t_genre", "t_genre_to_quarn"},
         .refused = 0,
         .rebuilt = true},
        {.name = "a name and a comma make a browse field",
         .lines = {u"artist", u"title,"},
         .tables = {"t_title", "t_title_to_quarn"},
         .absentColumns = {"title"},
         .refused = 0,
         .rebuilt = true},
        {.name = "Album in any case gets the album columns",
         .lines = {u"Album"},
         .tables = {"t_Album", "t_Album_to_quarn"},
         .columns = {{"t_Album",
                      {{"albumartistidx", "INTEGER"}, {"trackcount", "INTEGER"}, {"albumpathhash", "INTEGER"}}}},
         .refused = 0,
         .rebuilt = true},
        {.name = "blanks in a name",
         .lines = {u"movement number,INTEGER"},
         .columns = {{"QuarnTable", {{"movement_s_number", "INTEGER"}}}},
         .refused = 0,
         .rebuilt = true},
        {.name = "an SQL keyword as a name",
         .lines = {u"group,TEXT", u"order"},
         .tables = {"t_order", "t_order_to_quarn"},
         .columns = {{"QuarnTable", {{"group", "TEXT"}}}},
         .refused = 0,
         .rebuilt = true},
        {.name = "quotes, semicolons, repeats and constraints are refused",
         .lines = {u"artist", u"it's,TEXT", u"mood;", u"artist", u"ARTIST", u"PlayCount,INTEGER",
                   u"year,INTEGER PRIMARY KEY", u"say\"what", u"style"},
         .tables = {"t_artist", "t_style"},
         .absentTables = {"t_mood;", "t_say\"what"},
         .columns = {{"QuarnTable", {{"PlayCount", "INTEGER"}}}},
         .absentColumns = {"it's", "year"},
         .refused = 7,
         .rebuilt = true},
        {.name = "an unchanged list keeps the database", .lines = DefaultLines(), .refused = 0, .rebuilt = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(InstanceFile("FerndexMainDBv8.bin"));
        // Undoes the list of the preceding case. Otherwise the starting database would be built
        // from that list, and the last case, which expects no rebuild, would see one.
        WriteLines("MediaDatabaseFieldsv7a.txt", DefaultLines());
        CreateDefaultDatabaseWithOneTrack();
        WriteLines("MediaDatabaseFieldsv7a.txt", c.lines);

        CheckOnce(*MakeContext());

        TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
        const std::vector<std::string> tables = db.Tables();
        for (const std::string& table : c.tables)
            EXPECT_TRUE(Contains(tables, table)) << table;
        for (const std::string& table : c.absentTables)
            EXPECT_FALSE(Contains(tables, table)) << table;
        for (const auto& [table, columns] : c.columns) {
            const Columns found = db.ColumnsOf(table);
            for (const auto& [column, type] : columns) {
                // Must be an ASSERT: at() in the next check throws when the column is missing.
                ASSERT_TRUE(found.count(column)) << table << "." << column;
                EXPECT_EQ(type, found.at(column)) << table << "." << column;
            }
        }
        const Columns main = db.ColumnsOf("QuarnTable");
        for (const std::string& column : c.absentColumns)
            EXPECT_FALSE(main.count(column)) << column;
        // A start with an acceptable list removes the warning file, so warnings of an earlier case
        // are not counted here.
        EXPECT_EQ(c.refused, UserWarningLines().size());
        EXPECT_EQ(c.rebuilt ? "0" : "1", db.Value("SELECT COUNT(*) FROM QuarnTable"));
        const std::vector<ControlMessage> messages = listener_->Drain();
        // A rebuild sends exactly one message, 'r' for instance 0; a kept database sends none.
        EXPECT_EQ(c.rebuilt ? 1u : 0u, messages.size());
        for (const ControlMessage& message : messages) {
            EXPECT_EQ('r', message.letter);
            EXPECT_EQ(0, message.instance);
        }
    }
}

TEST_F(DatabaseSchema, RefusedLinesAreShownToTheUserOneEach)
{
    WriteLines("MediaDatabaseFieldsv7a.txt", {u"artist", u"genre\"; DROP TABLE QuarnTable; --", u"Artist"});

    // No database is opened in this test: lines are refused, and the warnings written, while the
    // context is made.
    auto context = MakeContext();

    ASSERT_EQ(1, context->fields.GetCount());
    const std::vector<std::string> lines = UserWarningLines();
    ASSERT_EQ(2u, lines.size());
    // The warning shows the refused line unchanged between quotes, even when the line contains a
    // quote itself.
    EXPECT_NE(std::string::npos, lines[0].find("\"genre\"; DROP TABLE QuarnTable; --\""));
    EXPECT_NE(std::string::npos, lines[1].find("\"Artist\""));
    EXPECT_EQ('[', lines[0].front());

    // The next start with an acceptable list must take the old warnings away, file included.
    WriteLines("MediaDatabaseFieldsv7a.txt", {u"artist"});
    auto mended = MakeContext();

    EXPECT_TRUE(UserWarningLines().empty());
    EXPECT_FALSE(fs::exists(InstanceFile("userwarning.txt")));
}

TEST_F(DatabaseSchema, AnotherRevisionIsDroppedAndRebuiltWithTheServerStartingOver)
{
    CreateDefaultDatabaseWithOneTrack();
    {
        TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
        db.Exec("UPDATE FdxConfig SET value = '20190101' WHERE key = 'Revision'");
        // A table the scanner does not know: its absence later shows that the rebuild drops
        // everything, not just the scanner's own tables.
        db.Exec("CREATE TABLE Leftover(x)");
    }
    WriteBytes(InstanceFile("ArtStorev7.bin"), std::string(1000, 'a'));
    WriteBytes(InstanceFile("TundoCacheData.bin"), "old cache");
    WriteBytes(InstanceFile("TundoCacheDatav2.bin"), "cache");

    CheckOnce(*MakeContext());

    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    EXPECT_EQ("20230829", db.Value("SELECT value FROM FdxConfig WHERE key = 'Revision'"));
    EXPECT_EQ("0", db.Value("SELECT COUNT(*) FROM QuarnTable"));
    EXPECT_FALSE(Contains(db.Tables(), "Leftover"));
    // The art store is emptied but not deleted, unlike the cache files: file_size throws if the
    // file is missing.
    EXPECT_EQ(0u, fs::file_size(InstanceFile("ArtStorev7.bin")));
    EXPECT_FALSE(fs::exists(InstanceFile("TundoCacheData.bin")));
    EXPECT_FALSE(fs::exists(InstanceFile("TundoCacheDatav2.bin")));
    const std::vector<ControlMessage> messages = listener_->Drain();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ('r', messages[0].letter);
}

// The first start of an instance: the server child already runs (and has made
// its cache database) when the scanner creates the schema. Nothing it serves
// or caches came from a library, so it is neither restarted nor robbed of its
// open cache; the art store is still emptied.
TEST_F(DatabaseSchema, ANewDatabaseLeavesTheServerChildRunningWithItsCache)
{
    WriteBytes(InstanceFile("ArtStorev7.bin"), std::string(100, 'a'));
    WriteBytes(InstanceFile("TundoCacheDatav2.bin"), "cache");

    CheckOnce(*MakeContext());

    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    EXPECT_EQ("20230829", db.Value("SELECT value FROM FdxConfig WHERE key = 'Revision'"));
    EXPECT_EQ(0u, fs::file_size(InstanceFile("ArtStorev7.bin")));
    EXPECT_EQ("cache", ReadBytes(InstanceFile("TundoCacheDatav2.bin")));
    EXPECT_TRUE(listener_->Drain().empty()) << "no restart of the server child";
}

TEST_F(DatabaseSchema, ARebuildThatCannotBeWrittenKeepsTheOldDatabaseAndIsTriedAgain)
{
    CreateDefaultDatabaseWithOneTrack();
    WriteLines("MediaDatabaseFieldsv7a.txt", {u"artist", u"mood"});
    ScannerServices services;
    // Keeps the first attempt short, as the reader's lock will outlast any wait.
    services.busyTimeoutMs = 20;
    auto context = MakeContext(std::move(services));
    TestDatabase reader(InstanceFile("FerndexMainDBv8.bin"));
    // BEGIN alone takes no lock; the SELECT starts the read transaction, which then blocks the
    // rebuild until COMMIT.
    reader.Exec("BEGIN; SELECT COUNT(*) FROM QuarnTable;");

    ASSERT_TRUE(OpenMainDatabase(*context));
    CheckDatabaseSchema(*context);
    // This and the next values are stored now and checked at the end, because the second attempt
    // changes them.
    const bool stillDue = context->schemaCheckPending;
    const std::string tracksKept = reader.Value("SELECT COUNT(*) FROM QuarnTable");
    reader.Exec("COMMIT;");
    // Also empties the queue, so the final count of one covers the second attempt alone.
    const bool toldWhileKept = !listener_->Drain().empty();
    // The failed attempt left the check pending, so the same call on the same context tries again.
    CheckDatabaseSchema(*context);

    EXPECT_TRUE(stillDue);
    EXPECT_EQ("1", tracksKept);
    EXPECT_FALSE(toldWhileKept);
    EXPECT_FALSE(context->schemaCheckPending);
    EXPECT_EQ("artist;mood", reader.Value("SELECT Columns FROM FdxDBColumns"));
    EXPECT_EQ(1u, listener_->Drain().size());
}

TEST_F(DatabaseSchema, TheCheckRunsOncePerProcess)
{
    auto context = MakeContext();
    CheckOnce(*context);
    (void)listener_->Drain();
    {
        TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
        // A foreign revision would cause a rebuild if the check ran again. The same context is
        // used below, and its check is already done, so the value must survive.
        db.Exec("UPDATE FdxConfig SET value = 'other' WHERE key = 'Revision'");
    }

    CheckOnce(*context);

    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    EXPECT_EQ("other", db.Value("SELECT value FROM FdxConfig WHERE key = 'Revision'"));
    EXPECT_TRUE(listener_->Drain().empty());
}

TEST_F(DatabaseSchema, SetCleanFlagWritesOnlyAChangeAndRetriesAFailedWrite)
{
    auto context = MakeContext();
    ASSERT_TRUE(OpenMainDatabase(*context));
    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    // Without FdxConfig the write fails and is not taken as done.
    SetCleanFlag(*context, true);
    // Creates FdxConfig, so that the next write can succeed.
    CheckDatabaseSchema(*context);
    ASSERT_TRUE(OpenMainDatabase(*context));

    // Same value as in the failed call: it reaches the table only if the failure was not
    // remembered as written.
    SetCleanFlag(*context, true);
    const std::string first = db.Value("SELECT value FROM FdxConfig WHERE key = 'CleanFlag'");
    // Changed behind the scanner's back, so a needless second write of the same flag would
    // overwrite it and show.
    db.Exec("UPDATE FdxConfig SET value = 'untouched' WHERE key = 'CleanFlag'");
    SetCleanFlag(*context, true);
    const std::string repeated = db.Value("SELECT value FROM FdxConfig WHERE key = 'CleanFlag'");
    SetCleanFlag(*context, false);
    const std::string clean = db.Value("SELECT value FROM FdxConfig WHERE key = 'CleanFlag'");

    // The stored value is the reverse of the argument: true writes "0", false writes "1".
    EXPECT_EQ("0", first);
    EXPECT_EQ("untouched", repeated);
    EXPECT_EQ("1", clean);
    EXPECT_EQ(u"1", Text(GetConfigValue(*context, u"CleanFlag")));
    EXPECT_EQ(u"", Text(GetConfigValue(*context, u"NoSuchKey")));
}

TEST_F(DatabaseSchema, ConfigValuesAndRootIdsOfADatabaseWithoutTables)
{
    auto context = MakeContext();
    ASSERT_TRUE(OpenMainDatabase(*context));

    // The file has no tables yet, so both reads must turn the failing query into an empty result.
    EXPECT_EQ(u"", Text(GetConfigValue(*context, u"Revision")));
    EXPECT_TRUE(ListRootFolderIds(*context).empty());

    CheckDatabaseSchema(*context);
    ASSERT_TRUE(OpenMainDatabase(*context));
    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    // Two rows share the root -5, which must be listed once, and negative ids must come through
    // unchanged.
    db.Exec("INSERT INTO QuarnTable (iId, RootFolderID, FileCreateTime, FileWriteTime, PlayCount, FileName, "
            "FolderHash) VALUES (1, -5, 0, 0, 0, 'a', 0), (2, 9, 0, 0, 0, 'b', 0), (3, -5, 0, 0, 0, 'c', 0)");

    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((std::set<int64_t>{-5, 9}), ListRootFolderIds(*context));
}

} // namespace
