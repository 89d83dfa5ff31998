// Calls on the user's files: each runs on a thread of its own that the
// caller waits for until its deadline, and one share's calls that hang stop
// at their ceiling, where a further call on that share fails at once. A share
// is the mount that the place a call reads leads to.

#include "server/common/UserFileCalls.h"

#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// A music folder's album ("music/album") beside the mount point "nas" (a
// mount point of the test's mount table, with "album/t.flac"), whose music
// folder holds links of its own disk: "share" to the mount point by its
// absolute path, "near" to it by a relative one, "hop" to "share" (two
// links), "here" to the local folder "other" (with "t.flac"), and a loop.
struct MusicBesideAMount {
    MusicBesideAMount()
    {
        fs::create_directories(root / "nas" / "album");
        fs::create_directories(music / "album");
        fs::create_directories(music / "other");
        std::ofstream(root / "nas" / "album" / "t.flac") << "fLaC";
        std::ofstream(music / "other" / "t.flac") << "fLaC";
        fs::create_directory_symlink(root / "nas", music / "share");
        fs::create_directory_symlink("../nas", music / "near");
        fs::create_directory_symlink("share", music / "hop");
        fs::create_directory_symlink("other", music / "here");
        fs::create_symlink("loop-b", music / "loop-a");
        fs::create_symlink("loop-a", music / "loop-b");
        SetTestMountPoints({(root / "nas").string()});
    }
    ~MusicBesideAMount() { SetTestMountPoints({}); }
    MusicBesideAMount(const MusicBesideAMount&) = delete;
    MusicBesideAMount& operator=(const MusicBesideAMount&) = delete;

    testsupport::TempFolder temp;
    const fs::path root = fs::canonical(temp.Root());
    const fs::path music = root / "music";
};

// A link of a folder is followed on the folder's own disk only when every
// step of its chain stays on the folder's mount: a link straight into the
// mount, or through a link of the local disk to the mount point (its text
// relative or absolute, one link or two on the way), leads elsewhere, to
// the rest of its chain on the mount; a link that stays on the local disk,
// through local links too, or that ends there (dangling, a loop) does not.
TEST(UserFileCalls, ALinkLeadsElsewhereWhenItsChainLeavesTheFolderMount)
{
    const MusicBesideAMount tree;
    const std::string root = tree.root.string();
    const std::string music = tree.music.string();
    const std::string nas = root + "/nas";
    struct Case {
        const char* name;
        std::string target;
        std::optional<std::string> place; // std::nullopt: followed on the folder's own mount
        std::string mountPoint;
    };
    const Case cases[] = {
        {.name = "straight into the mount", .target = "../../nas/album/t.flac",
         .place = nas + "/album/t.flac", .mountPoint = nas},
        {.name = "through a local link with an absolute text", .target = "../share/album/t.flac",
         .place = nas + "/album/t.flac", .mountPoint = nas},
        {.name = "through a local link with a relative text", .target = "../near/album/t.flac",
         .place = nas + "/album/t.flac", .mountPoint = nas},
        {.name = "absolute, through a local link", .target = music + "/near/album/t.flac",
         .place = nas + "/album/t.flac", .mountPoint = nas},
        {.name = "through two local links", .target = "../hop/album/t.flac",
         .place = nas + "/album/t.flac", .mountPoint = nas},
        {.name = "into the mount and back out", .target = "../share/../music/other/t.flac",
         .place = music + "/other/t.flac", .mountPoint = nas},
        {.name = "a local file", .target = "../other/t.flac", .place = std::nullopt, .mountPoint = ""},
        {.name = "a local file through a local link", .target = "../here/t.flac", .place = std::nullopt, .mountPoint = ""},
        {.name = "absolute, a local file through a local link", .target = music + "/here/t.flac", .place = std::nullopt, .mountPoint = ""},
        {.name = "dangling", .target = "../here/missing.flac", .place = std::nullopt, .mountPoint = ""},
        {.name = "a loop", .target = "../loop-a", .place = std::nullopt, .mountPoint = ""},
    };
    const LinksToOtherMounts links(music + "/album");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const std::optional<LinksToOtherMounts::Place> place = links.Elsewhere(c.target);

        ASSERT_EQ(place.has_value(), c.place.has_value());
        if (place) {
            EXPECT_EQ(place->path, *c.place);
            EXPECT_EQ(place->mountPoint, c.mountPoint);
        }
    }
}

// A file system really mounted beside the music folder, in a private mount
// namespace: a link through a local link into it leads elsewhere; and so
// does one into a file system mounted after the mount table was read, which
// the chain finds to be the root of a mount (the table does not name it, so
// its calls count against the folder's own mount).
TEST(UserFileCalls, ALinkThroughALocalLinkIntoARealMountLeadsElsewhere)
{
    const MusicBesideAMount tree;
    const std::string music = tree.music.string();
    const std::string disk = (tree.root / "disk").string();
    const std::string late = (tree.root / "late").string();
    fs::create_directories(disk);
    fs::create_directories(late);
    fs::create_directory_symlink("../disk", tree.music / "to-disk");
    fs::create_directory_symlink("../late", tree.music / "to-late");
    std::string why;

    const int result = testsupport::RunInPrivateMountNamespace(
        [&] {
            if (!testsupport::MountEmptyFileSystem(disk, "1m"))
                return 1;
            std::ofstream(disk + "/t.flac") << "fLaC";
            const LinksToOtherMounts links(music + "/album");
            const std::optional<LinksToOtherMounts::Place> onDisk = links.Elsewhere("../to-disk/t.flac");
            if (!onDisk || onDisk->path != disk + "/t.flac" || onDisk->mountPoint != disk)
                return 2;
            if (!testsupport::MountEmptyFileSystem(late, "1m"))
                return 1;
            std::ofstream(late + "/t.flac") << "fLaC";
            const std::optional<LinksToOtherMounts::Place> onLate = links.Elsewhere("../to-late/t.flac");
            if (!onLate || onLate->path != late + "/t.flac")
                return 3;
            return links.Elsewhere("../here/t.flac").has_value() ? 4 : 0;
        },
        why);

    if (result == 120)
        GTEST_SKIP() << "the kernel refuses a private mount namespace: " << why;
    EXPECT_EQ(0, result) << "1 no mount, 2 the link into the mount is followed, 3 the link into the mount made "
                            "since is followed, 4 a local link leads elsewhere";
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

// Holds the steps of the look-ups of places that read folder or below it, as
// a share that stops answering holds them, until Release.
class HeldLookUps {
public:
    explicit HeldLookUps(const fs::path& folder)
    {
        TestPlaceLookUpHook() = [released = released_, holding = holding_,
                                 folder = folder.string()](const std::string& path) {
            if (path == folder || path.starts_with(folder + "/")) {
                ++*holding;
                released.wait();
            }
        };
    }
    ~HeldLookUps()
    {
        Release();
        EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
        TestPlaceLookUpHook() = nullptr;
    }
    HeldLookUps(const HeldLookUps&) = delete;
    HeldLookUps& operator=(const HeldLookUps&) = delete;

    size_t Holding() const { return holding_->load(); }
    void Release()
    {
        if (!releasedOnce_) {
            release_.set_value();
            releasedOnce_ = true;
        }
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::shared_ptr<std::atomic<size_t>> holding_ = std::make_shared<std::atomic<size_t>>(0);
    bool releasedOnce_ = false;
};

// A place not looked up yet is walked one mount at a time, each step counted
// against the mount it reads. With as many look-ups held on a mount as it may
// have calls (the mount point "nas" inside a folder of the local disk, as a
// network share mounted inside a music folder), a place on the mount reached
// through a link fails at once, while the first call on a folder of the
// local disk beside the mount point, never looked up, runs; and so it does
// again once every kept real path is forgotten.
TEST(UserFileCalls, ALookUpCountsEachStepAgainstTheMountItReads)
{
    const LinkedMount tree;
    const fs::path& root = tree.root;
    ForgetUserFileRealPaths();
    HeldLookUps held(root / "nas");
    std::vector<std::future<std::optional<int>>> callers;
    for (size_t i = 0; i < kMaxCallsPerShare; ++i)
        callers.push_back(std::async(std::launch::async, [&root] {
            return CallOnUserFiles<int>(XStr((root / "nas" / "album").u16string()), [] { return 1; }, Later());
        }));
    ASSERT_TRUE(concurrencytest::Eventually([&held] { return held.Holding() == kMaxCallsPerShare; }));

    const std::optional<int> throughTheLink =
        CallOnUserFiles<int>(XStr((root / "link" / "album").u16string()), [] { return 2; }, Later());
    const std::optional<int> local = CallOnUserFiles<int>(XStr((root / "local").u16string()), [] { return 3; }, Later());
    ForgetUserFileRealPaths();
    const std::optional<int> localAgain =
        CallOnUserFiles<int>(XStr((root / "local").u16string()), [] { return 4; }, Later());
    held.Release();
    for (auto& caller : callers)
        EXPECT_EQ(caller.get(), std::optional<int>(1));

    EXPECT_FALSE(throughTheLink.has_value()) << "the link's way into the mount was not counted against it";
    EXPECT_EQ(local, std::optional<int>(3)) << "a local folder's look-up waited for the mount beside it";
    EXPECT_EQ(localAgain, std::optional<int>(4)) << "a local folder looked up again waited for the mount";
}

// A place that is not there counts against the mount where its look-up found
// it missing: below the mount's folder, or through a link into it, against
// the mount; on the local disk, against the local disk.
TEST(UserFileCalls, APlaceThatIsNotThereCountsAgainstTheMountWhereItWentMissing)
{
    const LinkedMount tree;
    const fs::path& root = tree.root;
    const std::vector<XStr> places = {
        XStr((root / "nas").u16string()),         XStr((root / "nas" / "gone" / "x").u16string()),
        XStr((root / "link" / "gone").u16string()), XStr((root / "local").u16string()),
        XStr((root / "local" / "gone").u16string()),
    };

    const std::optional<std::vector<const KT::detachedCallLimit*>> shares = UserFileShares(places, Later());

    ASSERT_TRUE(shares.has_value());
    ASSERT_EQ(shares->size(), places.size());
    EXPECT_EQ((*shares)[1], (*shares)[0]) << "a place missing on the mount";
    EXPECT_EQ((*shares)[2], (*shares)[0]) << "a place missing through a link into the mount";
    EXPECT_EQ((*shares)[4], (*shares)[3]) << "a place missing on the local disk";
    EXPECT_NE((*shares)[3], (*shares)[0]);
}

// The real paths kept stop at kMaxKeptRealPaths: one more forgets the least
// recently used place alone; a place used since it was kept stays.
TEST(UserFileCalls, KeptRealPathsPastTheirCeilingForgetTheLeastRecentlyUsed)
{
    ForgetUserFileRealPaths();
    // Places that are not there, kept with real paths of their own: a place
    // kept gives its kept path, a forgotten one is looked up and is missing.
    const auto place = [](size_t i) {
        return XStr(("/tundo-test-not-there/" + std::to_string(i)).c_str(), true);
    };
    const auto kept = [](size_t i) { return "/kept/" + std::to_string(i); };
    for (size_t i = 0; i < kMaxKeptRealPaths; ++i)
        KeepUserFileRealPath(place(i), kept(i));
    // The first place kept is used: the second is now the least recently used.
    ASSERT_EQ(UserFileRealPath(place(0)), kept(0));

    KeepUserFileRealPath(place(kMaxKeptRealPaths), kept(kMaxKeptRealPaths));

    EXPECT_EQ(UserFileRealPath(place(kMaxKeptRealPaths)), kept(kMaxKeptRealPaths));
    EXPECT_EQ(UserFileRealPath(place(0)), kept(0)) << "a place used lately was forgotten";
    EXPECT_EQ(UserFileRealPath(place(2)), kept(2)) << "more than the least recently used was forgotten";
    EXPECT_EQ(UserFileRealPath(place(kMaxKeptRealPaths - 1)), kept(kMaxKeptRealPaths - 1));
    EXPECT_EQ(UserFileRealPath(place(1)), "") << "the least recently used place was kept";
    ForgetUserFileRealPaths();
}

} // namespace
