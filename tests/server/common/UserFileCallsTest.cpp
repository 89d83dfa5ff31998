// Calls on the user's files: each runs on a thread of its own that the
// caller waits for until its deadline, and one share's calls that hang stop
// at their ceiling, where a further call on that share fails at once. A share
// is the mount that the place a call reads leads to.

#include "server/common/UserFileCalls.h"

#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

UserFileDeadline Later()
{
    return std::chrono::steady_clock::now() + 60s;
}

// A call that the pipe holds until the test writes a byte into it.
std::function<int()> HeldBy(const std::shared_ptr<concurrencytest::Pipe>& pipe)
{
    return [pipe] {
        char byte = 0;
        (void)::read(pipe->readEnd, &byte, 1);
        return 1;
    };
}

// Starts calls on place that the pipe holds, each on a thread of its own.
std::vector<std::future<std::optional<int>>> HeldCalls(const XStr& place, size_t count,
                                                       const std::shared_ptr<concurrencytest::Pipe>& pipe)
{
    std::vector<std::future<std::optional<int>>> callers;
    for (size_t i = 0; i < count; ++i)
        callers.push_back(std::async(std::launch::async, [place, pipe] {
            return CallOnUserFiles<int>(place, HeldBy(pipe), Later());
        }));
    return callers;
}

TEST(UserFileCalls, ACallGivesItsResultOrNothingAfterItsDeadline)
{
    auto pipe = std::make_shared<concurrencytest::Pipe>();

    const std::optional<int> quick = CallOnUserFiles<int>(XStr(u"/srv/music/a"), [] { return 7; }, Later());
    const std::optional<int> held =
        CallOnUserFiles<int>(XStr(u"/srv/music/a"), HeldBy(pipe), std::chrono::steady_clock::now() + 100ms);
    ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);

    EXPECT_EQ(quick, std::optional<int>(7));
    EXPECT_FALSE(held.has_value());
    EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
}

// The calls a share that hangs holds stop at kMaxCallsPerShare: the next one
// on that share fails at once and never runs, and once the share answers
// again its calls run as before.
TEST(UserFileCalls, TheCallsAShareHoldsStopAtTheirCeiling)
{
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    const XStr file(u"/srv/music/album/track.flac");
    std::vector<std::future<std::optional<int>>> callers = HeldCalls(file, kMaxCallsPerShare, pipe);
    ASSERT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == kMaxCallsPerShare; }));
    auto ran = std::make_shared<std::atomic<bool>>(false);

    const std::optional<int> pastTheCeiling = CallOnUserFiles<int>(
        file,
        [ran] {
            ran->store(true);
            return 2;
        },
        Later());
    const std::vector<char> bytes(kMaxCallsPerShare, 'x');
    ASSERT_EQ(::write(pipe->writeEnd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    for (auto& caller : callers)
        EXPECT_EQ(caller.get(), std::optional<int>(1));
    const bool ended = concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; });
    const std::optional<int> afterwards = CallOnUserFiles<int>(file, [] { return 3; }, Later());

    EXPECT_FALSE(pastTheCeiling.has_value());
    EXPECT_FALSE(ran->load()) << "a call past the ceiling ran";
    EXPECT_TRUE(ended);
    EXPECT_EQ(afterwards, std::optional<int>(3));
}

// A place reached through a symlink into another mount (a music folder that
// is a link to a network share's mount) counts against that mount: its held
// calls fill the mount's ceiling, where a call on the mount's own path fails
// at once, and a call on the local disk still runs.
TEST(UserFileCalls, ACallCountsAgainstTheMountItsPlaceLeadsTo)
{
    namespace fs = std::filesystem;
    testsupport::TempFolder temp;
    const fs::path root = temp.Root();
    fs::create_directories(root / "nas" / "album");
    fs::create_directories(root / "local");
    fs::create_directory_symlink(root / "nas", root / "link");
    SetTestMountPoints({(root / "nas").string()});
    struct Reset {
        ~Reset() { SetTestMountPoints({}); }
    } reset;
    const XStr linked((root / "link" / "album").u16string());
    const XStr target((root / "nas" / "album").u16string());
    const XStr local((root / "local").u16string());
    // The first call on each place looks up where it leads.
    for (const XStr& place : {linked, target, local})
        ASSERT_EQ(CallOnUserFiles<int>(place, [] { return 0; }, Later()), std::optional<int>(0));
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    std::vector<std::future<std::optional<int>>> callers = HeldCalls(linked, kMaxCallsPerShare, pipe);
    ASSERT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == kMaxCallsPerShare; }));

    const std::optional<int> onTheMount = CallOnUserFiles<int>(target, [] { return 2; }, Later());
    const std::optional<int> onTheLocalDisk = CallOnUserFiles<int>(local, [] { return 3; }, Later());
    const std::vector<char> bytes(kMaxCallsPerShare, 'x');
    ASSERT_EQ(::write(pipe->writeEnd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    for (auto& caller : callers)
        EXPECT_EQ(caller.get(), std::optional<int>(1));

    EXPECT_FALSE(onTheMount.has_value()) << "the link and its target are one share";
    EXPECT_EQ(onTheLocalDisk, std::optional<int>(3)) << "the local disk is another share";
    EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
}

} // namespace
