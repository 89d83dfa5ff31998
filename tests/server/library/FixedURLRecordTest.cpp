/*
 * Tests reading rows of the FixedURLs table into a record, and adding or updating a row by its
 * URL, on a real cache database. Rows for the reading tests are inserted with plain SQL, which
 * allows NULLs and unusual numbers; the other tests go through AddOrUpdateFixedUrl and load the
 * row again by the id it returned. Both ways use the connection held by the clsDBInterface object,
 * so what one writes the other sees at once.
 */
#include "server/library/FixedURLRecord.h"

#include "LibraryTestSupport.h"
#include "server/library/clsDBInterface.h"

#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

namespace {

class FixedURLs : public LibraryTest {
protected:
    // Writes a FixedURLs row through the object's own cache connection, as
    // the station writer does.
    static void WriteRow(clsDBInterface& db, int64_t iId, const char16_t* values)
    {
        ASSERT_TRUE(db.OpenCacheDB(true));
        // The values are pasted in as SQL text, so the caller writes the quotes and NULLs itself.
        // Their order is shown text, file size, length, URL, art URL, audio format and the
        // RadioTime flag.
        XStr sql = XStr::Formatted(u"INSERT INTO FixedURLs VALUES(%s, %s);", XStr::FromInt64(iId), XStr(values));
        XStr error;
        ASSERT_TRUE(ExecSQL(db.CacheDB, sql, error)) << error.ToUtf8();
    }
};

TUNDO_TEST_F(FixedURLRecord, FixedURLs, RowsReadBackWithTheirWholeValues)
{
    clsDBInterface db;
    WriteRow(db, 1, u"'Radio One', 3000000000, 185000, 'http://radio.invalid/one', 'http://radio.invalid/one.png', "
                    u"'mp3', 0");
    WriteRow(db, 2, u"NULL, NULL, NULL, 'Line In', NULL, NULL, 2");
    WriteRow(db, 3, u"'Big file', -5, 7, '/music/x.flac', '', '', NULL");
    struct Case {
        const char* name;
        int64_t iId;
        bool loaded;
        const char16_t* shown;
        int64_t size;
        int32_t length;
        const char16_t* url;
        const char16_t* art;
        const char16_t* format;
        bool radioTime;
    };
    // 3000000000 does not fit a signed 32-bit number, so a narrowed size would show here. A
    // missing row gives the same empty fields as a row of NULLs would; Loaded is what tells them
    // apart.
    const Case cases[] = {
        {"a station; a size above 2^31 stays whole", 1, true, u"Radio One", 3000000000, 185000,
         u"http://radio.invalid/one", u"http://radio.invalid/one.png", u"mp3", false},
        {"NULL texts read as empty; IsRadioTime 2 is true", 2, true, u"", 0, 0, u"Line In", u"", u"", true},
        {"a negative size as stored", 3, true, u"Big file", -5, 7, u"/music/x.flac", u"", u"", false},
        {"no such row", 42, false, u"", 0, 0, u"", u"", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const FixedURLRecord record = db.LoadFixedURL(c.iId);

        EXPECT_EQ(c.loaded, record.Loaded);
        EXPECT_EQ(std::u16string(c.shown), Text(record.ShownText));
        EXPECT_EQ(c.size, record.FileSize);
        EXPECT_EQ(c.length, record.LengthMS);
        EXPECT_EQ(std::u16string(c.url), Text(record.URL));
        EXPECT_EQ(std::u16string(c.art), Text(record.ArtWorkURL));
        EXPECT_EQ(std::u16string(c.format), Text(record.RadioAudioFormat));
        EXPECT_EQ(c.radioTime, record.IsRadioTime);
    }
}

TUNDO_TEST_F(FixedURLRecord, FixedURLs, ClearEmptiesALoadedRecord)
{
    clsDBInterface db;
    WriteRow(db, 7, u"'Radio', 10, 20, 'http://radio.invalid/', 'a', 'aac', 1");
    FixedURLRecord record = db.LoadFixedURL(7);
    // The checks after Clear mean something only if the record was filled before.
    ASSERT_TRUE(record.Loaded);

    record.Clear();

    EXPECT_FALSE(record.Loaded);
    EXPECT_TRUE(record.URL.IsEmpty());
    EXPECT_TRUE(record.ShownText.IsEmpty());
    EXPECT_EQ(0, record.FileSize);
    EXPECT_FALSE(record.IsRadioTime);
}

TUNDO_TEST_F(FixedURLRecord, FixedURLs, TheSameUrlTwiceGivesOneRowWithTheSecondCallsFields)
{
    clsDBInterface db;
    // The end of this test counts lines of the debug log, so debugging is switched on and applied
    // before the first row is added.
    WriteSettings({{u"TundoDebug", u"1"}});
    db.ApplyChangedSettings();

    const int64_t first = db.AddOrUpdateFixedUrl(XStr(u"http://radio.invalid/a"), XStr(u"http://radio.invalid/a.png"),
                                                 XStr(u"Radio A"), 1000, XStr(u"mp3"), 1);
    const int64_t other = db.AddOrUpdateFixedUrl(XStr(u"http://radio.invalid/A"), XStr(), XStr(u"Other"), 0, XStr(), 0);
    // The same URL as the first call, with every other field changed. The empty art URL must
    // overwrite the stored one and not leave it standing.
    const int64_t again = db.AddOrUpdateFixedUrl(XStr(u"http://radio.invalid/a"), XStr(u""), XStr(u"Radio A2"),
                                                 4294967295u, XStr(u"aac"), 0);

    EXPECT_GT(first, 0);
    EXPECT_NE(first, other) << "URLs differ in case: two rows";
    EXPECT_EQ(first, again);
    const FixedURLRecord record = db.LoadFixedURL(first);
    ASSERT_TRUE(record.Loaded);
    EXPECT_EQ(u"http://radio.invalid/a", Text(record.URL));
    EXPECT_EQ(u"Radio A2", Text(record.ShownText));
    EXPECT_EQ(u"", Text(record.ArtWorkURL));
    EXPECT_EQ(u"aac", Text(record.RadioAudioFormat));
    EXPECT_FALSE(record.IsRadioTime);
    EXPECT_EQ(0, record.FileSize);
    XSqlStatement length;
    // Read from the column as a 64-bit number, so that 4294967295 can be told from -1, which has
    // the same 32 bits.
    ASSERT_TRUE(XSqlStatement::Prepare(length, u"SELECT LengthMS FROM FixedURLs WHERE iId = ?", db.CacheDB));
    (void)length.BindInt64(first);
    ASSERT_TRUE(length.Step());
    EXPECT_EQ(4294967295, length.ColumnInt64(0)) << "the length is unsigned 32-bit";
    const std::string log = DebugLogText();
    // Only the insert is logged. The second call finds its row and updates it without a line of
    // its own.
    EXPECT_EQ(1u, CountOf(log, "Added Fixed URL: http://radio.invalid/a   Radio A   mp3")) << log;
    EXPECT_EQ(0u, CountOf(log, "Added Fixed URL: http://radio.invalid/a   Radio A2")) << log;
}

TUNDO_TEST_F(FixedURLRecord, FixedURLs, AFailedInsertGivesNoIdAndChangesNoOtherRow)
{
    clsDBInterface db;
    const int64_t kept = db.AddOrUpdateFixedUrl(XStr(u"/music/kept.flac"), XStr(), XStr(u"Kept"), 5, XStr(), 0);
    ASSERT_GT(kept, 0);
    XStr error;
    // From here on each insert into the table is aborted, while reads and updates still work. The
    // trigger has to come after the first row, which must get in.
    const XStr refuse(u"CREATE TRIGGER refuse BEFORE INSERT ON FixedURLs BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    ASSERT_TRUE(ExecSQL(db.CacheDB, refuse, error))
        << error.ToUtf8();

    const int64_t id = db.AddOrUpdateFixedUrl(XStr(u"/music/new.flac"), XStr(), XStr(u"New"), 9, XStr(), 0);

    EXPECT_EQ(0, id);
    // The connection's last inserted row id still names the earlier row: an
    // update through it would have given that row the new entry's text.
    const FixedURLRecord record = db.LoadFixedURL(kept);
    EXPECT_EQ(u"Kept", Text(record.ShownText));
    EXPECT_EQ(5, record.LengthMS);
    EXPECT_EQ(u"/music/kept.flac", Text(record.URL));
}

TUNDO_TEST_F(FixedURLRecord, FixedURLs, WithoutACacheDatabaseNothingIsLoaded)
{
    // A directory in the place of the database file cannot be opened as a database. It has to
    // exist before the object first tries to open its cache.
    std::filesystem::create_directory(Instance() / "TundoCacheDatav2.bin");
    clsDBInterface db;

    const FixedURLRecord record = db.LoadFixedURL(1);

    EXPECT_FALSE(record.Loaded);
    EXPECT_TRUE(record.URL.IsEmpty());
    // Without a database the result is 0, the same answer as for a refused insert.
    EXPECT_EQ(0, db.AddOrUpdateFixedUrl(XStr(u"http://radio.invalid/"), XStr(), XStr(u"R"), 0, XStr(), 0));
}

} // namespace
