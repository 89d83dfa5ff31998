/*
 * Tests how a stream URL is resolved to what it plays and how delivered bytes become a play count
 * and a recently played list. LibraryFixture writes a media database, and a clsDBInterface made on
 * first use reads the same file through its own connection. TrackPlayProgress adds up reports by
 * the test's clock; past half of a track, a pool job updates PlayCount and the list file, so tests
 * call Settle before they look at either. The jobs run on another thread, which is why hooks and
 * connection checks go through BrowseMutex or atomics. Several tests damage, lock or replace files
 * under a live library object and check what it reports.
 */
#include "server/library/PlayTracking.h"

#include "LibraryFixture.h"
#include "LibraryTestSupport.h"
#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/XByteOrder.h"
#include "server/common/MediaDatabase.h"
#include "server/common/SettingsStore.h"
#include "server/library/RecentlyPlayed.h"
#include "server/library/clsDBInterface.h"

#include "tests/support/ClassTest.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/HelperProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;

namespace {

// Two tracks of a library, a library object whose play clock the test sets,
// and what its play counts wrote.
class PlayedLibrary : public LibraryTest {
protected:
    // The base class goes first because it sets up the home that Instance() lies in. The database
    // is complete, scan end included, before a test can make the library object.
    void SetUp() override
    {
        LibraryTest::SetUp();
        library_.emplace(Instance());
        flac_ = AddTrack(u"/music/Juno/First/01 - Open.flac");
        mp3_ = AddTrack(u"/music/Juno/First/02 - Close.mp3");
        library_->FinishScan();
    }

    // The library object goes before the base class takes the home down, so it does not outlive
    // the files it works on.
    void TearDown() override
    {
        db_.reset();
        LibraryTest::TearDown();
    }

    // Returns the track's iId, which stream URLs and the list file carry. The fixture's AddTrack
    // returns the table's row id instead, hence the query.
    int64_t AddTrack(const std::u16string& path)
    {
        FixtureTrack track(path);
        track.Set(u"album", {u"First"}).Typed(u"title", path);
        const int32_t row = library_->AddTrack(track);
        return Number("SELECT iId FROM QuarnTable WHERE id = " + std::to_string(row));
    }

    // Reads through the fixture's connection, not the one under test. A missing row gives -1,
    // which keeps it apart from a PlayCount of 0.
    int64_t Number(const std::string& sql)
    {
        XSqlStatement select;
        EXPECT_TRUE(XSqlStatement::Prepare(select, XStr(sql.c_str(), true), library_->Db())) << sql;
        return select.Step() ? select.ColumnInt64(0) : -1;
    }

    int64_t PlayCount(int64_t iId) { return Number("SELECT PlayCount FROM QuarnTable WHERE iId = " + std::to_string(iId)); }

    void ResetPlayCounts()
    {
        XStr error;
        ASSERT_TRUE(ExecSQL(library_->Db(), XStr(u"UPDATE QuarnTable SET PlayCount = 0;"), error)) << error.ToUtf8();
    }

    // Made at the first call, so a test can write settings, folder lists and tracks beforehand.
    // After db_.reset() the next call builds a fresh object that has no plays in progress.
    clsDBInterface& Db()
    {
        if (!db_) {
            LibraryServices services;
            // The extensions the library object is told it can decode. Fixed URL rows such as
            // '/etc/passwd' and '/dev/zero' have none of them.
            services.listDecoderExtensions = [](XStrList& extensions) {
                for (const char16_t* extension : {u".flac", u".mp3", u".wav"})
                    extensions.Add(extension);
            };
            db_ = std::make_unique<clsDBInterface>(std::move(services));
            // The clock reads now_ at each call, so a test moves time by setting the member,
            // without sleeping.
            db_->PlayClock = [this] { return now_; };
        }
        return *db_;
    }

    // Waits until the play-count jobs queued so far have run.
    void Settle()
    {
        // Nothing is waited for when there is no library object or its pool has not started a
        // worker.
        if (db_ && db_->JobPool.StartedWorkers() > 0) {
            ASSERT_TRUE(db_->JobPool.WaitAllIdle(30000));
        }
    }

    // Only the last path element carries the track: iId 7 gives "d7-co00000000000ABCDE.flac"
    // there. The suffix can change without changing the track.
    static std::string TrackUrl(int64_t iId, const char* suffix = ".flac")
    {
        return "http://192.168.1.20:26125/content/c2/b16/f44100/d" + std::to_string(iId) + "-co00000000000ABCDE" +
               suffix;
    }

    fs::path PrevPlayed() const { return InstanceDir(0) / "TundoPrevPlayedv5.bin"; }
    fs::path MediaDatabase() const { return InstanceDir(0) / "FerndexMainDBv8.bin"; }

    // A track's PlayCount as a connection opened now reads it from the file
    // of the media database's name; -1 when it has no row.
    int64_t PlayCountInFile(int64_t iId) const
    {
        // A connection opened here sees the file that bears the name now. The fixture's connection
        // would go on reading the old file after a rename over it.
        XSqlDatabase db;
        EXPECT_EQ(0, OpenDatabase(db, XStr(MediaDatabase().c_str(), true), 10000, XSqlOpen::ReadOnly));
        XSqlStatement select;
        EXPECT_TRUE(XSqlStatement::Prepare(select, u"SELECT PlayCount FROM QuarnTable WHERE iId = ?;", db));
        EXPECT_TRUE(select.BindInt64(iId));
        return select.Step() ? select.ColumnInt64(0) : -1;
    }

    // The two tracks written afresh, with no library object, no recently
    // played list and no play count.
    void Rebuild()
    {
        // Both owners of a connection are closed before the files go; an open one would keep
        // working on a deleted file. Removing a file that is not there is no error, so the journal
        // and the list may be missing.
        db_.reset();
        library_.reset();
        for (const char* name : {"FerndexMainDBv8.bin", "FerndexMainDBv8.bin-journal", "TundoPrevPlayedv5.bin"})
            fs::remove(InstanceDir(0) / name);
        library_.emplace(Instance());
        // The ids are read again because the database is new; URLs built before this call may not
        // match its tracks.
        flac_ = AddTrack(u"/music/Juno/First/01 - Open.flac");
        mp3_ = AddTrack(u"/music/Juno/First/02 - Close.mp3");
        library_->FinishScan();
    }

    void Exec(const XStr& sql)
    {
        XStr error;
        ASSERT_TRUE(ExecSQL(library_->Db(), sql, error)) << error.ToUtf8();
    }

    static std::string Records(const std::vector<int64_t>& ids)
    {
        // The list file is a bare row of 8-byte little-endian ids with no header: id 7 is the byte
        // 07 followed by seven 00 bytes.
        std::string bytes(ids.size() * 8, '\0');
        for (size_t i = 0; i < ids.size(); ++i)
            WriteUInt64LE(reinterpret_cast<uint8_t*>(bytes.data()) + 8 * i, static_cast<uint64_t>(ids[i]));
        return bytes;
    }

    std::vector<int64_t> ReadRecords() const
    {
        const std::string bytes = ReadBytes(PrevPlayed());
        std::vector<int64_t> ids;
        // Bytes after the last whole record are ignored here, so a test that cares about a short
        // tail must check the file's size or raw bytes.
        for (size_t at = 0; at + 8 <= bytes.size(); at += 8)
            ids.push_back(static_cast<int64_t>(ReadUInt64LE(reinterpret_cast<const uint8_t*>(bytes.data()) + at)));
        return ids;
    }

    // One whole play of a track's URL in a single report.
    void PlayWhole(int64_t iId)
    {
        // 1000 of 1000 bytes is past the half, so one report is enough to count. The update itself
        // is a pool job, hence the wait.
        Db().TrackPlayProgress(TrackUrl(iId), 1000, 1000);
        Settle();
    }

    std::optional<LibraryFixture> library_;
    std::unique_ptr<clsDBInterface> db_;
    int64_t flac_ = 0;
    int64_t mp3_ = 0;
    uint64_t now_ = 1000000;
};

TUNDO_TEST_F(LookupStreamSource, PlayedLibrary, FindsWhatTheLastElementNames)
{
    fs::create_directories(Instance() / "PretendDecode");
    WriteBytes(Instance() / "PretendDecode" / "stand-in.FLAC", "fLaC");
    clsDBInterface& db = Db();
    // The cache database has to be open before the rows can go into FixedURLs through its
    // connection.
    ASSERT_TRUE(db.OpenCacheDB(true));
    XStr error;
    ASSERT_TRUE(ExecSQL(db.CacheDB,
                        XStr(u"INSERT INTO FixedURLs VALUES(5, 'A file', 10, 20, '/music/outside.wav', '', '', 0);"
                             u"INSERT INTO FixedURLs VALUES(6, 'Radio One', 0, 0, 'http://radio.invalid/one', '', "
                             u"'aac', 1);"
                             u"INSERT INTO FixedURLs VALUES(7, 'Line In', 0, 0, 'Line In (USB)', '', '', 0);"
                             // Rows no playlist item is made for, written
                             // straight into the database.
                             u"INSERT INTO FixedURLs VALUES(8, 'Passwords', 0, 0, '/etc/passwd', '', '', 0);"
                             u"INSERT INTO FixedURLs VALUES(9, 'Zeros', 0, 0, '/dev/zero', '', '', 0);"
                             u"INSERT INTO FixedURLs VALUES(10, 'Local', 0, 0, 'file:///music/x.flac', '', '', 0);"
                             u"INSERT INTO FixedURLs VALUES(11, 'Web', 0, 0, 'https://h.invalid/x', '', '', 0);"),
                        error))
        << error.ToUtf8();
    const std::u16string standIn = (Instance() / "PretendDecode" / "stand-in.FLAC").u16string();
    struct Case {
        const char* name;
        std::string url;
        std::u16string path;
        std::u16string format;
        std::u16string shown;
        bool radio;
        bool capture;
        bool radioTime;
        bool fileDeadline; // the look-up checked a file of the user's, by the request's deadline
    };
    const Case cases[] = {
        {"a track, served as its stand-in of the same type", TrackUrl(flac_), standIn, u"", u"", false, false, false,
         true},
        {"a track of a type without a stand-in", TrackUrl(mp3_, ".forced.wav"), u"/music/Juno/First/02 - Close.mp3",
         u"", u"", false, false, false, true},
        {"a track's element alone", "/d" + std::to_string(mp3_), u"/music/Juno/First/02 - Close.mp3", u"", u"", false,
         false, false, true},
        {"an unknown track", TrackUrl(12345), u"", u"", u"", false, false, false, false},
        {"a fixed URL row", "/content/f5.wav", u"/music/outside.wav", u"", u"A file", false, false, false, true},
        {"a fixed URL row naming no audio file", "/content/f8.wav", u"", u"", u"", false, false, false, true},
        {"a fixed URL row naming a device", "/content/f9.wav", u"", u"", u"", false, false, false, true},
        {"a fixed URL row with a file:// address", "/content/f10.flac", u"", u"", u"", false, false, false, false},
        {"a fixed URL row with an https address", "/content/f11.mp3", u"https://h.invalid/x", u"", u"Web", false,
         false, false, false},
        {"a station", "/content/r6.aac", u"http://radio.invalid/one", u"aac", u"Radio One", true, false, true, false},
        {"a capture input", "/content/w7.wav", u"Line In (USB)", u"", u"Line In", false, true, false, false},
        {"a station without its row", "/content/r42", u"", u"", u"", true, false, false, false},
        {"a capture input without its row", "/content/w42", u"", u"", u"", false, true, false, false},
        {"a letter that names nothing", "/content/x12", u"", u"", u"", false, false, false, false},
        {"the letter in capitals", "/content/D" + std::to_string(mp3_), u"", u"", u"", false, false, false, false},
        {"an empty element", "/content/", u"", u"", u"", false, false, false, false},
        {"no '/'", "d" + std::to_string(mp3_), u"", u"", u"", false, false, false, false},
        {"an empty URL", "", u"", u"", u"", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        // The deadline is the moment of the file check plus a fixed limit. The check happens
        // between these two clock readings, so the deadline must lie between both readings plus
        // that limit.
        const auto before = std::chrono::steady_clock::now();
        const StreamSource source = db.LookupStreamSource(c.url);
        const auto after = std::chrono::steady_clock::now();

        EXPECT_EQ(c.path, Text(source.Path));
        EXPECT_EQ(c.format, Text(source.RadioAudioFormat));
        EXPECT_EQ(c.shown, Text(source.ShownText));
        EXPECT_EQ(c.radio, source.IsRadio);
        EXPECT_EQ(c.capture, source.IsCapture);
        EXPECT_EQ(c.radioTime, source.IsRadioTime);
        EXPECT_FALSE(source.Unanswered);
        if (c.fileDeadline) {
            // The request's wait in all from the file's check, which the
            // stream's opening of the file shares.
            EXPECT_GE(source.FileDeadline, before + kUserFileRequestLimit);
            EXPECT_LE(source.FileDeadline, after + kUserFileRequestLimit);
        } else {
            // The largest time point stands for no deadline: the look-up had no file of the user's
            // to check.
            EXPECT_EQ(source.FileDeadline, UserFileDeadline::max());
        }
    }
}

// Each track's path lies below a media folder by its text, so what decides is where the path leads
// once links are followed. A link may cross into another listed folder, but not to a place outside
// them all.
TUNDO_TEST_F(LookupStreamSource, PlayedLibrary, ALibraryTrackIsReadOnlyWhereItLiesInsideTheMediaFolders)
{
    const fs::path music = Root() / "music";
    const fs::path otherRoot = Root() / "music2";
    const fs::path outside = Root() / "private";
    WriteBytes(music / "real.flac", "fLaC real");
    WriteBytes(otherRoot / "there.flac", "fLaC there");
    WriteBytes(outside / "secret.flac", "fLaC secret");
    fs::create_symlink(otherRoot / "there.flac", music / "to-other-root.flac");
    fs::create_symlink(music / "real.flac", music / "to-same-root.flac");
    fs::create_symlink(outside / "secret.flac", music / "to-outside.flac");
    fs::create_directory_symlink(outside, music / "linked-folder");
    // Written before Db() makes the library object, so the object finds both folders listed from
    // the start. The folder "private" is left out on purpose.
    WriteList("MediaFoldersWatch.txt", {music.u16string(), otherRoot.u16string()});
    struct Case {
        const char* name;
        fs::path path;
        bool served;
    };
    const Case cases[] = {
        {"a file of a media folder", music / "real.flac", true},
        {"a link to a file of another media folder", music / "to-other-root.flac", true},
        {"a link to a file of the same media folder", music / "to-same-root.flac", true},
        {"a link to a file outside every media folder", music / "to-outside.flac", false},
        {"a file below a linked folder leading out", music / "linked-folder" / "secret.flac", false},
    };
    // Tracks are stored under the link's own path, not its target, as the look-up must do the
    // resolving itself.
    std::vector<int64_t> ids;
    for (const Case& c : cases)
        ids.push_back(AddTrack(c.path.u16string()));
    library_->FinishScan();
    clsDBInterface& db = Db();

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);

        const StreamSource source = db.LookupStreamSource(TrackUrl(ids[i], ".flac"));

        // A served track gives the path the library stores, not the place the link leads to; a
        // refused one gives an empty path.
        EXPECT_EQ(cases[i].served ? cases[i].path.u16string() : u"", Text(source.Path));
    }
}

// A media folder that is itself a symlink bounds the place it leads to at
// each stream start: once it is pointed elsewhere, a file of the place it led
// to before lies outside the library, though the folder list is the same.
TUNDO_TEST_F(LookupStreamSource, PlayedLibrary, AMediaFolderThatIsALinkBoundsWhereItLeadsNow)
{
    const fs::path shelf = Root() / "shelf";
    const fs::path before = Root() / "disk1";
    const fs::path after = Root() / "disk2";
    const fs::path music = Root() / "music";
    WriteBytes(before / "song.flac", "fLaC before");
    WriteBytes(before / "other.flac", "fLaC other");
    WriteBytes(after / "song.flac", "fLaC after");
    fs::create_directory_symlink(before, shelf);
    WriteBytes(music / "real.flac", "fLaC real");
    // This link names disk1 directly, not by way of the shelf. Its target therefore counts as
    // inside the library only as long as the shelf leads to disk1.
    fs::create_symlink(before / "other.flac", music / "to-shelf.flac");
    WriteList("MediaFoldersWatch.txt", {shelf.u16string(), music.u16string()});
    const int64_t song = AddTrack((shelf / "song.flac").u16string());
    const int64_t linked = AddTrack((music / "to-shelf.flac").u16string());
    library_->FinishScan();
    clsDBInterface& db = Db();
    // Looking both tracks up before the switch gives the object the chance to remember where the
    // folders lead; an answer kept from here would make the checks after the switch fail.
    const StreamSource songBefore = db.LookupStreamSource(TrackUrl(song));
    const StreamSource linkedBefore = db.LookupStreamSource(TrackUrl(linked));

    // Only the link is swapped. The list file keeps its text, so a change of that file cannot be
    // what tells the object.
    fs::remove(shelf);
    fs::create_directory_symlink(after, shelf);
    const StreamSource songAfter = db.LookupStreamSource(TrackUrl(song));
    const StreamSource linkedAfter = db.LookupStreamSource(TrackUrl(linked));

    EXPECT_EQ((shelf / "song.flac").u16string(), Text(songBefore.Path));
    EXPECT_EQ((music / "to-shelf.flac").u16string(), Text(linkedBefore.Path));
    // The path is the same text as before, but now leads to the song on disk2, which the shelf
    // covers again.
    EXPECT_EQ((shelf / "song.flac").u16string(), Text(songAfter.Path)) << "the folder's new place";
    EXPECT_EQ(u"", Text(linkedAfter.Path)) << "the folder's old place";
}

// A media database that fails the library object, and what the object does,
// the same object throughout: a read that fails is told from a track that is
// not there, a play count is counted or said to be lost, and the connection
// is put right once the file is.
TUNDO_TEST_F(RecoverMainDB, PlayedLibrary, AFailedReadIsNoMissingTrackAndNoPlayIsLostUnsaid)
{
    // The cases look for messages in the debug log, so logging has to be on and the new setting
    // taken up before the library object is made.
    WriteSettings({{u"TundoDebug", u"1"}});
    (void)GetChangedSettings();
    // Guards the first case: if this query read another index, or none, zeroing this one's page
    // would not make the look-up fail.
    ASSERT_EQ("sqlite_autoindex_QuarnTable_1",
              IndexTheQueryReads(MediaDatabase(), "SELECT FileName FROM QuarnTable WHERE (iId=?);"));
    enum class Found { Path, NoRow, ReadFailed };
    // Each case damages the database after a good first look-up, then checks four things: what the
    // next look-up says, what the log holds, what the counts are in the file, and whether the same
    // object reads correctly again.
    struct Case {
        const char* name;
        // What befalls the media database once the object has read it.
        std::function<void()> damage;
        // What the look-up of the FLAC track then finds.
        Found lookedUp;
        // The tracks then played whole, in order (0 the FLAC one, 1 the MP3).
        std::vector<int> played;
        // The parts the debug log then holds (the FLAC track's iId put for
        // "#").
        std::vector<std::string> logged;
        // The PlayCounts of both tracks a connection opened afresh reads
        // (-1: no row), once repair has run.
        std::vector<int64_t> counts;
        // Puts the file right (null: nothing to put right).
        std::function<void()> repair = nullptr;
    };
    // Shared by the damage and the repair of the first case. It is optional because the page can
    // be zeroed only after Rebuild has made that case's file.
    std::optional<LostIndexPage> lost;
    // Atomic because the hook that raises it is called from the play-count job's thread.
    std::atomic<int> tries{0};
    // The trigger makes an update of PlayCount fail with error 1811, SQLite's constraint error for
    // triggers, while reads go on working. That separates a failed write from a damaged file.
    const auto refuseCounts = [this] {
        Exec(XStr(u"CREATE TRIGGER RefuseCounts BEFORE UPDATE OF PlayCount ON QuarnTable "
                  u"BEGIN SELECT RAISE(ABORT, 'counts are refused now'); END;"));
    };
    const Case cases[] = {
        {.name = "the index page the look-up reads lost from the file",
         .damage = [&] { lost.emplace(MediaDatabase(), "sqlite_autoindex_QuarnTable_1"); },
         .lookedUp = Found::ReadFailed,
         .played = {},
         .logged = {"The media database was opened again after SQLite error 11 (database disk image is malformed)"},
         .counts = {0, 0},
         .repair = [&] { lost->Restore(); }},
        {.name = "the file renamed over by a byte copy of itself",
         .damage =
             [this] {
                 // The copy is renamed over the database's name, so the open connection still
                 // holds the old file. It can read from it, but SQLite refuses to write once the
                 // name leads elsewhere (error 1032). The counts of 1 and 1 must then be found in
                 // the new file, which shows that the connection was opened again before the next
                 // try.
                 fs::copy_file(MediaDatabase(), Root() / "copy.bin");
                 fs::rename(Root() / "copy.bin", MediaDatabase());
             },
         .lookedUp = Found::Path,
         .played = {0, 1},
         .logged = {"The play count of track # could not be written (try 1 of 5): SQLite error 1032 (attempt to "
                    "write a readonly database)",
                    "The media database was opened again after SQLite error 1032 (attempt to write a readonly "
                    "database)"},
         .counts = {1, 1}},
        {.name = "the track's row deleted before its play count's job runs",
         .damage = [this] { Exec(XStr::Formatted(u"DELETE FROM QuarnTable WHERE iId = %s;", XStr::FromInt64(flac_))); },
         .lookedUp = Found::NoRow,
         .played = {0},
         .logged = {"The play of track # was not counted: the library has no such track"},
         .counts = {-1, 0}},
        {.name = "the update refused once, then let through",
         .damage =
             [&] {
                 refuseCounts();
                 // The hook is called once per try, before the update. The first call leaves the
                 // trigger in place and try 1 is refused; the second drops it, so try 2 writes the
                 // count.
                 TestPlayCountWriteHook() = [&] {
                     if (++tries == 2)
                         Exec(XStr(u"DROP TRIGGER RefuseCounts;"));
                 };
             },
         .lookedUp = Found::Path,
         .played = {0},
         .logged = {"The play count of track # could not be written (try 1 of 5): SQLite error 1811 (counts are "
                    "refused now)"},
         .counts = {1, 0}},
        {.name = "the update refused at every try",
         .damage = refuseCounts,
         .lookedUp = Found::Path,
         .played = {0},
         .logged = {"The play count of track # could not be written (try 5 of 5): SQLite error 1811",
                    "The play of track # was not counted: its play count could not be written in 5 tries"},
         .counts = {0, 0}},
    };
    // Clears the hook even when an assertion ends the test early. Declared after lost and tries,
    // it runs before they are destroyed, and the hook refers to tries.
    const CallOnDestroy unhook([] { TestPlayCountWriteHook() = nullptr; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild();
        clsDBInterface& db = Db();
        // Keeps the waits between tries short, as the last case goes through five of them.
        db.PlayCountRetryDelayMs = 1;
        // Makes the object open and read the healthy file first. Without this the damage would
        // meet a connection still to be opened, not one already in use.
        ASSERT_EQ(u"/music/Juno/First/01 - Open.flac", Text(db.LookupStreamSource(TrackUrl(flac_)).Path));
        // The log grows over the cases; cutting it here keeps a message of an earlier case from
        // satisfying this one.
        const size_t logBefore = DebugLogText().size();

        c.damage();
        const StreamSource source = db.LookupStreamSource(TrackUrl(flac_));
        const std::vector<int64_t> tracks = {flac_, mp3_};
        for (int track : c.played)
            PlayWhole(tracks[static_cast<size_t>(track)]);
        {
            // The job reads the hook under this lock.
            std::lock_guard lock(BrowseMutex);
            TestPlayCountWriteHook() = nullptr;
        }
        // Taken before the repair, so the messages must come from the damaged state itself.
        const std::string log = DebugLogText().substr(logBefore);
        if (c.repair)
            c.repair();
        // These look-ups follow the repair on the same object. They show that it recovers without
        // being made anew.
        const StreamSource again = db.LookupStreamSource(TrackUrl(flac_));
        const StreamSource other = db.LookupStreamSource(TrackUrl(mp3_));

        switch (c.lookedUp) {
        case Found::Path:
            EXPECT_EQ(u"/music/Juno/First/01 - Open.flac", Text(source.Path));
            EXPECT_EQ(u"", Text(source.ReadFailure));
            break;
        case Found::NoRow:
            EXPECT_EQ(u"", Text(source.Path));
            EXPECT_EQ(u"", Text(source.ReadFailure)) << "a track that is not there";
            break;
        case Found::ReadFailed:
            // An empty path alone would look like a missing track; the failure text is what tells
            // the two apart.
            EXPECT_EQ(u"", Text(source.Path));
            EXPECT_EQ(u"the library could not read the track's row: SQLite error 11 (database disk image is "
                      u"malformed); the media database connection was not in a read transaction before the read",
                      Text(source.ReadFailure));
            break;
        }
        // Copied, not referenced, because the "#" is replaced by the FLAC track's iId, which is
        // known only once Rebuild has run.
        for (std::string part : c.logged) {
            if (const size_t at = part.find('#'); at != std::string::npos)
                part.replace(at, 1, std::to_string(flac_));
            EXPECT_TRUE(Holds(log, part)) << part << "\nin the debug log:\n" << log;
        }
        EXPECT_EQ(c.counts, (std::vector<int64_t>{PlayCountInFile(flac_), PlayCountInFile(mp3_)}));
        // The list is written once per play, whatever became of its count.
        std::vector<int64_t> listed;
        // The file has the newest play first, so the plays are walked backwards: playing 0 and
        // then 1 leaves the MP3 track ahead of the FLAC one.
        for (auto track = c.played.rbegin(); track != c.played.rend(); ++track)
            listed.push_back(tracks[static_cast<size_t>(*track)]);
        EXPECT_EQ(listed, ReadRecords());
        // The same object reads on, from the file as it is now.
        EXPECT_EQ(c.lookedUp == Found::NoRow ? u"" : u"/music/Juno/First/01 - Open.flac", Text(again.Path));
        EXPECT_EQ(u"/music/Juno/First/02 - Close.mp3", Text(other.Path));
    }
}

// The share delivered must pass one half, not just reach it. With blocks of 1,000,000 out of
// 10,000,000, the fifth report stands at exactly 0.5 and does not count; the sixth makes 0.6 and
// does. Later blocks of the same play add nothing more.
TUNDO_TEST_F(TrackPlayProgress, PlayedLibrary, ATrackCountsOncePastItsHalf)
{
    // One call of TrackPlayProgress: the clock's offset in milliseconds, the bytes delivered by
    // this block alone, the total size, and the FLAC track's PlayCount expected afterwards.
    struct Report {
        uint64_t tick;
        uint64_t delivered;
        uint64_t total;
        int64_t countAfter;
        const char* url = nullptr; // null: the FLAC track's URL
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
    };
    // The largest value stands for a total that is not known; no share can be worked out from it,
    // so such a stream is not counted.
    constexpr uint64_t kAll = UINT64_MAX;
    const std::string otherUrl = TrackUrl(mp3_);
    // The gap runs from the URL's latest report, not its first: after a report at 100, one at
    // 60100 is exactly 60000 later and continues the play, while 60101 starts a new one. Shares,
    // not bytes, are added up: 300 of 1000 and 30 of 100 make 0.3 + 0.3 = 0.6, past the half. A
    // block larger than its total, or of no bytes, adds nothing.
    const Case cases[] = {
        {"blocks of 1,000,000 of 10,000,000 bytes: counted at the sixth, never again",
         {{0, 1000000, 10000000, 0}, {100, 1000000, 10000000, 0}, {200, 1000000, 10000000, 0},
          {300, 1000000, 10000000, 0}, {400, 1000000, 10000000, 0}, {500, 1000000, 10000000, 1},
          {600, 1000000, 10000000, 1}, {700, 1000000, 10000000, 1}, {800, 1000000, 10000000, 1},
          {900, 1000000, 10000000, 1}, {1000, 1000000, 10000000, 1}}},
        {"a whole stream in one block", {{0, 4096, 4096, 1}}},
        {"an unknown total", {{0, 1000000, kAll, 0}, {1, 1000000, kAll, 0}, {2, 1000000, kAll, 0}}},
        {"a total of 0", {{0, 1000000, 0, 0}, {1, 1000000, 0, 0}}},
        {"more delivered than the total", {{0, 11, 10, 0}, {1, 11, 10, 0}}},
        {"nothing delivered", {{0, 0, 10, 0}, {1, 0, 10, 0}}},
        {"two plays more than 60000 ms apart count twice",
         {{0, 600, 1000, 1}, {100, 400, 1000, 1}, {60101, 600, 1000, 2}}},
        {"two plays 60000 ms apart count once", {{0, 600, 1000, 1}, {100, 400, 1000, 1}, {60100, 600, 1000, 1}}},
        {"another URL's report after the gap starts this one over",
         {{0, 400, 1000, 0}, {60001, 1, 1000, 0, otherUrl.c_str()}, {60002, 400, 1000, 0}}},
        {"the shares of one URL add up across total sizes", {{0, 300, 1000, 0}, {1, 30, 100, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetPlayCounts();
        // A new object forgets the shares gathered so far. The cases use the same URL and the same
        // clock start, so one case would otherwise run into the next.
        db_.reset();
        clsDBInterface& db = Db();
        int index = 0;
        for (const Report& report : c.reports) {
            SCOPED_TRACE("report " + std::to_string(++index));
            now_ = 5000000 + report.tick;

            db.TrackPlayProgress(report.url ? std::string(report.url) : TrackUrl(flac_), report.delivered,
                                 report.total);
            // Waiting after each report ties a count to the very report that caused it.
            Settle();

            EXPECT_EQ(report.countAfter, PlayCount(flac_));
        }
        EXPECT_EQ(0, PlayCount(mp3_));
    }
}

TUNDO_TEST_F(TrackPlayProgress, PlayedLibrary, OnlyLibraryTracksAreCounted)
{
    clsDBInterface& db = Db();
    // Each of these reports a complete delivery, so the share cannot be what keeps them from
    // counting. "d1" has the right letter but no '/' before it.
    for (const char* url : {"/content/r42.mp3", "/content/f5.wav", "/content/w7", "/content/x1", "d1", ""})
        db.TrackPlayProgress(url, 100, 100);
    // The suffix names the format the stream is sent in; the track is still found by its iId.
    db.TrackPlayProgress(TrackUrl(mp3_, ".forced.l16"), 100, 100);
    Settle();

    EXPECT_EQ(1, PlayCount(mp3_));
    EXPECT_EQ(0, PlayCount(flac_));
    EXPECT_EQ(std::vector<int64_t>{mp3_}, ReadRecords());
}

// The list keeps the larger of 500 and the setting, the new play included. From 900 old ids, a
// setting of 100 leaves the new one and the first 499, a setting of 800 the new one and the first
// 799, and -5 is treated like 100.
TUNDO_TEST_F(IncrementPlaycount, PlayedLibrary, TheRecentlyPlayedListKeepsItsNewestTracks)
{
    std::vector<int64_t> old;
    for (int64_t i = 1; i <= 900; ++i)
        old.push_back(i);
    struct Case {
        const char* name;
        const char16_t* setting; // TundoDynamicPlaylistCnt
        std::string before;      // the file's bytes; "-" for no file
        std::vector<int64_t> after;
    };
    const std::vector<int64_t> first499(old.begin(), old.begin() + 499);
    const std::vector<int64_t> first799(old.begin(), old.begin() + 799);
    // Puts the new play in front of the old ids. The 0 used as head in the table is replaced by
    // the FLAC track's iId before the comparison.
    auto with = [](int64_t head, std::vector<int64_t> tail) {
        tail.insert(tail.begin(), head);
        return tail;
    };
    // Older entries of the same track are not removed: a play after 7, the track, 8 gives the
    // track, 7, the track, 8. The short tails of 3 and 7 bytes are no whole record and disappear
    // when the file is written again.
    const Case cases[] = {
        {"no file yet", u"100", "-", {0}},
        {"100 keeps 500", u"100", Records(old), with(0, first499)},
        {"800 keeps 800", u"800", Records(old), with(0, first799)},
        {"below 500 keeps 500", u"-5", Records(old), with(0, first499)},
        {"a short last record is dropped", u"100", Records({7, 8}) + "abc", {0, 7, 8}},
        {"a file of only a short record", u"100", "abcdefg", {0}},
        {"a track played again after others keeps its older place", u"100", Records({7, flac_, 8}),
         {0, 7, flac_, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is written and taken up before PlayWhole makes this round's library object.
        WriteSettings({{u"TundoDynamicPlaylistCnt", c.setting}});
        (void)GetChangedSettings();
        fs::remove(PrevPlayed());
        if (c.before != "-")
            WriteBytes(PrevPlayed(), c.before);
        std::vector<int64_t> expected = c.after;
        expected.front() = flac_;

        PlayWhole(flac_);
        db_.reset(); // the next play of the same URL counts again

        EXPECT_EQ(expected, ReadRecords());
        // ReadRecords passes over a short tail, so the size is what proves that none was left
        // behind.
        EXPECT_EQ(expected.size() * 8, fs::file_size(PrevPlayed()));
        if (c.before == "-") {
            struct stat status {};
            ASSERT_EQ(0, ::stat(PrevPlayed().c_str(), &status));
            EXPECT_EQ(0600u, status.st_mode & 0777u) << "a new list is private";
        }
    }
    // The counts are not reset between cases, so each case must have added exactly one.
    EXPECT_EQ(static_cast<int64_t>(std::size(cases)), PlayCount(flac_));
    // Looks for any file whose name starts like the list's, which would show a temporary file left
    // beside it.
    EXPECT_EQ(std::vector<fs::path>{PrevPlayed()}, [&] {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(InstanceDir(0))) {
            if (entry.path().filename().string().starts_with("TundoPrevPlayed"))
                names.push_back(entry.path());
        }
        return names;
    }()) << "no temporary file is left";
}

TUNDO_TEST_F(IncrementPlaycount, PlayedLibrary, TheNewestTrackPlayedAgainLeavesTheFileAlone)
{
    // The played track is already first in the list. The two extra bytes are a marker: writing the
    // list again would drop them.
    WriteBytes(PrevPlayed(), Records({flac_, 3, 4}) + "xy");
    struct stat before {};
    ASSERT_EQ(0, ::stat(PrevPlayed().c_str(), &before));

    PlayWhole(flac_);

    struct stat after {};
    ASSERT_EQ(0, ::stat(PrevPlayed().c_str(), &after));
    EXPECT_EQ(1, PlayCount(flac_));
    EXPECT_EQ(Records({flac_, 3, 4}) + "xy", ReadBytes(PrevPlayed()));
    // The same inode number shows that no new file was renamed over this one, even one of equal
    // content.
    EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten";
}

TUNDO_TEST_F(IncrementPlaycount, PlayedLibrary, TheListIsReplacedWholeNeverMovedInPlace)
{
    WriteBytes(PrevPlayed(), Records({3, 4}));
    // Opened before the play, so the stream holds the old file even after another takes its name.
    std::ifstream reader(PrevPlayed(), std::ios::binary);
    struct stat before {};
    ASSERT_EQ(0, ::stat(PrevPlayed().c_str(), &before));

    PlayWhole(flac_);

    struct stat after {};
    ASSERT_EQ(0, ::stat(PrevPlayed().c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file took the old one's name";
    // Read only now, after the replacement: a list changed in place would show its new bytes here.
    const std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Records({3, 4}), seen) << "a reader of the old list keeps it whole";
    EXPECT_EQ((std::vector<int64_t>{flac_, 3, 4}), ReadRecords());
}

TUNDO_TEST_F(IncrementPlaycount, PlayedLibrary, AListThatCannotBeWrittenStillCountsThePlay)
{
    // A folder under the list's name makes writing the list fail, while the database can still be
    // written. The count must not depend on the list.
    fs::create_directories(PrevPlayed());

    PlayWhole(mp3_);

    EXPECT_EQ(1, PlayCount(mp3_));
    EXPECT_TRUE(fs::is_directory(PrevPlayed()));
}

TUNDO_TEST_F(IncrementPlaycount, PlayedLibrary, ATrackThatIsGoneStillEntersTheList)
{
    // An id that no track has: its update finds no row and changes no other track, yet the play
    // goes into the list.
    PlayWhole(424242);

    EXPECT_EQ(std::vector<int64_t>{424242}, ReadRecords());
    EXPECT_EQ(0, PlayCount(flac_));
    EXPECT_EQ(0, PlayCount(mp3_));
}

TUNDO_TEST_F(IncrementPlaycount, PlayedLibrary, AWriteLockHeldByAnotherProcessDelaysTheUpdate)
{
    // A separate process holds the named mutex that guards writes to the media database. Its
    // "held" line is awaited first, so the play cannot get to the lock before it.
    testsupport::HelperProcess holder(KERNEL_OBJECT_HELPER,
                                      {"hold-mutex", XStr(kMediaDatabaseWriteMutexName).ToUtf8()});
    ASSERT_EQ("held", holder.ReadLine(30s));

    // Not PlayWhole, which would call Settle and wait for a job that cannot finish while the lock
    // is held.
    Db().TrackPlayProgress(TrackUrl(flac_), 1000, 1000);
    // Gives the job time to reach the lock; without the pause, a count of 0 might just mean that
    // it had not started.
    std::this_thread::sleep_for(300ms);
    const int64_t whileHeld = PlayCount(flac_);
    const bool listWhileHeld = fs::exists(PrevPlayed());
    // The values are stored first and checked after the helper is gone and the job has finished,
    // so a failed check cannot leave the job waiting.
    holder.Kill();
    Settle();

    EXPECT_EQ(0, whileHeld);
    EXPECT_FALSE(listWhileHeld);
    EXPECT_EQ(1, PlayCount(flac_));
    EXPECT_EQ(std::vector<int64_t>{flac_}, ReadRecords());
}

// An allocation that fails while the play count holds the write lock gives
// the lock back: another process (a scanner) takes it at once, no transaction
// stays open, and the next play counts.
TUNDO_TEST_F(IncrementPlaycount, PlayedLibrary, AnExceptionWhileTheWriteLockIsHeldGivesItBack)
{
    // Counts the hook's calls, which come from the job's thread, hence atomic.
    std::atomic<int> rounds{0};
    // Throws at the first call only, so the FLAC track's play fails and the MP3 track's goes
    // through. The total of 2 calls shows that the failed update was not tried again.
    TestPlayCountWriteHook() = [&rounds] {
        if (++rounds == 1)
            throw std::bad_alloc();
    };
    const CallOnDestroy unhook([] { TestPlayCountWriteHook() = nullptr; });

    PlayWhole(flac_);
    bool inTransaction = false;
    {
        // The job uses the library object's connection under this lock.
        std::lock_guard lock(BrowseMutex);
        // Copied out under the lock and checked later, since a transaction left open would block
        // writers on other connections.
        inTransaction = IsInTransaction(Db().MainDB);
    }
    std::string other;
    {
        // The block bounds the helper's life: it must have let go of the mutex before the next
        // play, which needs the same one. The line it prints shows whether it got the lock.
        testsupport::HelperProcess scanner(KERNEL_OBJECT_HELPER,
                                           {"hold-mutex", XStr(kMediaDatabaseWriteMutexName).ToUtf8()});
        other = scanner.ReadLine(30s);
    }
    PlayWhole(mp3_);

    EXPECT_EQ(2, rounds.load());
    EXPECT_EQ("held", other) << "another process could not take the lock";
    EXPECT_FALSE(inTransaction);
    EXPECT_EQ(0, PlayCount(flac_)) << "the failed update wrote nothing";
    // The second play is written through the same library object, so the exception did not put its
    // job pool or its connection out of use.
    EXPECT_EQ(1, PlayCount(mp3_));
}

} // namespace
