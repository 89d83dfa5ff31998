// Calls on the user's files: each runs on a thread of its own that the
// caller waits for until its deadline, and one share's calls that hang stop
// at their ceiling, where a further call on that share fails at once. A share
// is the mount that the place a call reads leads to.

#include "server/common/UserFileCalls.h"

#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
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

namespace fs = std::filesystem;

// A tree of a mount ("nas", a mount point of the test's mount table, with
// "album"), a folder of the local disk ("local") and a link to the mount
// ("link"), in a folder given by its real path.
struct LinkedMount {
    LinkedMount()
    {
        fs::create_directories(root / "nas" / "album");
        fs::create_directories(root / "local");
        fs::create_directory_symlink(root / "nas", root / "link");
        SetTestMountPoints({(root / "nas").string()});
    }
    ~LinkedMount() { SetTestMountPoints({}); }
    LinkedMount(const LinkedMount&) = delete;
    LinkedMount& operator=(const LinkedMount&) = delete;

    testsupport::TempFolder temp;
    const fs::path root = fs::canonical(temp.Root());
};

// A place reached through a symlink into another mount (a music folder that
// is a link to a network share's mount) counts against that mount: its held
// calls fill the mount's ceiling, where a call on the mount's own path fails
// at once, and a call on the local disk still runs.
TEST(UserFileCalls, ACallCountsAgainstTheMountItsPlaceLeadsTo)
{
    const LinkedMount tree;
    const fs::path& root = tree.root;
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

// A place that may lie anywhere is looked up one mount at a time: the steps
// that read a mount (here a mount point of the test's mount table, reached
// through a link on the local disk) count against that mount alone. While
// they are held at its ceiling, a look-up of the mount's own folders fails at
// once and one on the local disk goes on; each place's share is the mount
// its real path lies on, or for a place that is not there, the mount where
// it was found missing.
TEST(UserFileCalls, APlaceAnywhereIsLookedUpOneMountAtATime)
{
    const LinkedMount tree;
    const fs::path& root = tree.root;
    // The steps that read the mount wait until the test lets them go.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto holding = std::make_shared<std::atomic<size_t>>(0);
    const std::string nas = (root / "nas").string();
    const std::function<void(const std::string&)> holdOnTheMount = [released, holding, nas](const std::string& path) {
        if (path == nas || path.starts_with(nas + "/")) {
            ++*holding;
            released.wait();
        }
    };
    std::vector<std::future<std::optional<PlaceAnywhere>>> held;
    for (size_t i = 0; i < kMaxCallsPerShare; ++i)
        held.push_back(std::async(std::launch::async, [&root, holdOnTheMount] {
            return LookUpPlaceAnywhere(XStr((root / "link" / "album").u16string()), Later(), holdOnTheMount);
        }));
    ASSERT_TRUE(concurrencytest::Eventually([&holding] { return holding->load() == kMaxCallsPerShare; }));

    const std::optional<PlaceAnywhere> onTheMount = LookUpPlaceAnywhere(XStr((root / "nas" / "album").u16string()), Later());
    const std::optional<PlaceAnywhere> local = LookUpPlaceAnywhere(XStr((root / "local").u16string()), Later());
    const std::optional<PlaceAnywhere> missing =
        LookUpPlaceAnywhere(XStr((root / "local" / "gone" / "x").u16string()), Later());
    release.set_value();
    std::vector<std::optional<PlaceAnywhere>> found;
    for (auto& caller : held)
        found.push_back(caller.get());

    EXPECT_FALSE(onTheMount.has_value()) << "the mount's steps were not counted against it";
    ASSERT_TRUE(local.has_value()) << "a look-up on the local disk waited for the mount";
    EXPECT_EQ(local->realPath, (root / "local").string());
    EXPECT_EQ(local->error, 0);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->error, ENOENT);
    EXPECT_EQ(missing->realPath, (root / "local").string());
    EXPECT_EQ(missing->share, local->share);
    for (const std::optional<PlaceAnywhere>& place : found) {
        ASSERT_TRUE(place.has_value());
        EXPECT_EQ(place->realPath, (root / "nas" / "album").string());
        EXPECT_EQ(place->error, 0);
        EXPECT_EQ(place->share, found.front()->share);
        EXPECT_NE(place->share, local->share) << "the mount and the local disk are one share";
    }
    EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
}

} // namespace
