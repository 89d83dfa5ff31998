// The tag-reader client against the scripted stand-in program
// (TagReaderStandIn.cpp): failures, restarts, resets, quitting and the files
// and events it keeps.
#include "scanner/TagReaderClient.h"

#include "foundation/core/KTException.h"
#include "foundation/formats/XTagList.h"
#include "foundation/threads/KTThread.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/HelperProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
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

} // namespace
