#pragma once

// What the scanner's tests share: a fresh home with a control listener for
// every test (SettingsTestWithListener), the files of instance 0, a clock the
// test sets, and a look into a database file through a connection of its own.

#include "foundation/core/XStrList.h"
#include "platform/ChildProcess.h"
#include "platform/Mutex.h"
#include "platform/ProcessIdentity.h"
#include "scanner/LibraryContext.h"
#include "scanner/ScannerClock.h"
#include "tests/support/ListOf.h"
#include "tests/server/common/SettingsTestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

// A list of the lines in order (ListOf for lines kept in a vector).
XStrList LinesOf(const std::vector<std::u16string>& lines);
using testsupport::Items;

// A clock the test moves. The local time of day is the tick plus an offset,
// so hours pass as the tick advances.
class FakeScannerClock : public ScannerClock {
public:
    uint64_t TickMs() override { return tick.load(); }
    int LocalHour() override { return static_cast<int>(((tick.load() + localOffsetMs) / 3600000) % 24); }

    // Sets the offset so that the local time at the current tick is h:m.
    void SetLocalTimeNow(int hours, int minutes);

    std::atomic<uint64_t> tick{0};
    uint64_t localOffsetMs = 12ull * 3600000;
};

class ScannerTest : public SettingsTestWithListener {
protected:
    std::filesystem::path InstanceFile(const std::string& name) const { return InstanceDir(0) / name; }
    // Writes a line-list file (UTF-16LE with its mark) into instance 0.
    void WriteLines(const std::string& name, const std::vector<std::u16string>& lines) const;
    void WriteSettings(const std::map<std::u16string, std::u16string>& values) const;
    // A folder below the test's root, made when missing.
    std::filesystem::path Folder(const std::string& relative) const;
    // The lines of "userwarning.txt" (none when it is missing).
    std::vector<std::string> UserWarningLines() const;

    std::unique_ptr<LibraryContext> MakeContext(ScannerServices services = {}) const;

    // Runs body in a forked child in a private mount namespace (see
    // tests/support/MountNamespace.h). The child must come from a process
    // with one thread, so the control listener's thread stops first; the
    // child starts a listener of its own before body, and the test's starts
    // again afterwards (messages received before are dropped).
    int RunInPrivateMountNamespace(const std::function<int()>& body, std::string& why);
};

// A connection of the test's own to a database file, closed at the end.
class TestDatabase {
public:
    explicit TestDatabase(const std::filesystem::path& path);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    sqlite3* Get() const { return db_; }
    // Runs SQL; false (and a test failure when expectOk) on an error.
    bool Exec(const std::string& sql, bool expectOk = true);
    // The first column of every row as text ("NULL" for a null).
    std::vector<std::string> Column(const std::string& sql);
    // The first column of the first row; "" when there is none.
    std::string Value(const std::string& sql);
    // Every table's name as created, in creation order.
    std::vector<std::string> Tables();
    // The declared columns of a table: name to type.
    std::map<std::string, std::string> ColumnsOf(const std::string& table);
    // The schema as SQLite keeps it: every statement of sqlite_master, in
    // creation order, each followed by ";" and a line end.
    std::string Schema();

private:
    sqlite3* db_ = nullptr;
};

// A fresh child mutex name (32 upper-case hexadecimal digits).
std::string NewMutexName();

// Starts "sleep 600" into out, as a process that lives until the test ends
// it; its identity (a failure of the test when it has none).
platform::ProcessIdentity StartSleeper(platform::ChildProcess& out);
// Writes an entry of the current instance's record of tag-reader programs
// (TagReaderPlace), made by the scanner process scanner in the boot bootId,
// with content (TagReaderRecordContent of a program, or nothing for a start
// under way); its path.
std::filesystem::path WriteTagReaderEntry(const platform::ProcessIdentity& scanner, const std::string& content,
                                          const std::string& bootId = platform::BootId());

// One record of "MediaIndexingErrors.txt": the file's name (without its
// folder) and its reason lines.
struct ErrorRecord {
    std::string file;
    std::vector<std::string> lines;
};
// The records of an errors log, in order.
std::vector<ErrorRecord> ErrorRecords(const std::filesystem::path& path);

// A scanner program for instance 0 started as the supervisor starts it, with
// a quit mutex the test holds; stopped (within 5 s) when the object ends.
class ScannerProcess {
public:
    // The program is started through wrapper when one is given: the
    // wrapper's arguments, then the program and its own.
    explicit ScannerProcess(std::string program, std::vector<std::string> wrapper = {});
    ~ScannerProcess();
    ScannerProcess(const ScannerProcess&) = delete;
    ScannerProcess& operator=(const ScannerProcess&) = delete;

    // Starts the program with "--ferndex-param" mode; a mutex name that is
    // no child mutex name is passed on without a mutex behind it.
    void Start(const char* mode, const std::string& mutexName = NewMutexName());
    // Releases the quit mutex and returns how long the program took to end
    // (a test failure when it did not end within 30 s, or not with 0).
    std::chrono::milliseconds ReleaseAndTimeTheEnd();
    // Releases the quit mutex and stops the program (killed after 30 s).
    void Stop();

    platform::ChildProcess& Child() { return child_; }

private:
    std::string program_;
    std::vector<std::string> wrapper_;
    platform::Mutex quit_;
    bool quitHeld_ = false;
    platform::ChildProcess child_;
};
