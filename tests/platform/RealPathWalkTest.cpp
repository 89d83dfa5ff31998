#include "platform/RealPathWalk.h"

#include "tests/support/MountNamespace.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The walk to its end, with the paths its steps looked up.
struct Walked {
    std::string found;
    int error = 0;
    std::vector<std::string> steps;
};

Walked WalkToTheEnd(platform::RealPathWalk walk)
{
    Walked walked;
    for (std::string next = walk.NextPath(); !next.empty(); next = walk.NextPath()) {
        walked.steps.push_back(next);
        walk.Step();
    }
    walked.found = walk.Found();
    walked.error = walk.Error();
    return walked;
}

Walked Walk(const std::string& path)
{
    return WalkToTheEnd(platform::RealPathWalk(path));
}

// What realpath(3) says of the same path: the real path, or its errno.
struct Real {
    std::string path;
    int error = 0;
};

Real RealPathOf(const std::string& path)
{
    Real real;
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (resolved)
        real.path = resolved.get();
    else
        real.error = errno;
    return real;
}

// A tree of folders, a file and links of every kind: relative, absolute,
// through "..", to a link, dangling, in a loop, and a link to the file.
class RealPathWalkTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override
    {
        temp.Folder("a/b/c");
        temp.Folder("d");
        std::ofstream(temp.Path("a/b/file")) << "x";
        fs::create_symlink("b", temp.Path("a/to-b"));
        fs::create_symlink(temp.Path("d"), temp.Path("a/b/to-d"));
        fs::create_symlink("../../d", temp.Path("a/b/c/up-to-d"));
        fs::create_symlink("to-b", temp.Path("a/to-to-b"));
        fs::create_symlink("missing", temp.Path("a/dangling"));
        fs::create_symlink("loop-b", temp.Path("a/loop-a"));
        fs::create_symlink("loop-a", temp.Path("a/loop-b"));
        fs::create_symlink("b/file", temp.Path("a/to-file"));
        fs::create_symlink(temp.Path("a/b/"), temp.Path("d/to-b-slash"));
    }
};

// Every path is found as realpath(3) finds it: the same real path, or the
// same error.
TEST_F(RealPathWalkTest, FindsWhatRealPathFinds)
{
    const std::vector<std::string> paths = {
        "/",
        temp.Root(),
        temp.Path("a/b/c"),
        temp.Path("a/to-b/c"),
        temp.Path("a/to-to-b/file"),
        temp.Path("a/b/to-d"),
        temp.Path("a/b/c/up-to-d"),
        temp.Path("a/b/c/up-to-d/../a/to-b"),
        temp.Path("a/./b/../b/c/"),
        temp.Path("d/to-b-slash/c"),
        temp.Path("a/to-file"),
        temp.Path("a/to-file/"),
        temp.Path("a/b/file/c"),
        temp.Path("a/b/file/.."),
        temp.Path("a/dangling"),
        temp.Path("a/missing/c"),
        temp.Path("a/loop-a"),
        temp.Path("a/loop-a/c"),
        "/..",
        "//" + temp.Root().substr(1) + "//a",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);

        const Walked walked = Walk(path);
        const Real real = RealPathOf(path);

        EXPECT_EQ(walked.error, real.error);
        if (real.error == 0) {
            EXPECT_EQ(walked.found, real.path);
        }
    }
}

// Each step looks up one part in the real folder found before it, so the
// paths of the steps tell where the walk goes: through a link into another
// folder, a link's target is looked up in its own folder.
TEST_F(RealPathWalkTest, EachStepLooksUpOnePartOfTheRealFolderBeforeIt)
{
    const std::string root = temp.Root();

    const Walked walked = Walk(root + "/a/b/to-d/../a/to-b");

    std::vector<std::string> below;
    for (const std::string& step : walked.steps) {
        if (step.size() > root.size() && step.starts_with(root + "/"))
            below.push_back(step.substr(root.size() + 1));
    }
    EXPECT_EQ(walked.error, 0);
    EXPECT_EQ(walked.found, root + "/a/b");
    EXPECT_EQ(below, (std::vector<std::string>{"a", "a/b", "a/b/to-d", "d", "a", "a/to-b", "a/b"}));
}

// A walk from a real folder, as a link of that folder leads, finds what
// realpath(3) finds of the folder and the text joined (or of an absolute
// text alone); one from a folder that is not absolute fails, unless its text
// is absolute.
TEST_F(RealPathWalkTest, AWalkFromARealFolderFindsWhatTheJoinedPathLeadsTo)
{
    const std::string folder = temp.Path("a");
    const std::vector<std::string> texts = {
        "b/c", "to-b/../to-file", "../d", "to-to-b/c/up-to-d", "b/to-d/../a/to-b/", "", ".", "dangling", "loop-a",
        "b/file/c", temp.Path("a/to-b/c"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);

        const Walked walked = WalkToTheEnd(platform::RealPathWalk(folder + "/", text));
        const Real real = RealPathOf(text.starts_with("/") ? text : folder + "/" + text);

        EXPECT_EQ(walked.error, real.error);
        if (real.error == 0) {
            EXPECT_EQ(walked.found, real.path);
        }
    }
    EXPECT_EQ(WalkToTheEnd(platform::RealPathWalk("a", "b")).error, ENOENT);
    EXPECT_EQ(WalkToTheEnd(platform::RealPathWalk("a", folder + "/b")).found, folder + "/b");
}

// What a walk has left to look up reads as text: the real folder found and
// the parts after it, a link's target in the link's place.
TEST_F(RealPathWalkTest, TheRestIsTheFolderFoundAndThePartsLeft)
{
    const std::string root = temp.Root();
    platform::RealPathWalk walk(root + "/a", "to-b/c/../x");

    const std::string before = walk.Rest();
    walk.Step();
    const std::string afterTheLink = walk.Rest();
    walk.Step();
    const std::string afterItsTarget = walk.Rest();

    EXPECT_EQ(before, root + "/a/to-b/c/../x");
    EXPECT_EQ(afterTheLink, root + "/a/b/c/../x");
    EXPECT_EQ(afterItsTarget, root + "/a/b/c/../x");
    EXPECT_EQ(walk.Found(), root + "/a/b");
}

// A step that finds the root of a mount (here a file system mounted in a
// private mount namespace) says so; the steps before it, and after it below
// the mount's root, do not.
TEST_F(RealPathWalkTest, AStepThatFindsTheRootOfAMountSaysSo)
{
    const std::string root = temp.Root();
    temp.Folder("a/m");
    std::string why;

    const int result = testsupport::RunInPrivateMountNamespace(
        [&] {
            if (!testsupport::MountEmptyFileSystem(root + "/a/m", "1m") ||
                !std::filesystem::create_directory(root + "/a/m/x"))
                return 1;
            platform::RealPathWalk walk(root + "/a", "b/../m/x");
            std::vector<bool> mountRoots;
            for (std::string next = walk.NextPath(); !next.empty(); next = walk.NextPath()) {
                walk.Step();
                mountRoots.push_back(walk.FoundMountRoot());
            }
            if (walk.Error() != 0 || walk.Found() != root + "/a/m/x")
                return 2;
            return mountRoots == std::vector<bool>{false, true, false} ? 0 : 3;
        },
        why);

    if (result == 120)
        GTEST_SKIP() << "the kernel refuses a private mount namespace: " << why;
    EXPECT_EQ(0, result) << "1 no mount, 2 not found, 3 the mount's root not told (or another step told)";
}

// A path that is not absolute is never looked up.
TEST(RealPathWalk, ARelativePathFailsWithoutAStep)
{
    platform::RealPathWalk walk("a/b");

    EXPECT_TRUE(walk.Done());
    EXPECT_EQ(walk.Error(), ENOENT);
    EXPECT_EQ(walk.NextPath(), "");
}

} // namespace
