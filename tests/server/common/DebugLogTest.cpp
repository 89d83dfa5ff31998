/*
 * Checks the debug log from single pieces of text up to the log file that opens, closes, shrinks
 * and reopens, and also the small one-message files for failures, status and version. Trace lines
 * are written to a file handle in UTF-16 with the low byte first and read back as raw bytes, while
 * the one-message files are UTF-8. The indent, the registered log handle and CurrentCollection are
 * shared by the whole process, so tests set the ones they depend on first. DebugLogFile acts only
 * when Update is called: each call passes the wanted state and is also the moment when size and
 * clear event are looked at.
 */
#include "SettingsTestSupport.h"

#include "platform/AppendFile.h"
#include "platform/Event.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"
#include "server/common/StatusFile.h"
#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <sstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives each test an open, empty trace file. Opening it does not make it the debug log: a test
// passes its handle to WriteTraceLine or registers it with SetDebugLogHandle.
class DebugLog : public SettingsTestBase {
protected:
    void SetUp() override
    {
        SettingsTestBase::SetUp();
        fs::create_directories(DataDir());
        ASSERT_TRUE(log_.Open((Root() / "trace.txt").string()));
    }

    std::string Trace() const { return ReadBytes(Root() / "trace.txt"); }

    platform::AppendFile log_;
};

// Restores TZ when the test ends.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // The old value is copied into a string, since the pointer from getenv may no longer hold
        // once setenv has changed the variable.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; the destructor does the same after putting the old
        // value back.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set, which is different from TZ set to an empty text: the first is
    // undone with unsetenv, the second with setenv.
    std::optional<std::string> old_;
};

// The stamp a UTC moment should get: the short date of the user's locale
// and the time, both in UTC.
std::string UtcStamp(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::ostringstream out;
    try {
        // Only the time category comes from the user's locale, the rest stays classic.
        // std::locale("") throws when the environment names a locale the system does not have, and
        // the stream then keeps the locale it started with.
        out.imbue(std::locale(std::locale::classic(), std::locale(""), std::locale::time));
    } catch (const std::runtime_error&) {
    }
    out << "[" << std::put_time(&tm, "%x") << " " << std::put_time(&tm, "%H:%M:%S") << "]";
    return out.str();
}

} // namespace

TEST_F(DebugLog, IndentTable)
{
    struct Piece {
        const char16_t* text;
        bool endOfLine;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::u16string expected;
    };
    // A piece starting with "->->" is written at the current indent and adds two spaces for the
    // following lines; one starting with "<-<-" takes two off before it is written, down to none.
    // The start of the piece counts, not the start of the line: "->->t" after "head " still
    // deepens the indent, so "z" gets four spaces, while "x ->->" changes nothing.
    const Case cases[] = {
        {.name = "a section indents only its inner lines",
         .pieces = {{u"->->enter", true}, {u"inner", true}, {u"<-<-leave", true}, {u"after", true}},
         .expected = u"->->enter\r\n  inner\r\n<-<-leave\r\nafter\r\n"},
        {.name = "pieces of one line get the indent once",
         .pieces = {{u"->->x", true}, {u"a", false}, {u"b", false}, {u"c", true}},
         .expected = u"->->x\r\n  abc\r\n"},
        {.name = "nested sections",
         .pieces = {{u"->->1", true}, {u"->->2", true}, {u"deep", true}, {u"<-<-2", true}, {u"mid", true},
                    {u"<-<-1", true}},
         .expected = u"->->1\r\n  ->->2\r\n    deep\r\n  <-<-2\r\n  mid\r\n<-<-1\r\n"},
        {.name = "leaving more than entered stops at no indent",
         .pieces = {{u"<-<-a", true}, {u"<-<-b", true}, {u"flat", true}},
         .expected = u"<-<-a\r\n<-<-b\r\nflat\r\n"},
        {.name = "a marker inside a line does not count",
         .pieces = {{u"x ->->", true}, {u"y", true}},
         .expected = u"x ->->\r\ny\r\n"},
        {.name = "a marker that continues a line is not indented",
         .pieces = {{u"->->s", true}, {u"head ", false}, {u"->->t", true}, {u"z", true}},
         .expected = u"->->s\r\n  head ->->t\r\n    z\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Indent and line state outlive a case, so both they and the file are cleared, or one case
        // would shift the next.
        ResetTraceState();
        ASSERT_TRUE(log_.Truncate());
        // The first piece of a fresh log starts a line.
        WriteTraceLine(XStr(u""), -1, true);

        for (const Piece& piece : c.pieces)
            WriteTraceLine(XStr(piece.text), log_.Get(), piece.endOfLine);

        EXPECT_EQ(Utf16Le(c.expected), Trace());
    }
}

TEST_F(DebugLog, DebugPrintWithoutALogGoesOnlyToTheDebugOutput)
{
    // The trace file is open but not registered, so text found in it would mean that the print
    // ignored the missing handle.
    SetDebugLogHandle(-1);

    DebugPrint(u"nothing to see %d", 1);

    EXPECT_EQ("", Trace());
}

TEST_F(DebugLog, DebugPrintStampsTheLine)
{
    SetDebugLogHandle(log_.Get());

    DebugPrint(u"Process ID: %u", 42u);

    const std::string bytes = Trace();
    // Guards the look at line[0] below, which needs at least one two-byte unit.
    ASSERT_GE(bytes.size(), 2u);
    // Puts each unit together from its low and high byte: 0x5B, 0x00 becomes "[".
    std::u16string line(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    const std::u16string stamp = Text(FormatLogTimestamp());
    EXPECT_EQ(u'[', line[0]);
    EXPECT_NE(std::u16string::npos, line.find(u"] Process ID: 42\r\n"));
    // Compares only the length, because the second may have changed between the print and this
    // later stamp. A stamp like "[12/17/26 07:05:09]" has 19 characters and its closing bracket at
    // index 18, so 18 + 1 matches.
    EXPECT_EQ(stamp.size(), line.find(u"] ") + 1);
}

TEST_F(DebugLog, StampStaysUtcUnderAnotherTimeZone)
{
    // The zones lie far from UTC or off the full hour, so local time would show in the date, the
    // hour or the minutes. "XYZ-5:30" is the POSIX form, where the minus sign means east of UTC.
    for (const char* zone : {"Pacific/Kiritimati", "America/St_Johns", "UTC", "XYZ-5:30"}) {
        SCOPED_TRACE(zone);
        ScopedTimeZone tz(zone);
        // The same clock the log reads: time() is the coarse clock, which can
        // still show the last second when the fine clock has passed it.
        const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());

        const std::string stamp = FormatLogTimestamp().ToUtf8();

        const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        // Two brackets, one space and the eight characters of the time make 11, even before the
        // date is counted.
        ASSERT_GE(stamp.size(), 11u);
        EXPECT_EQ('[', stamp.front());
        EXPECT_EQ(']', stamp.back());
        // The clock may pass a full second between the readings, so the stamp may match the one
        // before or the one after.
        EXPECT_TRUE(stamp == UtcStamp(before) || stamp == UtcStamp(after)) << stamp << " vs " << UtcStamp(after);
    }
}

TEST_F(DebugLog, TimeOfDayIsTwoDigitsEach)
{
    // Single digits are padded with a zero, also in a field that is 0. FormatTimeOfDay takes the
    // broken-down time as given, so no zone plays a part here.
    std::tm tm{};
    tm.tm_hour = 7;
    tm.tm_min = 5;
    tm.tm_sec = 9;

    EXPECT_EQ(u"07:05:09", Text(FormatTimeOfDay(tm)));
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 0;
    EXPECT_EQ(u"23:59:00", Text(FormatTimeOfDay(tm)));
}

TEST_F(DebugLog, CatastrophicKeepsOnlyTheLatestMessage)
{
    CurrentCollection = 2;
    // The folder of instance 2 is made first; the last check then shows that the message went
    // there and not into the data folder of instance 0.
    fs::create_directories(InstanceDir(2));

    LogCatastrophic(XStr(u"first failure"));
    LogCatastrophic(XStr(u"zweiter Fehler \u00e4\n"));

    EXPECT_EQ(PathText(InstanceDir(2) / "catastrophic.txt"), GetCatastrophicLogPath());
    EXPECT_EQ(PathText(InstanceDir(2) / "userwarning.txt"), GetUserWarningLogPath());
    // The second message has replaced the first, and its own line feed was not doubled. The umlaut
    // takes two bytes in UTF-8.
    EXPECT_EQ("zweiter Fehler \xc3\xa4\n", ReadBytes(InstanceDir(2) / "catastrophic.txt"));
    EXPECT_FALSE(fs::exists(DataDir() / "catastrophic.txt"));
}

TEST_F(DebugLog, SingleLineFileAddsOneLineFeed)
{
    struct Case {
        const char16_t* text;
        const char* bytes;
    };
    // A line feed is added only when the text does not end in one. Empty text therefore becomes a
    // single line feed, and "two\n\n" keeps both of its own without getting a third.
    const Case cases[] = {{u"plain", "plain\n"}, {u"ends\n", "ends\n"}, {u"", "\n"}, {u"two\n\n", "two\n\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_TRUE(WriteSingleLineFile(PathText(Root() / "single.txt"), XStr(c.text)));
        EXPECT_EQ(c.bytes, ReadBytes(Root() / "single.txt"));
    }
}

// Runs DebugLogFile in the folder of instance 1 and counts its reports. The folder has to exist
// and CurrentCollection has to be set before a log is opened, so both happen in SetUp.
class LogFileFixture : public DebugLog {
protected:
    void SetUp() override
    {
        DebugLog::SetUp();
        CurrentCollection = 1;
        fs::create_directories(InstanceDir(1));
        // A name of its own per test, so no state of an earlier test's event
        // is met.
        eventName_ = "TundoEventClearLogsTest-" + std::to_string(++counter_) + "-" + std::to_string(getpid());
    }

    // The callback stands for the report written after the log is opened or reopened. It counts
    // first and prints second, so the first line reads "report 1", and finding that line in the
    // file proves that the handle was already registered. It captures the fixture, so the log must
    // not outlive the test.
    std::unique_ptr<DebugLogFile> MakeLog()
    {
        return std::make_unique<DebugLogFile>(
            XStr(u"tundo-debug-tundo.txt"), XStr(eventName_.c_str(), true),
            DebugLogFile::Texts{u"UPnP debug log opened", u"UPnP debug log reopened", u"UPnP debug log closed"},
            [this] {
                ++reports_;
                DebugPrint(u"report %d", reports_);
            });
    }

    fs::path LogPath() const { return InstanceDir(1) / "tundo-debug-tundo.txt"; }
    // The log is UTF-16, so the text is converted and searched for as bytes.
    bool LogHas(std::u16string_view text) const { return ReadBytes(LogPath()).find(Utf16Le(text)) != std::string::npos; }

    std::string eventName_;
    int reports_ = 0;
    // Static because each test gets a new fixture object; a plain member would start again at 0
    // and repeat the name. The process id keeps test programs running side by side apart.
    static inline int counter_ = 0;
};

TUNDO_TEST_F(DebugLogFile, LogFileFixture, OpensWithTheSettingAndClosesOnce)
{
    auto log = MakeLog();

    log->Update(false);
    // Taken before the log is switched on, since afterwards the file exists in any case. A missing
    // file and an empty one both pass.
    const bool openedWhileOff = fs::exists(LogPath()) && fs::file_size(LogPath()) > 0;
    log->Update(true);
    DebugPrint(u"hello");
    // Repeating the current state must do nothing: one report after two calls with true, and one
    // closing line after two calls with false.
    log->Update(true);
    log->Update(false);
    log->Update(false);

    EXPECT_FALSE(openedWhileOff);
    EXPECT_TRUE(LogHas(u"] UPnP debug log opened\r\n"));
    EXPECT_TRUE(LogHas(u"] report 1\r\n"));
    EXPECT_TRUE(LogHas(u"] hello\r\n"));
    EXPECT_EQ(1, reports_);
    const std::string bytes = ReadBytes(LogPath());
    const std::string closed = Utf16Le(u"] UPnP debug log closed\r\n");
    EXPECT_NE(std::string::npos, bytes.find(closed));
    // The first and the last match are at the same place, so the closing line stands in the file
    // once.
    EXPECT_EQ(bytes.find(closed), bytes.rfind(closed));
    EXPECT_EQ(-1, GetDebugLogHandle());
}

TUNDO_TEST_F(DebugLogFile, LogFileFixture, CutsALogPastFiftyMillionBytes)
{
    struct Case {
        uint64_t size;
        bool cut;
    };
    // The limit itself is still allowed: 50000000 bytes stay as they are, and one byte more gets
    // the log cut.
    const Case cases[] = {{50000000, false}, {50000001, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Both cases use the same path and counter, so the file and the count of the case before
        // are cleared.
        fs::remove(LogPath());
        reports_ = 0;
        auto log = MakeLog();
        log->Update(true);
        ASSERT_EQ(1, reports_);
        // The open log has grown to the size meanwhile.
        fs::resize_file(LogPath(), c.size);

        log->Update(true);

        const uint64_t after = fs::file_size(LogPath());
        if (c.cut) {
            // What remains is the reopening line and the new report, far below 1000 bytes. The log
            // that is not cut must keep its exact size, so Update may not write to it either.
            EXPECT_LT(after, 1000u);
            EXPECT_TRUE(LogHas(u"] UPnP debug log reopened\r\n"));
        } else {
            EXPECT_EQ(c.size, after);
        }
        EXPECT_EQ(c.cut ? 2 : 1, reports_);
        // Destroying the log closes it as well and must take its handle out of use, or later
        // prints would go to a closed descriptor.
        log.reset();
        EXPECT_EQ(-1, GetDebugLogHandle());
    }
}

TUNDO_TEST_F(DebugLogFile, LogFileFixture, ClearEventReopensTheLog)
{
    auto log = MakeLog();
    log->Update(true);
    ASSERT_TRUE(LogHas(u"UPnP debug log opened"));

    // The web configuration deletes the log and sets the event.
    platform::Event clear;
    // Uses the name given to MakeLog, so setting this event reaches the log object.
    ASSERT_TRUE(platform::Event::Create(eventName_, clear)) << errno;
    // On Linux an open descriptor keeps a removed file alive, so without reopening, further lines
    // would go to a file that no longer has a name.
    fs::remove(LogPath());
    clear.Set();
    log->Update(true);

    ASSERT_TRUE(fs::exists(LogPath()));
    EXPECT_TRUE(LogHas(u"] UPnP debug log opened\r\n"));
    EXPECT_EQ(2, reports_);
    // Update has to reset the event it acted on, or each later call would reopen the log again.
    EXPECT_FALSE(clear.IsSet());
    // An existing log is appended to after a clear.
    clear.Set();
    log->Update(true);
    const std::string bytes = ReadBytes(LogPath());
    const std::string opened = Utf16Le(u"UPnP debug log opened");
    // This time the file was not removed, so the line from the first reopening is still there and
    // the new one follows it: the first and the last match differ.
    EXPECT_NE(bytes.find(opened), bytes.rfind(opened));
}

class StatusFile : public DebugLog {};

TEST_F(StatusFile, HoldsTheLatestMessageOnly)
{
    // For instance 0 the status file lies directly in the data folder, without a numbered
    // subfolder.
    CurrentCollection = 0;

    WriteStatusFile(XStr(u"Scanning Library..."));
    WriteStatusFile(XStr(u"Could not start UPnP service (5)"));

    // The shorter or longer text before it leaves nothing behind, and no line feed is added,
    // unlike in the single-line files.
    EXPECT_EQ("Could not start UPnP service (5)", ReadBytes(DataDir() / "TundoStatus.bin"));
    WriteStatusFile(XStr(u"Bibliothek: \u00e4 \u266b"));
    EXPECT_EQ("Bibliothek: \xc3\xa4 \xe2\x99\xab", ReadBytes(DataDir() / "TundoStatus.bin"));
    EXPECT_EQ(PathText(DataDir() / "TundoStatus.bin"), GetStatusFilePath());
}

TEST_F(StatusFile, VersionText)
{
    const fs::path program = Root() / "bin" / "Tundo-UPnP";
    const fs::path versionFile = Root() / "bin" / "Versions" / "Tundo-UPnP.txt";
    // No version file lies beside this path, so the call gives the fallback text, which serves as
    // the expected value for the cases without a usable first line.
    const std::u16string builtOn = Text(GetVersionText(PathText(Root() / "nowhere" / "Tundo-UPnP")));
    struct Case {
        const char* name;
        std::string content;
        std::u16string expected;
    };
    // The version is the first line without its line end, which may be missing. The bytes FF FE at
    // the start mark the file as UTF-16. An empty first line leads to the fallback and not to the
    // second line, although "8.0" stands there.
    const Case cases[] = {
        {"first line", "8.2.1 (build 77)\r\nsecond line\r\n", u"8.2.1 (build 77)"},
        {"utf-16 file", "\xff\xfe" + Utf16Le(u"9.0 \u03b2\r\nx"), u"9.0 \u03b2"},
        {"no line end", "7.0", u"7.0"},
        {"empty first line", "\r\n8.0\r\n", builtOn},
        {"empty file", "", builtOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(versionFile, c.content);

        EXPECT_EQ(c.expected, Text(GetVersionText(PathText(program))));
    }
    // The date the library was compiled on, as the compiler writes it
    // ("Dec 17 2026", the day padded with a space): the test itself may have
    // been compiled on another day.
    const std::string builtOnText = GetVersionText(PathText(Root() / "nowhere" / "Tundo-UPnP")).ToUtf8();
    EXPECT_TRUE(std::regex_match(builtOnText,
                                 std::regex("Built on (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4}")))
        << builtOnText;
    EXPECT_EQ(Text(GetVersionTextCached()), Text(GetVersionTextCached()));
}
