#include "platform/ChildProcess.h"
#include "platform/UniqueFd.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/HungShare.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::HelperProcess;

// Bound against hanging only: every wait below ends on an event.
constexpr auto kLimit = 30s;
const std::string kSong = "01 - Song.flac";
const std::string kContent = "the bytes of a song";

// The mirror of temp's "source" at its "mount" (tests/support/HungShare.h).
class HungShareTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override
    {
        const std::string unavailable = testsupport::HungShareUnavailable();
        if (!unavailable.empty())
            GTEST_SKIP() << unavailable;

        temp.Folder("source/Album");
        temp.Folder("source/Empty");
        std::ofstream(temp.Path("source/Album/" + kSong)) << kContent << "\n";
        std::filesystem::create_symlink("Album/" + kSong, temp.Path("source/Song link"));
        temp.Folder("mount");

        mirror = testsupport::StartHungShare(HUNG_SHARE_PROGRAM, temp.Path("source"), temp.Path("mount"), Control(),
                                             kLimit);
        ASSERT_TRUE(mirror);
    }

    std::string Control() const { return temp.Path("control"); }

    // cat of the song on the mount.
    HelperProcess& StartReader(HelperProcess::Output output = HelperProcess::Output::Standard)
    {
        return StartOnMount("/bin/cat", {OnMount("Album/" + kSong)}, output);
    }

    // A program that makes calls on the mount. A call the mirror has read
    // waits for its answer even when the caller is killed, so such programs
    // end after the mirror (whose end answers every call): they are kept
    // here, and members are destroyed last to first.
    HelperProcess& StartOnMount(const std::string& program, const std::vector<std::string>& args,
                                HelperProcess::Output output = HelperProcess::Output::Standard)
    {
        readers.push_back(std::make_unique<HelperProcess>(program, args, output));
        return *readers.back();
    }

    // A path on the mount, as this process reaches it.
    std::string OnMount(const std::string& relative) const
    {
        return testsupport::PathOnHungShare(mirror->Pid(), temp.Path("mount"), relative);
    }

    void Command(const std::string& line) const
    {
        ASSERT_TRUE(testsupport::CommandHungShare(Control(), line)) << line;
    }

    std::vector<std::unique_ptr<HelperProcess>> readers;
    std::unique_ptr<HelperProcess> mirror;
};

TEST_F(HungShareTest, MirrorsTheFolderReadOnly)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(OnMount("")))
        names.insert(entry.path().filename().string());
    std::ostringstream read;
    read << std::ifstream(OnMount("Album/" + kSong)).rdbuf();
    const int writable = ::open(OnMount("Album/" + kSong).c_str(), O_WRONLY | O_CLOEXEC);
    const int writeError = errno;
    const int created = ::open(OnMount("Album/new.flac").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int createError = errno;

    EXPECT_EQ(names, (std::set<std::string>{"Album", "Empty", "Song link"}));
    EXPECT_EQ(read.str(), kContent + "\n");
    EXPECT_EQ(std::filesystem::file_size(OnMount("Album/" + kSong)), kContent.size() + 1);
    EXPECT_EQ(std::filesystem::read_symlink(OnMount("Song link")), "Album/" + kSong);
    EXPECT_TRUE(std::filesystem::is_empty(OnMount("Empty")));
    EXPECT_EQ(writable, -1);
    EXPECT_EQ(writeError, EROFS);
    EXPECT_EQ(created, -1);
    EXPECT_EQ(createError, EROFS);
    EXPECT_FALSE(std::filesystem::exists(temp.Path("source/Album/new.flac")));
}

// A call made while hung waits, is named with the thread that made it, and is
// answered once the hang ends: by "release", or by itself after its seconds.
// A hang of open and read holds the reader at its open.
TEST_F(HungShareTest, HeldCallsAreAnsweredWhenTheHangEnds)
{
    struct Case {
        const char* name;
        std::string hang;
        std::string hung;
        std::string release;
        std::string call; // the call held; empty: any
    } const cases[] = {
        {.name = "until released", .hang = "hang", .hung = "hung", .release = "release", .call = ""},
        {.name = "for a second", .hang = "hang 1", .hung = "hung for 1 s", .release = "", .call = ""},
        {.name = "open and read for a second", .hang = "hang-io 1", .hung = "hung open and read for 1 s",
         .release = "", .call = "open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Command(c.hang);
        ASSERT_EQ(mirror->ReadLine(kLimit), c.hung);

        HelperProcess& reader = StartReader();
        const std::string held = mirror->ReadLine(kLimit);
        const int endedWhileHeld = reader.WaitExit(0ms);
        if (!c.release.empty())
            Command(c.release);
        const std::string released = mirror->ReadLine(kLimit);
        const std::string answer = reader.ReadLine(kLimit);

        std::istringstream words(held);
        std::string kind, call;
        pid_t thread = 0;
        words >> kind >> call >> thread;
        EXPECT_EQ(kind, "held") << held;
        if (!c.call.empty()) {
            EXPECT_EQ(call, c.call) << held;
        }
        EXPECT_EQ(thread, reader.Pid()) << held;
        EXPECT_EQ(endedWhileHeld, -1) << "the reader ended while its call was held";
        EXPECT_EQ(released.rfind("released after ", 0), 0u) << released;
        EXPECT_EQ(released.substr(released.find(':') + 1), " 1 calls held") << released;
        EXPECT_EQ(answer, kContent);
        EXPECT_EQ(reader.WaitExit(kLimit), 0);
    }
}

// While only open and read hang, lookups, listings, links and the file
// system's figures are answered; the first read of a file waits at its open,
// which "release" answers.
TEST_F(HungShareTest, LookupsAreAnsweredWhileOpenAndReadHang)
{
    Command("hang-io");
    ASSERT_EQ(mirror->ReadLine(kLimit), "hung open and read");

    HelperProcess& listing = StartOnMount("/bin/ls", {"-lR", OnMount("")});
    std::string listed;
    for (std::string line; !(line = listing.ReadLine(kLimit)).empty();)
        listed += line + "\n";
    const int listingExit = listing.WaitExit(kLimit);
    HelperProcess& figures = StartOnMount("/usr/bin/stat", {"-f", "-c", "%b", OnMount("")});
    const std::string blocks = figures.ReadLine(kLimit);
    const int figuresExit = figures.WaitExit(kLimit);
    EXPECT_EQ(listingExit, 0) << listed;
    EXPECT_NE(listed.find("Song link -> Album/" + kSong), std::string::npos) << listed;
    EXPECT_NE(listed.find(" " + std::to_string(kContent.size() + 1) + " "), std::string::npos) << listed;
    EXPECT_EQ(figuresExit, 0);
    EXPECT_FALSE(blocks.empty());

    HelperProcess& reader = StartReader();
    const std::string held = mirror->ReadLine(kLimit);
    const int endedWhileHeld = reader.WaitExit(0ms);
    Command("release");
    const std::string released = mirror->ReadLine(kLimit);

    EXPECT_EQ(held, "held open " + std::to_string(reader.Pid()) + " /Album/" + kSong);
    EXPECT_EQ(endedWhileHeld, -1) << "the reader ended while its open was held";
    EXPECT_EQ(released.substr(released.find(':') + 1), " 1 calls held") << released;
    EXPECT_EQ(reader.ReadLine(kLimit), kContent);
    EXPECT_EQ(reader.WaitExit(kLimit), 0);
}

// With a delay every call comes back only after it, each time (the kernel
// keeps nothing), and its answers are whole; a delay set to 0 answers at once
// the calls that wait out a longer one.
TEST_F(HungShareTest, DelayedCallsAreAnsweredAfterTheDelay)
{
    using Clock = std::chrono::steady_clock;
    Command("delay 200");
    ASSERT_EQ(mirror->ReadLine(kLimit), "delay 200 ms per call");
    std::vector<Clock::duration> looks;
    std::vector<uintmax_t> sizes;
    for (int i = 0; i < 2; ++i) {
        const Clock::time_point began = Clock::now();
        sizes.push_back(std::filesystem::file_size(OnMount("Album/" + kSong)));
        looks.push_back(Clock::now() - began);
    }
    std::ostringstream read;
    read << std::ifstream(OnMount("Album/" + kSong)).rdbuf();

    // A long delay, cut short by "delay 0" while the reader waits it out
    // (kLimit is far below it).
    Command("delay 60000");
    const std::string ended = mirror->ReadLine(kLimit);
    const std::string longer = mirror->ReadLine(kLimit);
    HelperProcess& reader = StartReader();
    Command("delay 0");
    const std::string stopped = mirror->ReadLine(kLimit);

    for (size_t i = 0; i < looks.size(); ++i) {
        EXPECT_GE(looks[i], 200ms) << "look-up " << i;
        EXPECT_EQ(sizes[i], kContent.size() + 1);
    }
    EXPECT_EQ(read.str(), kContent + "\n");
    EXPECT_EQ(ended.rfind("delay ended after ", 0), 0u) << ended;
    EXPECT_EQ(longer, "delay 60000 ms per call");
    EXPECT_EQ(stopped.rfind("delay ended after ", 0), 0u) << stopped;
    EXPECT_EQ(reader.ReadLine(kLimit), kContent);
    EXPECT_EQ(reader.WaitExit(kLimit), 0);
}

// SIGTERM while a call is held: the reader comes back (its call answered, and
// its next one answered too or refused as the mount goes), the mirror ends
// with 0 and removes its control pipe.
TEST_F(HungShareTest, TerminationLetsHeldCallsGo)
{
    Command("hang");
    ASSERT_EQ(mirror->ReadLine(kLimit), "hung");
    HelperProcess& reader = StartReader(HelperProcess::Output::StandardAndError);
    ASSERT_EQ(mirror->ReadLine(kLimit).rfind("held ", 0), 0u);

    ASSERT_EQ(::kill(mirror->Pid(), SIGTERM), 0);
    const std::string released = mirror->ReadLine(kLimit);
    const int mirrorExit = mirror->WaitExit(kLimit);
    const std::string answer = reader.ReadLine(kLimit);
    const int readerExit = reader.WaitExit(kLimit);

    EXPECT_EQ(released.rfind("released after ", 0), 0u) << released;
    EXPECT_EQ(mirrorExit, 0);
    EXPECT_FALSE(std::filesystem::exists(Control()));
    if (readerExit == 0) {
        EXPECT_EQ(answer, kContent);
    } else {
        // A call in flight when the mount's connection ends, or one after.
        const bool refused = answer.ends_with(": Software caused connection abort") ||
                             answer.ends_with(": Transport endpoint is not connected");
        EXPECT_TRUE(refused) << "exit " << readerExit << ": " << answer;
    }
}

// A process held inside a call on the hung mount cannot end when it is
// killed, as the server's children on a share that stopped answering: its stop
// returns after the kill's short wait and leaves it behind, and it is reaped
// once the share answers and the process has ended.
TEST_F(HungShareTest, AStopLeavesBehindAReaderTheShareHoldsAndReapsItOnceItEnds)
{
    Command("hang");
    ASSERT_EQ(mirror->ReadLine(kLimit), "hung");
    const size_t leftBefore = platform::ChildrenLeftBehind();
    platform::UniqueFd nothing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    platform::ChildProcess reader;
    ASSERT_TRUE(platform::ChildProcess::Spawn({"/bin/cat", OnMount("Album/" + kSong)}, reader, nothing.Get()));
    const pid_t pid = reader.Pid();
    ASSERT_EQ(mirror->ReadLine(kLimit).rfind("held ", 0), 0u);

    // On a thread of its own, so that a stop that waits for the share is
    // seen failing rather than hanging the test.
    std::packaged_task<void()> stop([&] { reader.StopWithin(0); });
    std::future<void> stopped = stop.get_future();
    std::thread stopper(std::move(stop));
    const bool returned = stopped.wait_for(kLimit) == std::future_status::ready;
    const size_t leftWhileHung = platform::ChildrenLeftBehind();
    Command("release");
    stopper.join();
    const bool reaped =
        concurrencytest::Eventually([&] { return platform::ChildrenLeftBehind() == leftBefore; }, kLimit);

    EXPECT_TRUE(returned) << "the stop waited for the share";
    EXPECT_FALSE(reader.IsStarted());
    EXPECT_EQ(leftWhileHung, leftBefore + 1) << "the reader ended while its call was held";
    EXPECT_TRUE(reaped) << "the reader was not reaped once the share answered";
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

} // namespace
