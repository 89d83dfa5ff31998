/*
 * Checks crash dumps from two sides. Some tests call the platform functions directly on a
 * temporary data folder, to see which dump path is chosen, what is pruned and which folders are
 * refused. Others start a separate program that dies by a real signal, wait for it, and read what
 * it left behind, with MinidumpReader taking the dump apart. The program learns the data folder
 * from TUNDO_CRASH_TEST_DATA, so both processes work in the same place. The dump can be read once
 * waitpid returns, but the relaunched copy is another process, so its file has to be polled for.
 */
#include "foundation/process/CrashHandler.h"
#include "platform/CrashHandler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable, which Start copies for the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The segv case searches the dumped stack for these bytes, so the crash test program has to hold
// the same value there when it crashes.
constexpr uint64_t kStackMarker = 0x5EED5EED0BADF00Dull;

// Reads the parts of a minidump file the tests look at.
class MinidumpReader {
public:
    // start is an address in the crashed process, while rva is the offset of the saved bytes in
    // the dump file.
    struct Range {
        uint64_t start = 0;
        uint32_t size = 0;
        uint32_t rva = 0;
    };

    // A missing file or one shorter than the 32-byte header leaves signature and version at 0 and
    // streams empty, so the tests fail on an expectation instead of on a bad read.
    explicit MinidumpReader(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), {});
        if (bytes_.size() < 32)
            return;
        signature = U32(0);
        // The format version is the low half of this word; the high half is free for the writer's
        // own use.
        version = U32(4) & 0xffff;
        uint32_t count = U32(8);
        uint32_t directory = U32(12);
        // Directory entries are 12 bytes: type, size and offset. The loop ends at the first entry
        // that would not fit in the file, whatever the count says.
        for (uint32_t i = 0; i < count && Fits(directory + 12 * i, 12); ++i) {
            uint32_t at = directory + 12 * i;
            streams[U32(at)] = {0, U32(at + 4), U32(at + 8)};
        }
    }

    // The sum is made in 64 bits, so a 32-bit offset near its upper limit does not wrap to a small
    // number when the length is added.
    bool Fits(uint64_t at, uint64_t n) const { return at + n <= bytes_.size(); }
    // These three readers give 0 for a place outside the file, so a wrong offset in a dump shows
    // up as a failed comparison.
    uint16_t U16(uint64_t at) const { return Fits(at, 2) ? Get<uint16_t>(at) : 0; }
    uint32_t U32(uint64_t at) const { return Fits(at, 4) ? Get<uint32_t>(at) : 0; }
    uint64_t U64(uint64_t at) const { return Fits(at, 8) ? Get<uint64_t>(at) : 0; }
    // Has no bounds check of its own; RangeHolds calls Fits before using it.
    const uint8_t* At(uint64_t at) const { return bytes_.data() + at; }

    bool Has(uint32_t type) const { return streams.count(type) && streams.at(type).size > 0; }
    uint32_t Rva(uint32_t type) const { return Has(type) ? streams.at(type).rva : 0; }

    // In the exception stream a thread id and padding take 8 bytes, and the exception record that
    // follows begins with its code.
    uint32_t ExceptionCode() const { return U32(Rva(6) + 8); }
    // The record is 152 bytes long and starts at 8, so the context's size lies at 160 and its file
    // offset at 164.
    uint32_t ExceptionContext() const { return U32(Rva(6) + 164); }
    // 152 and 248 are the places of Rsp and Rip in the x86-64 context structure, so these two
    // readers fit no other processor.
    uint64_t ContextRsp() const { return U64(ExceptionContext() + 152); }
    uint64_t ContextRip() const { return U64(ExceptionContext() + 248); }
    uint16_t Architecture() const { return U16(Rva(7)); }

    // Reads the first thread in the list, skipping the 4-byte count; the stack's address, size and
    // file offset lie 24, 32 and 36 bytes into the entry. The tests compare the result with the
    // Rsp of the exception, so the crashed thread has to be listed first.
    Range ThreadStack() const
    {
        uint32_t t = Rva(3) + 4;
        if (U32(Rva(3)) == 0)
            return {};
        return {U64(t + 24), U32(t + 32), U32(t + 36)};
    }
    std::vector<Range> Memory() const
    {
        std::vector<Range> ranges;
        uint32_t list = Rva(5);
        for (uint32_t i = 0; i < U32(list); ++i) {
            // After the 4-byte count come 16-byte entries, so entry 2 is at list + 36.
            uint32_t d = list + 4 + 16 * i;
            ranges.push_back({U64(d), U32(d + 8), U32(d + 12)});
        }
        return ranges;
    }
    std::vector<std::string> Modules() const
    {
        std::vector<std::string> names;
        uint32_t list = Rva(4);
        for (uint32_t i = 0; i < U32(list); ++i) {
            // Module records are 108 bytes and hold the file offset of their name at byte 20.
            uint32_t name = U32(list + 4 + 108 * i + 20);
            std::string text;
            // The name starts with its length in bytes, and a UTF-16 unit takes two, hence the
            // halving. The cast keeps the low byte of a unit, which is enough for ASCII names.
            for (uint32_t c = 0; c < U32(name) / 2; ++c)
                text += static_cast<char>(U16(name + 4 + 2 * c));
            names.push_back(text);
        }
        return names;
    }
    bool RangeHolds(const Range& range, const void* data, size_t n) const
    {
        if (!Fits(range.rva, range.size))
            return false;
        const uint8_t* begin = At(range.rva);
        const uint8_t* end = begin + range.size;
        return std::search(begin, end, static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n) != end;
    }

    // The constructor fills this by position, so the order of the fields matters. It leaves type
    // at 0, because the map key already holds it.
    struct Stream {
        uint32_t type, size, rva;
    };
    uint32_t signature = 0;
    uint32_t version = 0;
    std::map<uint32_t, Stream> streams;

private:
    template <typename T>
    T Get(uint64_t at) const
    {
        // Copies the bytes because a value in the file need not be aligned for its type. The
        // caller must have checked that it fits.
        T v;
        memcpy(&v, bytes_.data() + at, sizeof(T));
        return v;
    }
    std::vector<uint8_t> bytes_;
};

class CrashHandler : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/tundo-crash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The data folder lies below root_, which leaves room beside it for folders that must stay
        // untouched, and TearDown still removes them all together.
        data_ = root_ + "/Tonewright/Ferndex-r8";
        fs::create_directories(data_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Just builds the path. Several tests depend on the folder not being there until they or the
    // tested code create it.
    std::string Crashes() const { return data_ + "/crashes"; }
    void Touch(const std::string& path) { std::ofstream(path) << "x"; }

    // Starts the crash test program with the given mode; returns its pid.
    pid_t Start(const std::string& mode)
    {
        std::string program = fs::path(TUNDO_CRASH_TEST_PROGRAM).string();
        std::vector<std::string> env;
        // Drops any inherited values of the two variables set below, because with two entries of
        // one name the child could pick up the old one. The lengths 13 and 22 include the equals
        // sign.
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "TUNDO_CRASH_TEST_DATA=", 22) != 0)
                env.emplace_back(*e);
        env.push_back("TUNDO_CRASH_TEST_DATA=" + data_);
        // The program brings its own fatal-signal handler and alternate stack.
        // These options replace the test run's own, so they keep its
        // intercept_tls_get_addr=0 (scripts/test.sh says why).
        env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
                      "handle_abort=0:use_sigaltstack=0:detect_leaks=0:allow_user_segv_handler=1:"
                      "intercept_tls_get_addr=0");
        // Holds pointers into the strings of env, so env must not change from here until the
        // spawn.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {program, mode};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // EXPECT is used because ASSERT cannot return from a function that gives a value. Callers
        // check that pid is above 0 before waiting on it.
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        return pid;
    }

    // Waits (up to a generous limit, not a measured time) for a file to appear.
    bool WaitForFile(const std::string& path)
    {
        // 600 rounds of 50 ms make the limit about 30 seconds; a file that appears early ends the
        // wait early.
        for (int i = 0; i < 600; ++i) {
            if (fs::exists(path))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string root_;
    std::string data_;
};

TEST_F(CrashHandler, DumpNameSkipsTakenNames)
{
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        std::vector<std::string> existingFolders;
        const char* expected;
    } const cases[] = {
        {.name = "none taken", .existing = {}, .existingFolders = {}, .expected = "crash-4120.dmp"},
        {.name = "first taken", .existing = {"crash-4120.dmp"}, .existingFolders = {}, .expected = "crash-4120-1.dmp"},
        {.name = "two taken",
         .existing = {"crash-4120.dmp", "crash-4120-1.dmp"},
         .existingFolders = {},
         .expected = "crash-4120-2.dmp"},
        {.name = "a folder counts as taken", .existing = {}, .existingFolders = {"crash-4120.dmp"}, .expected = "crash-4120-1.dmp"},
        {.name = "other process ids do not matter", .existing = {"crash-412.dmp", "crash-41200.dmp"}, .existingFolders = {}, .expected = "crash-4120.dmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from an empty folder, so that names planted for one row do not count as taken in
        // the next.
        fs::remove_all(Crashes());
        fs::create_directories(Crashes());
        for (const auto& name : c.existing)
            Touch(Crashes() + "/" + name);
        for (const auto& name : c.existingFolders)
            fs::create_directory(Crashes() + "/" + name);

        std::string path = platform::MakeCrashDumpPath(data_, 4120);

        EXPECT_EQ(path, Crashes() + "/" + c.expected);
        // Choosing a name does not create the file, so the path is still free when the call
        // returns.
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(CrashHandler, DumpNameCreatesCrashesFolderPrivately)
{
    std::string deeper = data_ + "/not/yet";

    std::string path = platform::MakeCrashDumpPath(deeper, 7);

    EXPECT_EQ(path, deeper + "/crashes/crash-7.dmp");
    struct stat info {};
    ASSERT_EQ(stat((deeper + "/crashes").c_str(), &info), 0);
    // The mask removes the file type bits, leaving the permissions alone to compare.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(CrashHandler, OldestDumpsBeyondTheCapAreDeleted)
{
    fs::create_directories(Crashes());
    const int made = platform::kMaxCrashDumpsKept + 5;
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < made; ++i) {
        std::string path = Crashes() + "/crash-" + std::to_string(1000 + i) + ".dmp";
        Touch(path);
        // Sets clearly different ages, as files made in one quick loop could share a time.
        // crash-1000 becomes the oldest and the last one made is an hour old.
        fs::last_write_time(path, now - std::chrono::hours(made - i));
    }
    Touch(Crashes() + "/notes.txt");

    std::string path = platform::MakeCrashDumpPath(data_, 99);

    EXPECT_EQ(path, Crashes() + "/crash-99.dmp");
    int left = 0;
    for (const auto& entry : fs::directory_iterator(Crashes()))
        left += entry.path().extension() == ".dmp";
    // One fewer than the cap stays, leaving room for the dump about to be written. With five files
    // over the cap, six have to go.
    EXPECT_EQ(left, platform::kMaxCrashDumpsKept - 1);
    EXPECT_FALSE(fs::exists(Crashes() + "/crash-1000.dmp"));
    EXPECT_TRUE(fs::exists(Crashes() + "/crash-" + std::to_string(1000 + made - 1) + ".dmp"));
    EXPECT_TRUE(fs::exists(Crashes() + "/notes.txt"));
}

// The crashes folder is used only when it is a real folder of this user; one
// of ours that others may use is narrowed first. A refused folder gets no
// dump, and nothing in or behind it is deleted.
TEST_F(CrashHandler, OnlyAPrivateCrashesFolderOfThisUserIsUsed)
{
    const std::string elsewhere = root_ + "/elsewhere";
    struct Case {
        const char* name;
        // Sets up the crashes path for the row, and runs after the cleanup because the cleanup
        // removes whatever is there.
        std::function<void()> plant;
        bool used;
        // Giving a folder to another user takes root, so such a row is skipped for an ordinary
        // user.
        bool needsRoot;
    } const cases[] = {
        {.name = "missing: created", .plant = [] {}, .used = true, .needsRoot = false},
        {.name = "ours, open to everyone: narrowed",
            .plant = [&] {
                fs::create_directory(Crashes());
                chmod(Crashes().c_str(), 0777);
            },
            .used = true, .needsRoot = false},
        {.name = "a link to another folder",
            .plant = [&] { fs::create_directory_symlink(elsewhere, Crashes()); },
            .used = false, .needsRoot = false},
        {.name = "a link to a folder of ours inside the data folder",
            .plant = [&] {
                fs::create_directory(data_ + "/real");
                fs::create_directory_symlink(data_ + "/real", Crashes());
            },
            .used = false, .needsRoot = false},
        {.name = "a file", .plant = [&] { Touch(Crashes()); }, .used = false, .needsRoot = false},
        {.name = "another user's folder",
            .plant = [&] {
                fs::create_directory(Crashes());
                chmod(Crashes().c_str(), 0777);
                if (chown(Crashes().c_str(), 65534, 65534) != 0)
                    ADD_FAILURE() << "chown: " << strerror(errno);
            },
            .used = false, .needsRoot = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        // For a planted link this removes the link and not the folder behind it, which is then
        // cleared separately.
        fs::remove_all(Crashes());
        fs::remove_all(data_ + "/real");
        fs::remove_all(elsewhere);
        fs::create_directory(elsewhere);
        // Old dumps beyond the cap, which choosing a name would prune.
        for (int i = 0; i < platform::kMaxCrashDumpsKept + 3; ++i)
            Touch(elsewhere + "/crash-" + std::to_string(100 + i) + ".dmp");
        c.plant();

        std::string path = platform::MakeCrashDumpPath(data_, 4120);

        EXPECT_EQ(path, c.used ? Crashes() + "/crash-4120.dmp" : "");
        // Filled by lstat, because stat would follow a link and report the folder behind it as if
        // it were the crashes folder.
        struct stat info {};
        if (c.used) {
            ASSERT_EQ(lstat(Crashes().c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        } else if (lstat(Crashes().c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            EXPECT_NE(info.st_mode & 0777, 0700u) << "another user's folder is left as it was";
        }
        int left = 0;
        for (const auto& entry : fs::directory_iterator(elsewhere))
            left += entry.path().extension() == ".dmp";
        EXPECT_EQ(left, platform::kMaxCrashDumpsKept + 3) << "nothing deleted behind a link";
    }
}

// Without a data folder there is no crashes folder, not even "/crashes".
TEST_F(CrashHandler, NoDataFolderMeansNoDump)
{
    // A folder of this name may already exist on the machine, in which case its presence proves
    // nothing and the last check is skipped.
    const bool rootCrashesExisted = fs::exists("/crashes");

    std::string path = platform::MakeCrashDumpPath("", 4120);
    // The option is present, so the result holds a value, but an empty one, as there is no folder
    // to look in. An empty optional would mean that the option was not given.
    auto report = platform::FindCrashReportPath({"-crashed", "crash-1.dmp"}, "");

    EXPECT_EQ(path, "");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "");
    if (!rootCrashesExisted) {
        EXPECT_FALSE(fs::exists("/crashes"));
    }
}

// A crash with the crashes folder planted as a link writes nothing anywhere,
// starts no report, and still ends the process by its signal.
TEST_F(CrashHandler, CrashWithALinkedCrashesFolderWritesNothing)
{
    const std::string elsewhere = root_ + "/elsewhere";
    fs::create_directory(elsewhere);
    Touch(elsewhere + "/crash-1.dmp");
    fs::create_directory_symlink(elsewhere, Crashes());

    pid_t pid = Start("segv");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    // WTERMSIG has a meaning just for a process ended by a signal, so this has to be settled
    // first.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(elsewhere))
        names.push_back(entry.path().filename());
    // Comparing the whole listing catches both a dump written through the link and an old one
    // deleted there.
    EXPECT_EQ(names, std::vector<std::string> {"crash-1.dmp"});
    EXPECT_EQ(fs::read_symlink(Crashes()), elsewhere);
}

TEST_F(CrashHandler, CrashedOptionNamesADumpInTheCrashesFolderOnly)
{
    fs::create_directories(Crashes());
    Touch(Crashes() + "/crash-77.dmp");
    Touch(data_ + "/outside.dmp");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // No value at all means that the arguments hold no such option. Folders are cut off the
        // given name, so "../outside.dmp" is looked up as "outside.dmp" and not found, although
        // that file exists one level up. The first option counts even when its file is missing and
        // a later one would match.
        std::optional<std::string> expected; // relative to the crashes folder; "" = not found
    } const cases[] = {
        {.name = "plain", .args = {"-crashed", "crash-77.dmp"}, .expected = "crash-77.dmp"},
        {.name = "capitals", .args = {"-CRASHED", "crash-77.dmp"}, .expected = "crash-77.dmp"},
        {.name = "two dashes", .args = {"--Crashed", "crash-77.dmp"}, .expected = "crash-77.dmp"},
        {.name = "windows folder dropped", .args = {"-crashed", "C:\\elsewhere\\crash-77.dmp"}, .expected = "crash-77.dmp"},
        {.name = "folder dropped", .args = {"-crashed", "/tmp/x/crash-77.dmp"}, .expected = "crash-77.dmp"},
        {.name = "no way out", .args = {"-crashed", "../outside.dmp"}, .expected = ""},
        {.name = "missing file", .args = {"-crashed", "crash-78.dmp"}, .expected = ""},
        {.name = "dot dot", .args = {"-crashed", ".."}, .expected = ""},
        {.name = "no value", .args = {"-crashed"}, .expected = ""},
        {.name = "first option wins", .args = {"-crashed", "crash-78.dmp", "-crashed", "crash-77.dmp"}, .expected = ""},
        {.name = "other options", .args = {"--iswatched", "2", "-crashed", "crash-77.dmp"}, .expected = "crash-77.dmp"},
        {.name = "no option", .args = {"--iswatched", "2"}, .expected = std::nullopt},
        {.name = "longer name", .args = {"-crashedx", "crash-77.dmp"}, .expected = std::nullopt},
        {.name = "not an option", .args = {"crashed", "crash-77.dmp"}, .expected = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        auto found = platform::FindCrashReportPath(c.args, data_);

        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*found, c.expected->empty() ? "" : Crashes() + "/" + *c.expected);
        }
    }
}

TEST_F(CrashHandler, SafeReadPointerNeverFaults)
{
    uint64_t word = 0x1122334455667788ull;
    // This page is mapped but may not be read, so a check that merely asks whether the address is
    // in use would get it wrong.
    void* blocked = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(blocked, MAP_FAILED);
    struct Case {
        const char* name;
        uint64_t address;
        bool readable;
    } const cases[] = {
        {.name = "a local", .address = reinterpret_cast<uint64_t>(&word), .readable = true},
        {.name = "null", .address = 0, .readable = false},
        {.name = "first page", .address = 4095, .readable = false},
        {.name = "no access page", .address = reinterpret_cast<uint64_t>(blocked), .readable = false},
        {.name = "kernel half", .address = 0xffff800000000000ull, .readable = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t value = 0;

        bool ok = platform::SafeReadPointer(c.address, value);

        EXPECT_EQ(ok, c.readable);
        EXPECT_EQ(platform::IsReadablePointer(c.address), c.readable);
        // The value is compared after a successful read alone; what a failed read leaves in it is
        // not laid down here.
        if (c.readable) {
            EXPECT_EQ(value, word);
        }
    }
    munmap(blocked, 4096);
}

TEST_F(CrashHandler, CrashWritesDumpAndRelaunchesWithCrashedOption)
{
    struct Case {
        const char* mode;
        uint32_t signal;
        bool stackMarker;
        bool overflow;
    } const cases[] = {
        {.mode = "segv", .signal = SIGSEGV, .stackMarker = true, .overflow = false},
        {.mode = "overflow", .signal = SIGSEGV, .stackMarker = false, .overflow = true},
        {.mode = "abort", .signal = SIGABRT, .stackMarker = false, .overflow = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(Crashes());
        // Without this, WaitForFile would find the file of the previous row and return before the
        // new copy had written its own.
        fs::remove(data_ + "/relaunched.txt");

        pid_t pid = Start(c.mode);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        // Ended by its own signal after the dump, so that whoever waits for
        // it sees a crash, not a success.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), static_cast<int>(c.signal));
        // The dump is named after the process that crashed, which is the pid Start returned, and
        // not after the relaunched copy.
        std::string dumpPath = Crashes() + "/crash-" + std::to_string(pid) + ".dmp";
        struct stat info {};
        ASSERT_EQ(stat(dumpPath.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        MinidumpReader dump(dumpPath);
        EXPECT_EQ(dump.signature, 0x504d444du);
        EXPECT_EQ(dump.version, 0xa793u);
        // Types 3 to 7 are the thread, module and memory lists, the exception and the system
        // information, which the reader's methods take their values from.
        for (uint32_t type : {3u, 4u, 5u, 6u, 7u})
            EXPECT_TRUE(dump.Has(type)) << "stream " << type;
        EXPECT_EQ(dump.Architecture(), 9);
        // The exception code in these dumps is the plain signal number.
        EXPECT_EQ(dump.ExceptionCode(), c.signal);
        EXPECT_NE(dump.ContextRip(), 0u);

        MinidumpReader::Range stack = dump.ThreadStack();
        EXPECT_GT(stack.size, 0u);
        // The stack grows downwards, so the saved range must end above the stack pointer whichever
        // way the program crashed.
        EXPECT_GT(stack.start + stack.size, dump.ContextRsp());
        if (c.overflow) {
            // The stack pointer ran into the guard page: the stack starts above it.
            EXPECT_LT(stack.start, dump.ContextRsp() + 65536);
        } else {
            EXPECT_LE(stack.start, dump.ContextRsp());
        }
        if (c.stackMarker) {
            EXPECT_TRUE(dump.RangeHolds(stack, &kStackMarker, sizeof(kStackMarker)));
            // A pointer held on the stack brings the memory it points to.
            bool heapFound = false;
            // Accepts just a range of exactly 1024 bytes holding the eight letters, so the same
            // text in a range of another size does not count.
            for (const auto& range : dump.Memory())
                heapFound |= range.size == 1024 && dump.RangeHolds(range, "HEAPMARK", 8);
            EXPECT_TRUE(heapFound);
        }
        bool programListed = false;
        // Compares file names without folders, since the path recorded in the dump may be spelled
        // differently from the one used to start the program.
        for (const auto& name : dump.Modules())
            programListed |= fs::path(name).filename() == fs::path(TUNDO_CRASH_TEST_PROGRAM).filename();
        EXPECT_TRUE(programListed);

        // The relaunched copy ran the report role for this dump.
        ASSERT_TRUE(WaitForFile(data_ + "/relaunched.txt"));
        // The first line is the dump path that the copy was given. The lines after it name its
        // open descriptors, each number following a three-character prefix.
        std::ifstream in(data_ + "/relaunched.txt");
        std::string reported;
        std::getline(in, reported);
        EXPECT_EQ(reported, dumpPath);
        std::string line;
        while (std::getline(in, line)) {
            int fd = std::stoi(line.substr(3));
            // Descriptors 0 to 2 are the standard streams; a higher one would have leaked across
            // the relaunch.
            EXPECT_LE(fd, 2) << "inherited descriptor " << fd;
        }
    }
}

TEST_F(CrashHandler, TracedProcessLeavesTheCrashToTheDebugger)
{
    // The strings are built before the fork, because allocating memory in the child could hang on
    // a lock held by another thread of the test.
    std::string program = TUNDO_CRASH_TEST_PROGRAM;
    std::string env1 = "TUNDO_CRASH_TEST_DATA=" + data_;
    std::string env2 =
        "ASAN_OPTIONS=handle_segv=0:handle_abort=0:use_sigaltstack=0:detect_leaks=0:intercept_tls_get_addr=0";
    // The child makes only system calls before exec, so any thread may be alive.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // From here on the parent is the tracer, and the exec below stops the child with SIGTRAP.
        // Exit code 77 tells the parent that tracing was refused, which skips the test.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(77);
        char* argv[] = {program.data(), const_cast<char*>("segv"), nullptr};
        char* envp[] = {env1.data(), env2.data(), nullptr};
        execve(program.c_str(), argv, envp);
        // Reached when execve fails. _exit leaves out the exit handlers and buffered output copied
        // from the test process, and code 78 then fails the check for a signal.
        _exit(78);
    }

    // A minimal debugger: pass every signal on to the program.
    int status = 0;
    int stops = 0;
    for (;;) {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        int signal = WSTOPSIG(status);
        ++stops;
        // Bounds the loop in case the program keeps faulting at the same place after being
        // continued.
        ASSERT_LT(stops, 50);
        // The SIGTRAP comes from tracing the exec and is swallowed, since delivering it would end
        // the program too early. Other signals are passed on, so the SIGSEGV reaches the program.
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal == SIGTRAP ? 0 : signal)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "ptrace is not permitted here";

    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    bool anyDump = false;
    // The folder may not exist at all, and directory_iterator throws for a missing one.
    if (fs::exists(Crashes()))
        for (const auto& entry : fs::directory_iterator(Crashes()))
            anyDump |= entry.path().extension() == ".dmp";
    EXPECT_FALSE(anyDump);
}

} // namespace
