// The tag-reader client against the scripted stand-in program
// (TagReaderStandIn.cpp): failures, restarts, resets, quitting and the files
// and events it keeps.
#include "scanner/TagReaderClient.h"

#include "foundation/core/KTException.h"
#include "foundation/formats/XTagList.h"
#include "foundation/threads/KTThread.h"
#include "platform/ProcessIdentity.h"
#include "scanner/TagReaderPool.h"
#include "scanner/TagReaderRecord.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/HungShare.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> Lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class TagReaderClientTest : public ScannerTest {
protected:
    void SetUp() override
    {
        ScannerTest::SetUp();
        fs::create_directories(DataDir());
        log_ = Root() / "standin.log";
        ::setenv("TUNDO_STANDIN_LOG", log_.c_str(), 1);
        client.emplace();
        client->programPath = XStr(TAG_READER_STANDIN, true);
    }
    void TearDown() override
    {
        client.reset();
        ::unsetenv("TUNDO_STANDIN_LOG");
        ScannerTest::TearDown();
    }

    // A file of that name in the test's folder.
    XStr File(const std::string& name) const
    {
        const fs::path path = Root() / "music" / name;
        fs::create_directories(path.parent_path());
        if (!fs::exists(path))
            WriteBytes(path, "not audio");
        return PathText(path);
    }
    bool Read(const std::string& name)
    {
        XTagList tags;
        XTagList properties;
        AudioInfo info{};
        return client->ReadFile(File(name), tags, properties, info);
    }
    // The stand-in's log lines of one kind ("start", "request", "ended").
    std::vector<std::string> Logged(const std::string& kind) const
    {
        std::vector<std::string> found;
        for (const std::string& line : Lines(log_)) {
            std::istringstream in(line);
            std::string pid;
            std::string word;
            in >> pid >> word;
            if (word == kind)
                found.push_back(line);
        }
        return found;
    }
    fs::path ErrorLog() const { return DataDir() / "MediaIndexingErrors.txt"; }
    std::vector<std::string> RuntimeFifos() const
    {
        std::vector<std::string> fifos;
        for (const auto& entry : fs::directory_iterator(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "Tundo")) {
            if (entry.path().filename().string().rfind("fifo.", 0) == 0)
                fifos.push_back(entry.path().filename().string());
        }
        return fifos;
    }

    fs::path log_;
    std::optional<TagReaderClient> client;
};

TEST_F(TagReaderClientTest, LogsEachFailureOnceWithOnlyItsOwnLines)
{
    // The hanging file is given a short time, every other file the client's
    // own: a loaded machine must not turn a slow answer into a hang.
    const int usualTimeoutMs = client->timeoutMs;
    struct Case {
        const char* file;
        bool restarts; // the program is replaced
        bool hangs;    // the program never answers: the client's time runs out
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a-hang.flac", true, true, {"Decoder produced no error messages."}},
        {"b-crash.flac", true, false, {"Decoder produced no error messages."}},
        // The program ends without an answer, its error lines written.
        {"c-nomemory.flac", true, false,
            {"stand-in error for c-nomemory.flac",
                "Reading the tags failed: the file needs more memory than the tag reader may hold."}},
        {"d-badlength.flac", false, false, {"stand-in error for d-badlength.flac"}},
        {"e-audi64.flac", false, false, {"stand-in error for e-audi64.flac"}},
        {"f-noresult.flac", false, false, {"stand-in error for f-noresult.flac"}},
        {"g-empty.flac", false, false, {"stand-in error for g-empty.flac"}},
    };
    size_t records = 0;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A good file first: its error line must not reach the next record.
        ASSERT_TRUE(Read("good.flac"));
        const pid_t before = client->process.Pid();

        client->timeoutMs = c.hangs ? 300 : usualTimeoutMs;
        const bool read = Read(c.file);
        client->timeoutMs = usualTimeoutMs;

        EXPECT_FALSE(read);
        const std::vector<ErrorRecord> logged = ErrorRecords(ErrorLog());
        ASSERT_EQ(++records, logged.size());
        EXPECT_EQ(c.file, logged.back().file);
        EXPECT_EQ(c.lines, logged.back().lines);
        EXPECT_EQ(c.restarts, client->newFileEventName.IsEmpty());
        EXPECT_EQ(c.restarts, !client->process.IsStarted());
        if (!c.restarts) {
            EXPECT_EQ(before, client->process.Pid());
        }
    }
    // The first, after the hang, after the crash, after running out of memory.
    EXPECT_EQ(4u, Logged("start").size());
}

TEST_F(TagReaderClientTest, StartsEachProgramWithNewNamesAndTheOptionsInOrder)
{
    ASSERT_FALSE(Read("one-crash.flac"));
    ASSERT_FALSE(Read("two-crash.flac"));
    ASSERT_TRUE(Read("three.flac"));
    client->Reset();
    client->CreateDebugFile();
    ASSERT_TRUE(Read("four.flac"));

    const std::vector<std::string> starts = Logged("start");
    ASSERT_EQ(4u, starts.size());
    const std::regex shape(
        "[0-9]+ start --EventNewFile=([0-9A-F]{32}) --EventProcessedFile=([0-9A-F]{32}) --MutexQuit=([0-9A-F]{32})"
        " --ContainsAudioFile=(/[^ ]+) --WriteTagsTo=(/[^ ]+) --TundoConfigBin=(/[^ ]+)"
        " --ErrorFile=(/[^ ]+)( --DebugFile=(/[^ ]+))?");
    std::set<std::string> names;
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(starts[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(starts[i], m, shape));
        for (int k = 1; k <= 3; ++k)
            EXPECT_TRUE(names.insert(m[k]).second) << "a name is used again";
        EXPECT_EQ(client->audioPathFile.path.ToUtf8(), m[4]);
        EXPECT_EQ(client->tagsFile.path.ToUtf8(), m[5]);
        EXPECT_EQ((DataDir() / "TundoConfig.bin").string(), m[6]);
        EXPECT_EQ(client->errorFile.path.ToUtf8(), m[7]);
        // The debug file is passed on only once the scanner's debug log is on.
        EXPECT_EQ(i == 3, m[8].matched);
        if (i == 3) {
            EXPECT_EQ(client->debugFile.path.ToUtf8(), m[9]);
        }
    }
}

TEST_F(TagReaderClientTest, ResetLetsTheProgramEndAndRemovesItsEvents)
{
    ASSERT_TRUE(Read("first.flac"));
    const pid_t first = client->process.Pid();
    EXPECT_EQ(2u, RuntimeFifos().size());

    client->Reset();

    EXPECT_TRUE(client->newFileEventName.IsEmpty());
    EXPECT_TRUE(RuntimeFifos().empty());
    const std::vector<std::string> ended = Logged("ended");
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ(std::to_string(first) + " ended 0", ended[0]) << "it took the quit mutex and ended by itself";
    ASSERT_TRUE(Read("second.flac"));
    EXPECT_NE(first, client->process.Pid());
    EXPECT_EQ(2u, Logged("start").size());
}

TEST_F(TagReaderClientTest, KeepsItsFilesPrivate)
{
    client->CreateDebugFile();
    ASSERT_TRUE(Read("song.flac"));
    const fs::path folder = fs::path(client->tagsFile.path.ToUtf8()).parent_path();

    struct stat st {};
    ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "Tundo", folder) << "a memory file system";
    for (const XTempFile* file : {&client->audioPathFile, &client->tagsFile, &client->errorFile, &client->debugFile}) {
        SCOPED_TRACE(file->path.ToUtf8());
        ASSERT_EQ(0, ::lstat(file->path.ToUtf8().c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    for (const std::string& fifo : RuntimeFifos()) {
        ASSERT_EQ(0, ::lstat((folder / fifo).c_str(), &st));
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    const std::vector<std::string> files = {client->audioPathFile.path.ToUtf8(), client->tagsFile.path.ToUtf8()};

    client.reset();

    for (const std::string& file : files)
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(RuntimeFifos().empty());
}

TEST_F(TagReaderClientTest, AProgramThatCannotStartIsLoggedAndTriedAgain)
{
    client->programPath = PathText(Root() / "no-such-program");

    const bool first = Read("song.flac");
    client->programPath = XStr(TAG_READER_STANDIN, true);
    const bool second = Read("song.flac");

    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    const std::vector<ErrorRecord> records = ErrorRecords(ErrorLog());
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(std::vector<std::string>{"Decoder produced no error messages."}, records[0].lines);
    EXPECT_TRUE(RuntimeFifos().size() == 2u);
}

TEST_F(TagReaderClientTest, AFileTheScannerCannotOpenIsLoggedWithTheSystemError)
{
    const XStr missing = PathText(Root() / "music" / "gone-noresult.flac");
    XTagList tags;
    XTagList properties;
    AudioInfo info{};

    const bool read = client->ReadFile(missing, tags, properties, info);

    EXPECT_FALSE(read);
    const std::vector<ErrorRecord> records = ErrorRecords(ErrorLog());
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("gone-noresult.flac", records[0].file);
    EXPECT_EQ(std::vector<std::string>{"Error opening file: (errno:2)"}, records[0].lines);
    const std::string text = ReadBytes(ErrorLog());
    EXPECT_TRUE(std::regex_search(text, std::regex("\nTime: [^\n]+ [0-9]{2}:[0-9]{2}:[0-9]{2}\n"))) << text;
    EXPECT_EQ("\n\n\n", text.substr(text.size() - 3));
}

// The programs that the instance's other scanners recorded count against the
// cap while what the record names lives, and a stale record keeps no file
// unread: each entry alone in the record, with a cap of one program.
TEST_F(TagReaderClientTest, TheProgramsOfTheInstancesOtherScannersCountUntilTheyEnd)
{
    // A program left behind by a scanner that has ended (the program a
    // share holds), and a scanner that lives.
    platform::ChildProcess heldProgram;
    platform::ChildProcess livingScanner;
    const platform::ProcessIdentity held = StartSleeper(heldProgram);
    const platform::ProcessIdentity living = StartSleeper(livingScanner);
    // Processes that have ended: one reaped, one not yet (a zombie).
    platform::ChildProcess reaped;
    platform::ChildProcess zombie;
    const platform::ProcessIdentity endedScanner = StartSleeper(reaped);
    const platform::ProcessIdentity endedProgram = StartSleeper(zombie);
    reaped.Kill();
    ASSERT_EQ(0, ::kill(zombie.Pid(), SIGKILL));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return !platform::IsLive(endedProgram); }));
    const std::string boot = platform::BootId();
    ASSERT_FALSE(boot.empty());

    struct Case {
        const char* name;
        platform::ProcessIdentity scanner;
        std::string content;
        std::string boot;
        bool counts;
    };
    const Case cases[] = {
        {.name = "a program whose scanner ended, still held", .scanner = endedScanner,
         .content = TagReaderRecordContent(held), .boot = boot, .counts = true},
        {.name = "a start under way of a scanner that lives", .scanner = living, .content = "", .boot = boot,
         .counts = true},
        {.name = "a start whose entry is being written", .scanner = living, .content = std::to_string(held.pid),
         .boot = boot, .counts = true},
        {.name = "a program that has ended", .scanner = endedScanner, .content = TagReaderRecordContent(endedScanner),
         .boot = boot, .counts = false},
        {.name = "a program that has ended and is not reaped", .scanner = endedScanner,
         .content = TagReaderRecordContent(endedProgram), .boot = boot, .counts = false},
        {.name = "a program whose pid a later process has", .scanner = endedScanner,
         .content = TagReaderRecordContent({held.pid, held.startTicks - 1}), .boot = boot, .counts = false},
        {.name = "a program of another boot", .scanner = endedScanner, .content = TagReaderRecordContent(held),
         .boot = "00000000-1111-2222-3333-444444444444", .counts = false},
        {.name = "a start under way of a scanner that ended", .scanner = endedScanner, .content = "", .boot = boot,
         .counts = false},
    };
    const fs::path record = TagReaderRecordFolder();
    client->maxProgramsLeftBehind = 1;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(record);
        const fs::path entry = WriteTagReaderEntry(c.scanner, c.content, c.boot);

        const bool read = Read("song.flac");
        const bool tooMany = client->tooManyLeftBehind;
        client->Reset();

        EXPECT_EQ(!c.counts, read);
        EXPECT_EQ(c.counts, tooMany);
        EXPECT_EQ(c.counts, fs::exists(entry)) << "a stale entry is removed";
    }
    EXPECT_FALSE(fs::exists(ErrorLog())) << "a file not read is no failure";

    // This process's own running program counts too: a second client finds
    // the cap of one taken.
    fs::remove_all(record);
    ASSERT_TRUE(Read("song.flac"));
    TagReaderClient second;
    second.programPath = client->programPath;
    second.maxProgramsLeftBehind = 1;
    XTagList tags;
    XTagList properties;
    AudioInfo info{};
    EXPECT_FALSE(second.ReadFile(File("other.flac"), tags, properties, info));
    EXPECT_TRUE(second.tooManyLeftBehind);
    client->Reset();
    EXPECT_TRUE(second.ReadFile(File("other.flac"), tags, properties, info));
    second.Reset();
    EXPECT_TRUE(fs::is_empty(record)) << "the entries of programs that ended are gone";
}

TEST_F(TagReaderClientTest, AQuitDuringAHangReturnsAtOnce)
{
    KT::thread scan("test scan", KT::thread::flags::ownAborter);
    std::atomic<bool> aborted{false};
    std::atomic<bool> done{false};
    scan.start([&] {
        try {
            (void)Read("endless-hang.flac");
        } catch (const KT::user_abort&) {
            aborted = true;
        }
        done = true;
    });
    ASSERT_TRUE(concurrencytest::Eventually([&] { return !Logged("request").empty(); }));
    // The program's pid as it logged it: the scan thread owns the client.
    const pid_t reader = static_cast<pid_t>(std::stol(Logged("request").front()));

    const auto before = std::chrono::steady_clock::now();
    scan.getAborter()->signal();
    scan.join();
    const auto took = std::chrono::steady_clock::now() - before;

    EXPECT_TRUE(done);
    EXPECT_TRUE(aborted);
    // The abort must not wait for the client's limit on the program (a
    // minute): half of it is a bound a loaded machine keeps.
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(client->newFileEventName.IsEmpty());
    EXPECT_NE(0, ::kill(reader, 0)) << "the hanging program is gone";
    EXPECT_TRUE(RuntimeFifos().empty());
}

TEST_F(TagReaderClientTest, TheProgramDiesWithTheScanner)
{
    // Orphans become this process's children, so the program can be reaped
    // here once the scanner is gone.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    testsupport::HelperProcess scanner(TAG_READER_STANDIN,
        {"client", TAG_READER_STANDIN, File("forever-hang.flac").ToUtf8()});
    const std::string line = scanner.ReadLine(30s);
    ASSERT_FALSE(line.empty());
    const pid_t reader = static_cast<pid_t>(std::stol(line));
    // Busy with the hanging file, the program cannot see the quit mutex: only
    // the kernel's death signal can end it.
    ASSERT_TRUE(concurrencytest::Eventually([&] { return !Logged("request").empty(); }));

    scanner.Kill();

    int status = 0;
    pid_t reaped = 0;
    // The hanging program never ends by itself: only the death signal can
    // end it, whenever the kernel delivers it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((reaped = ::waitpid(reader, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(reader, reaped) << "the program outlived the scanner";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A share that answers look-ups and listings but holds every read, and a
// scanner replaced again and again (a Rescan, as the supervisor does it: the
// quit mutex released, 2 s to end, then SIGKILL). Each scanner's readers are
// held in the share, and killed ones stay there; they outlive their scanner.
// The cap counts those of the earlier scanners too: however often the scanner
// is replaced, no more readers are left behind than the cap, and the files
// of a scanner that finds the cap reached wait unread. Once the share answers,
// the readers held end and reading goes on. The readers are the real
// tag-reader program; the scanners play a scanner's readers (the stand-in's
// "scanner" mode).
TEST_F(TagReaderClientTest, ReadersLeftBehindByScannersReplacedWhileAShareHoldsTheirReadsStayWithinTheCap)
{
    const std::string unavailable = testsupport::HungShareUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    constexpr size_t kReaders = TagReaderPool::kMaxAutoReaders;
    constexpr size_t kCap = TagReaderClient::kMaxProgramsLeftBehind;
    // The first scanner and five Rescans, then one more once the share answers.
    constexpr int kScanners = 6;
    const fs::path source = Root() / "share-source";
    const fs::path mount = Root() / "share";
    const fs::path control = Root() / "share-control";
    const auto fileName = [](int scanner, size_t i) {
        return std::to_string(scanner) + "-" + std::to_string(i) + ".flac";
    };
    for (int scanner = 0; scanner <= kScanners; ++scanner) {
        for (size_t i = 0; i < kReaders; ++i)
            WriteBytes(source / fileName(scanner, i), "not audio");
    }
    fs::create_directories(mount);
    const std::string readerProgram = (fs::path(FERNDEX_PROGRAM).parent_path() / "Ferndex-ReadTags").string();
    // The readers of a scanner that ended become this process's children, so
    // that they are reaped here once the share lets them end.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    std::unique_ptr<testsupport::HelperProcess> mirror =
        testsupport::StartHungShare(HUNG_SHARE_PROGRAM, source.string(), mount.string(), control.string(), 30s);
    ASSERT_TRUE(mirror);
    ASSERT_TRUE(testsupport::CommandHungShare(control.string(), "hang-io"));
    ASSERT_EQ("hung open and read", mirror->ReadLine(30s));

    // What each file came to: the process of the reader the share holds, or
    // the scanner's word for it ("not read", "failed", "read").
    std::map<std::string, pid_t> heldBy;
    std::map<std::string, std::string> answered;
    const auto processOf = [](pid_t thread) {
        std::ifstream status("/proc/" + std::to_string(thread) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Tgid:", 0) == 0)
                return static_cast<pid_t>(std::stol(line.substr(5)));
        }
        return thread;
    };
    // Reads what the mirror and the scanner say until each of the scanner's
    // files is held or answered.
    const auto settle = [&](testsupport::HelperProcess& scanner, int number) {
        const auto done = [&] {
            size_t count = 0;
            for (size_t i = 0; i < kReaders; ++i)
                count += heldBy.count(fileName(number, i)) + answered.count(fileName(number, i));
            return count == kReaders;
        };
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            std::istringstream held(mirror->ReadLine(20ms));
            std::string kind, call, path;
            pid_t thread = 0;
            if (held >> kind >> call >> thread >> path && kind == "held")
                heldBy.emplace(fs::path(path).filename().string(), processOf(thread));
            const std::string said = scanner.ReadLine(20ms);
            const size_t name = said.rfind(' ');
            if (name != std::string::npos)
                answered.emplace(said.substr(name + 1), said.substr(0, name));
        }
        return done();
    };
    const auto living = [&](int from, int to) {
        size_t count = 0;
        for (const auto& [file, pid] : heldBy) {
            const int number = std::stoi(file);
            count += number >= from && number < to && platform::LiveProcess(pid) ? 1 : 0;
        }
        return count;
    };
    const auto answers = [&](int number, const std::string& word) {
        size_t count = 0;
        for (size_t i = 0; i < kReaders; ++i) {
            const auto found = answered.find(fileName(number, i));
            count += found != answered.end() && found->second == word ? 1 : 0;
        }
        return count;
    };
    struct Scanner {
        platform::Mutex quit;
        std::unique_ptr<testsupport::HelperProcess> process;
    };
    const auto startScanner = [&](Scanner& scanner, int number) {
        const std::string name = NewMutexName();
        ASSERT_TRUE(platform::Mutex::Create(name, scanner.quit)) << errno;
        ASSERT_EQ(platform::Mutex::WaitResult::acquired, scanner.quit.Acquire());
        std::vector<std::string> args = {"scanner", readerProgram, name};
        for (size_t i = 0; i < kReaders; ++i)
            args.push_back(testsupport::PathOnHungShare(mirror->Pid(), mount.string(), fileName(number, i)));
        scanner.process = std::make_unique<testsupport::HelperProcess>(TAG_READER_STANDIN, args);
        ASSERT_TRUE(scanner.process->Started());
    };
    const auto replace = [](Scanner& scanner) {
        scanner.quit.Release();
        if (scanner.process->WaitExit(2000ms) == -1)
            scanner.process->Kill();
    };

    std::vector<size_t> leftBehind;
    std::vector<size_t> running;
    for (int number = 0; number < kScanners; ++number) {
        SCOPED_TRACE("scanner " + std::to_string(number));
        Scanner scanner;
        startScanner(scanner, number);
        ASSERT_TRUE(settle(*scanner.process, number));
        leftBehind.push_back(living(0, number));
        running.push_back(living(number, number + 1));
        EXPECT_EQ(0u, answers(number, "failed"));
        EXPECT_EQ(kReaders, running.back() + answers(number, "not read")) << "each file is held or waits unread";
        replace(scanner);
    }
    const size_t leftAtTheEnd = living(0, kScanners);

    std::ostringstream steps;
    for (size_t i = 0; i < leftBehind.size(); ++i)
        steps << " [" << i << "] " << leftBehind[i] << " left behind, " << running[i] << " running;";
    SCOPED_TRACE(steps.str());
    EXPECT_EQ(kReaders, running[0]);
    EXPECT_GT(running[1], 0u) << "readers start beside those left behind, up to the cap";
    for (size_t i = 0; i < leftBehind.size(); ++i)
        EXPECT_LE(leftBehind[i], kCap) << "scanner " << i;
    EXPECT_LE(leftAtTheEnd, kCap);
    EXPECT_EQ(kReaders, answers(kScanners - 1, "not read")) << "at the cap no reader starts";

    // Once the share answers, the readers it held end, and a new scanner's
    // readers all start.
    ASSERT_TRUE(testsupport::CommandHungShare(control.string(), "release"));
    EXPECT_TRUE(concurrencytest::Eventually([&] { return living(0, kScanners) == 0; }, 60s));
    Scanner last;
    startScanner(last, kScanners);
    ASSERT_TRUE(settle(*last.process, kScanners));
    EXPECT_EQ(0u, answers(kScanners, "not read"));
    replace(last);

    // The readers that outlived their scanners are reaped here.
    for (const auto& [file, pid] : heldBy) {
        EXPECT_TRUE(concurrencytest::Eventually([pid = pid] {
            const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
            return reaped == pid || (reaped < 0 && errno == ECHILD);
        })) << file;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
