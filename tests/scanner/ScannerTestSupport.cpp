/*
 * Gives scanner tests their surroundings: input files written into instance 0, database reads over
 * a separate SQLite connection, and a scanner program run as a child process. A test writes its
 * lines and settings first, then makes a context in its own process or starts the program, and
 * afterwards reads back warnings, error records and tables. The child is steered by a mutex: the
 * test holds it from before the start, and releasing it tells the program to end. Most failures
 * are reported as test failures where they occur, so callers seldom check results.
 */
#include "tests/scanner/ScannerTestSupport.h"

#include "foundation/core/XRandom.h"
#include "foundation/core/XStrList.h"
#include "platform/RuntimeFolder.h"
#include "scanner/TagReaderRecord.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsStore.h"
#include "tests/support/MountNamespace.h"

#include <sqlite3.h>
#include <sys/wait.h>

#include <cerrno>

#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

XStrList LinesOf(const std::vector<std::u16string>& lines)
{
    XStrList list;
    for (const std::u16string& line : lines)
        list.Add(line.c_str());
    return list;
}

void FakeScannerClock::SetLocalTimeNow(int hours, int minutes)
{
    const uint64_t day = 24ull * 3600000;
    const uint64_t wanted = (static_cast<uint64_t>(hours) * 60 + static_cast<uint64_t>(minutes)) * 60000;
    // Adding a day before subtracting keeps the unsigned value from wrapping below zero when the
    // wanted time is earlier than the tick's time of day. With the tick at 5 h and 3:30 wanted,
    // 12600000 + 86400000 - 18000000 gives 81000000; LocalHour then sees 99000000 ms, which is
    // hour 27, so 3.
    localOffsetMs = (wanted + day - tick.load() % day) % day;
}

void ScannerTest::WriteLines(const std::string& name, const std::vector<std::u16string>& lines) const
{
    fs::create_directories(InstanceDir(0));
    // A failed assertion leaves only this helper, so the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(WriteLineListFile(PathText(InstanceFile(name)), LinesOf(lines), true)) << name;
}

void ScannerTest::WriteSettings(const std::map<std::u16string, std::u16string>& values) const
{
    fs::create_directories(InstanceDir(0));
    SettingsMap map;
    for (const auto& [key, value] : values)
        map.Set(key.c_str(), value.c_str());
    ASSERT_TRUE(SaveSettingsFileAt(PathText(InstanceFile("TundoConfigV2.bin")), map));
}

int ScannerTest::RunInPrivateMountNamespace(const std::function<int()>& body, std::string& why)
{
    listener_.reset();
    const int result = testsupport::RunInPrivateMountNamespace(
        [&] {
            listener_.emplace();
            return body();
        },
        why);
    // The child filled its own copy of listener_ after the fork; here it is still empty and must
    // be filled again for the rest of the test.
    listener_.emplace();
    return result;
}

fs::path ScannerTest::Folder(const std::string& relative) const
{
    const fs::path path = Root() / relative;
    fs::create_directories(path);
    return path;
}

std::vector<std::string> ScannerTest::UserWarningLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(InstanceFile("userwarning.txt"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::unique_ptr<LibraryContext> ScannerTest::MakeContext(ScannerServices services) const
{
    return std::make_unique<LibraryContext>(std::move(services));
}

TestDatabase::TestDatabase(const fs::path& path)
{
    // Without the create flag a missing database is an error instead of a new empty file.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    // A scanner program may be writing: reads wait for its commits.
    sqlite3_busy_timeout(db_, 20000);
}

TestDatabase::~TestDatabase()
{
    sqlite3_close_v2(db_);
}

bool TestDatabase::Exec(const std::string& sql, bool expectOk)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    // SQLite may fail without setting a message, so the text of the result code stands in.
    if (rc != SQLITE_OK && expectOk)
        ADD_FAILURE() << sql << ": " << (message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

std::vector<std::string> TestDatabase::Column(const std::string& sql)
{
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return values;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        // The text belongs to the statement and lasts only until the next step, so it is copied
        // here.
        values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
}

std::string TestDatabase::Value(const std::string& sql)
{
    const std::vector<std::string> values = Column(sql);
    // An empty result can mean no row, an empty text or a statement that did not prepare; a null
    // comes back as "NULL".
    return values.empty() ? std::string() : values.front();
}

std::vector<std::string> TestDatabase::Tables()
{
    return Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
}

std::map<std::string, std::string> TestDatabase::ColumnsOf(const std::string& table)
{
    std::map<std::string, std::string> columns;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name, type FROM pragma_table_info(?)", -1, &statement, nullptr) != SQLITE_OK)
        return columns;
    sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW)
        columns[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    sqlite3_finalize(statement);
    return columns;
}

std::string TestDatabase::Schema()
{
    std::string schema;
    // Indexes SQLite makes itself have no SQL text; without the filter Column would add them as
    // "NULL".
    for (const std::string& sql : Column("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"))
        schema += sql + ";\n";
    return schema;
}

std::string NewMutexName()
{
    return NewGuidText().ToUtf8();
}

platform::ProcessIdentity StartSleeper(platform::ChildProcess& out)
{
    EXPECT_TRUE(platform::ChildProcess::Spawn({"/bin/sleep", "600"}, out)) << errno;
    const std::optional<platform::ProcessIdentity> identity = platform::LiveProcess(out.Pid());
    EXPECT_TRUE(identity);
    // A default identity keeps the return valid when the lookup failed, which the expectation
    // above has already reported.
    return identity.value_or(platform::ProcessIdentity{});
}

std::filesystem::path WriteTagReaderEntry(const platform::ProcessIdentity& scanner, const std::string& content,
                                          const std::string& bootId)
{
    // Counts across all calls in the test program, so entries for the same scanner and boot get
    // different numbers.
    static uint64_t sequence = 0;
    const std::filesystem::path record = TagReaderRecordFolder();
    std::filesystem::create_directories(record);
    const std::filesystem::path entry = record / TagReaderRecordEntryName(scanner, ++sequence, bootId);
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(entry, std::ios::binary) << content;
    return entry;
}

ScannerProcess::ScannerProcess(std::string program, std::vector<std::string> wrapper)
    : program_(std::move(program))
    , wrapper_(std::move(wrapper))
{
}

ScannerProcess::~ScannerProcess()
{
    Stop();
}

void ScannerProcess::Stop()
{
    // The release comes before the wait so that the program can end by itself. The flag prevents a
    // second release when the destructor follows an earlier stop or a timed end.
    if (quitHeld_)
        quit_.Release();
    quitHeld_ = false;
    if (child_.IsStarted() && !child_.HasExited())
        child_.StopWithin(30000);
}

void ScannerProcess::Start(const char* mode, const std::string& mutexName)
{
    // The mutex must exist and be held before the program starts, or the program could take it as
    // already released. Other names skip this, leaving quitHeld_ false and nothing to release.
    if (platform::IsValidObjectName(mutexName) && mutexName.size() == 32) {
        ASSERT_TRUE(platform::Mutex::Create(mutexName, quit_)) << errno;
        ASSERT_EQ(platform::Mutex::WaitResult::acquired, quit_.Acquire());
        quitHeld_ = true;
    }
    // The wrapper's arguments go first, so a wrapper of {"w"} yields: w, program, --tundoid 0,
    // --mutex name, --ferndex-param mode.
    std::vector<std::string> argv = wrapper_;
    for (const std::string& argument : {program_, std::string("--tundoid"), std::string("0"), std::string("--mutex"),
                                        mutexName, std::string("--ferndex-param"), std::string(mode)})
        argv.push_back(argument);
    ASSERT_TRUE(platform::ChildProcess::Spawn(argv, child_)) << errno;
}

// Needs a preceding Start that acquired the mutex, since it releases without looking at quitHeld_.
// A program still running after the wait is left for Stop.
std::chrono::milliseconds ScannerProcess::ReleaseAndTimeTheEnd()
{
    const auto released = std::chrono::steady_clock::now();
    quit_.Release();
    quitHeld_ = false;
    const bool ended = child_.WaitForExit(30000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    EXPECT_TRUE(ended);
    // An end by a signal fails here too, because WIFEXITED is true only for a normal exit.
    EXPECT_TRUE(WIFEXITED(child_.WaitStatus()) && WEXITSTATUS(child_.WaitStatus()) == 0);
    return took;
}

std::vector<ErrorRecord> ErrorRecords(const std::filesystem::path& path)
{
    std::vector<ErrorRecord> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The prefix is 14 characters long, so "Problem file: /music/a.flac" becomes a record
        // named "a.flac". Time lines and blank lines are dropped, and so is text before the first
        // such header, as it has no record to join.
        if (line.rfind("Problem file: ", 0) == 0)
            records.push_back({std::filesystem::path(line.substr(14)).filename().string(), {}});
        else if (line.rfind("Time: ", 0) == 0 || line.empty())
            continue;
        else if (!records.empty())
            records.back().lines.push_back(line);
    }
    return records;
}
