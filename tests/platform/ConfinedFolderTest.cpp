// Creating files below a folder without leaving it, and removing a tree on
// one file system, over real folders, links and (in a mount namespace of the
// test's own) a mounted file system.
#include "platform/ConfinedFolder.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file exists.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step looks at it. An existing file is truncated first.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

class ConfinedFolderTest : public testsupport::TempFolderTest {
protected:
    // Opens the confined folder on root and keeps outside as the place links lead to, so that
    // anything written there has escaped. A failed assertion here makes GoogleTest skip the test
    // body.
    void SetUp() override
    {
        root = temp.Folder("root");
        outside = temp.Folder("outside");
        ASSERT_TRUE(folder.Open(root));
    }

    std::string root;
    std::string outside;
    platform::ConfinedFolder folder;
};

TEST_F(ConfinedFolderTest, FilesAreCreatedAtTheirRelativeNames)
{
    ASSERT_TRUE(folder.WriteNewFile({"a", "b", "cover.jpg"}, "bytes"));
    // The folder "a" is already there from the write above, so MakeFolders has to accept existing
    // folders and add only what is lacking.
    ASSERT_TRUE(folder.MakeFolders({"a", "empty"}));
    ASSERT_TRUE(folder.WriteNewFile({"top.png"}, ""));

    EXPECT_EQ(ReadFile(root + "/a/b/cover.jpg"), "bytes");
    // The mask compares only the nine permission bits; the expected value is 0600, so group and
    // others get no access.
    EXPECT_EQ(fs::status(root + "/a/b/cover.jpg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_directory(root + "/a/empty"));
    EXPECT_TRUE(fs::exists(root + "/top.png"));
}

TEST_F(ConfinedFolderTest, NamesAndLinksThatLeadOutAreRefused)
{
    fs::create_directory_symlink(outside, root + "/link");
    WriteFile(root + "/taken.jpg", "first");
    // The one file in outside before the cases run; the listing below must still show exactly this
    // name.
    WriteFile(outside + "/target.jpg", "outside");
    fs::create_symlink(outside + "/target.jpg", root + "/file-link.jpg");
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        int error;
    } const cases[] = {
        {"a parent part", {"..", "evil.jpg"}, EINVAL},
        {"a dot part", {".", "x.jpg"}, EINVAL},
        {"an empty part", {"", "x.jpg"}, EINVAL},
        {"a slash inside a part", {"a/../../x.jpg"}, EINVAL},
        // Linux tells a link opened as a folder without following it by ENOTDIR.
        {"through a folder link", {"link", "evil.jpg"}, ENOTDIR},
        {"a name taken", {"taken.jpg"}, EEXIST},
        {"a link to a file", {"file-link.jpg"}, EEXIST},
        {"a file as a folder", {"taken.jpg", "x.jpg"}, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that an error number left by an earlier case cannot pass for this one's.
        errno = 0;

        EXPECT_FALSE(folder.WriteNewFile(c.parts, "evil"));

        EXPECT_EQ(errno, c.error);
    }
    EXPECT_FALSE(folder.MakeFolders({"link", "inside"}));
    // Listing the whole folder catches a leaked file or folder under whatever name, be it
    // "evil.jpg" from the cases or "inside" from the call above.
    std::vector<std::string> outsideNames;
    for (const auto& entry : fs::directory_iterator(outside))
        outsideNames.push_back(entry.path().filename().string());
    EXPECT_EQ(outsideNames, std::vector<std::string> {"target.jpg"});
    EXPECT_EQ(ReadFile(outside + "/target.jpg"), "outside");
    EXPECT_EQ(ReadFile(root + "/taken.jpg"), "first");
    // Where the parts "..", "evil.jpg" would have landed had the first case been allowed to climb
    // out of root.
    EXPECT_FALSE(fs::exists(temp.Path("evil.jpg")));

    // The starting folder is held to the same rule: a link as the last component of the path given
    // to Open is refused, not resolved.
    platform::ConfinedFolder throughLink;
    errno = 0;
    EXPECT_FALSE(throughLink.Open(root + "/link"));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(ConfinedFolderTest, ATreeIsRemovedWithoutFollowingLinks)
{
    fs::create_directories(root + "/tree/a/b");
    WriteFile(root + "/tree/a/b/deep.txt", "deep");
    WriteFile(outside + "/keep.txt", "keep");
    // Links at two depths of the tree lead outside. Removal has to delete the links as entries,
    // since following either one would reach keep.txt.
    fs::create_directory_symlink(outside, root + "/tree/a/folder-link");
    fs::create_symlink(outside + "/keep.txt", root + "/tree/file-link");
    fs::create_directory_symlink(outside, root + "/top-link");
    WriteFile(root + "/single.txt", "one");

    EXPECT_TRUE(platform::RemoveTreeOnOneFileSystem(root + "/tree"));
    // The path given may also name a plain file, which is then removed by itself.
    EXPECT_TRUE(platform::RemoveTreeOnOneFileSystem(root + "/single.txt"));
    errno = 0;
    // A link given as the starting path is refused with ELOOP and stays in place, unlike a link
    // met inside the tree, which is deleted with it.
    EXPECT_FALSE(platform::RemoveTreeOnOneFileSystem(root + "/top-link"));
    EXPECT_EQ(errno, ELOOP);
    errno = 0;
    EXPECT_FALSE(platform::RemoveTreeOnOneFileSystem(root + "/missing"));
    EXPECT_EQ(errno, ENOENT);

    EXPECT_FALSE(fs::exists(root + "/tree"));
    EXPECT_FALSE(fs::exists(root + "/single.txt"));
    EXPECT_TRUE(fs::is_symlink(root + "/top-link"));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
}

TEST_F(ConfinedFolderTest, AMountedFileSystemIsNeitherEnteredNorRemoved)
{
    fs::create_directories(root + "/tree/mounted");
    fs::create_directories(root + "/tree/bound");
    fs::create_directories(root + "/whole");
    WriteFile(root + "/tree/own.txt", "own");
    WriteFile(outside + "/bound-file.txt", "bound");
    std::string why;

    // The lambda reports by number: each failed step returns its own code from 10 to 14, and 0
    // means that all steps passed. The checks on mounted files have to run in here, because the
    // mounts belong to the private namespace.
    const int result = testsupport::RunInPrivateMountNamespace(
        [&] {
            if (!testsupport::MountEmptyFileSystem(root + "/tree/mounted") || !testsupport::MountEmptyFileSystem(root + "/whole")
                || !testsupport::BindMount(outside, root + "/tree/bound"))
                return 10;
            // Written only after mounting, so the files lie on the mounted file systems and not in
            // the folders they cover.
            WriteFile(root + "/tree/mounted/on-mount.txt", "mounted");
            WriteFile(root + "/whole/on-whole.txt", "whole");
            errno = 0;
            // The call fails with EXDEV because mounts remain in the tree, yet own.txt must be
            // gone by the check for 14: meeting a mount does not end the removal of the rest.
            if (platform::RemoveTreeOnOneFileSystem(root + "/tree") || errno != EXDEV)
                return 11;
            errno = 0;
            // Here the starting folder is itself a mount point. Comparing entries only with the
            // file system of the starting folder would not notice this and would delete
            // on-whole.txt.
            if (platform::RemoveTreeOnOneFileSystem(root + "/whole") || errno != EXDEV)
                return 12;
            if (ReadFile(root + "/tree/mounted/on-mount.txt") != "mounted" || ReadFile(root + "/whole/on-whole.txt") != "whole")
                return 13;
            if (fs::exists(root + "/tree/own.txt"))
                return 14;
            return 0;
        },
        why);

    // 120 lies apart from the lambda's own codes, and the text in why is printed with it.
    ASSERT_NE(result, 120) << why;
    EXPECT_EQ(result, 0) << "10 mounts, 11 the tree, 12 a mount point itself, 13 the mounts' files, 14 own files";
    // A bind mount of a folder of the same file system is another mount too.
    EXPECT_EQ(ReadFile(outside + "/bound-file.txt"), "bound");
}

} // namespace
