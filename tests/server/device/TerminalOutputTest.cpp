// What the user sees in the terminal when the program runs as the README
// starts it: the real supervisor, scanner and site over a library made at
// test time, with standard output on a pipe and on a pseudo-terminal.
#include "tests/server/library/LibraryTestSupport.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/QuitEvent.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::SetQuitEvent;

// The tracks of the device library (make_device_library.py).
constexpr int kFixtureTracks = 19;

// The program with its standard output and error on one descriptor that the
// test reads; killed and reaped at the end.
class RunningProgram {
public:
    RunningProgram(const std::string& program, int outputFd, int readFd) : read_(readFd)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(outputFd);
        ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
    }
    ~RunningProgram()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool Started() const { return pid_ > 0; }

    // Reads output until it holds every one of wanted or the time runs out.
    void ReadUntil(const std::vector<std::string>& wanted, std::chrono::seconds limit)
    {
        const auto until = Clock::now() + limit;
        auto all = [&] {
            for (const std::string& w : wanted)
                if (output_.find(w) == std::string::npos)
                    return false;
            return true;
        };
        while (!all() && Clock::now() < until && ReadSome(100))
            ;
    }

    // Ends the program by its quit event and reads what it writes until then
    // (for up to a minute, a bound against hanging that a loaded machine
    // keeps).
    int Stop()
    {
        SetQuitEvent(true);
        int status = -1;
        const auto until = Clock::now() + 60s;
        while (Clock::now() < until) {
            (void)ReadSome(50);
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                break;
            }
        }
        while (ReadSome(0))
            ;
        return reaped_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Output() const { return output_; }

private:
    // False once the output has ended.
    bool ReadSome(int waitMs)
    {
        pollfd p{read_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return waitMs > 0;
        char buffer[4096];
        const ssize_t n = ::read(read_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<size_t>(n));
            return true;
        }
        return n < 0 && errno == EAGAIN;
    }

    pid_t pid_ = -1;
    int read_;
    bool reaped_ = false;
    std::string output_;
};

class TerminalOutput : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        std::string why;
        ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
        ASSERT_TRUE(testsupport::EnableMulticast("lo"));
        SetQuitEvent(false);
        const fs::path& made = testsupport::FolderMadeOnce(
            "device-library", "/usr/bin/python3", {std::string(DEVICE_TEST_SOURCE_DIR) + "/make_device_library.py"});
        music_ = Root() / "music";
        fs::copy(made, music_, fs::copy_options::recursive);
        // A file the tag reader cannot read.
        fs::create_directories(music_ / "Broken");
        std::ofstream(music_ / "Broken" / "broken.mp3") << std::string(4096, 'x');
        std::ofstream(Root() / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << music_.string() << "\"\n";
        program_ = testsupport::BuiltProgramFolder() + "/Tundo-UPnP";
    }

    void TearDown() override
    {
        SetQuitEvent(false);
        LibraryTest::TearDown();
    }

    std::string ErrorsList() const { return (DataDir() / "MediaIndexingErrors.txt").string(); }

    fs::path music_;
    std::string program_;
};

const char* const kChildConsoleLines[] = {"Starting database op", "Database op took", "Free space in profile folder",
                                          "Handling start code", "Scan Finished Tick Time"};

TEST_F(TerminalOutput, APipeGetsTheStatusTheSiteAndTheFailedFilesAndNoChildConsoleLines)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    RunningProgram program(program_, pipeFds[1], pipeFds[0]);
    ASSERT_TRUE(program.Started());

    const std::string site = "Starting Tundo web interface at http://127.0.0.1:45537\n";
    const std::string library = "Library Contains " + std::to_string(kFixtureTracks) + " Tracks, ";
    const std::string failed = "Files that could not be indexed: 1 (listed in " + ErrorsList() + ")\n";
    program.ReadUntil({site, library, failed}, 120s);
    EXPECT_EQ(program.Stop(), 0);

    const std::string& out = program.Output();
    EXPECT_NE(out.find(site), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + library), std::string::npos) << out;
    EXPECT_NE(out.find(failed), std::string::npos) << out;
    EXPECT_EQ(CountOf(out, "Files that could not be indexed"), 1u) << out;
    // A pipe is no terminal: nothing is rewritten in place.
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    for (const char* line : kChildConsoleLines)
        EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(TerminalOutput, ATerminalSeesTheTrackCountRewrittenInPlace)
{
    // The scan shows its count every 500 files, and the supervisor looks at
    // the status four times a second: enough copies that a count stands long
    // enough to be seen even where the scan is fast (an optimised build).
    constexpr int kCopies = 3000;
    const fs::path one = music_ / "Seven Band" / "Seven Songs" / "01 Seven 1.flac";
    fs::create_directories(music_ / "Copies");
    for (int i = 0; i < kCopies; ++i)
        fs::create_hard_link(one, music_ / "Copies" / ("copy " + std::to_string(i) + ".flac"));

    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << errno;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    RunningProgram program(program_, slave, master);
    ASSERT_TRUE(program.Started());

    const std::string progress = "\rScanning Library...Track ";
    const std::string library = "Library Contains " + std::to_string(kFixtureTracks + kCopies) + " Tracks, ";
    program.ReadUntil({progress, library, "Files that could not be indexed: 1"}, 180s);
    EXPECT_EQ(program.Stop(), 0);

    const std::string& out = program.Output();
    EXPECT_TRUE(std::regex_search(out, std::regex("\rScanning Library\\.\\.\\.Track [0-9]+00\x1b\\[K"))) << out;
    // The count is not a line of its own: the next status rewrites it.
    EXPECT_FALSE(std::regex_search(out, std::regex("Scanning Library\\.\\.\\.Track [0-9]+\r\n"))) << out;
    const size_t shown = out.find(library);
    ASSERT_NE(shown, std::string::npos) << out;
    EXPECT_TRUE(shown > 0 && (out[shown - 1] == '\r' || out[shown - 1] == '\n')) << "a line of its own\n" << out;
    for (const char* line : kChildConsoleLines)
        EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
}

} // namespace
