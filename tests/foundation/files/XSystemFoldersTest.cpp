#include "foundation/core/XRandom.h"
#include "foundation/files/XSystemFolders.h"
#include "foundation/files/XTempFile.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/HelperProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace filestest;

namespace {

class SystemFolders : public ::testing::Test {
protected:
    TempTree tree;
    IsolatedEnvironment environment {tree};

    std::string Home() const { return tree.Path("home"); }
    void WriteUserDirs(const std::string& lines)
    {
        tree.Folder("config");
        WriteBytes(tree.Path("config/user-dirs.dirs"), lines);
    }
};

TEST_F(SystemFolders, AppDataFollowsXdgDataHome)
{
    EXPECT_EQ(U8(GetSystemFolderPath(CSIDL_APPDATA)), tree.Path("data") + "/");

    IsolatedEnvironment::Unset("XDG_DATA_HOME");
    EXPECT_EQ(U8(GetSystemFolderPath(CSIDL_APPDATA)), Home() + "/.local/share/");

    IsolatedEnvironment::Set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(U8(GetSystemFolderPath(CSIDL_APPDATA)), Home() + "/.local/share/") << "a relative value is ignored";

    IsolatedEnvironment::Set("XDG_DATA_HOME", tree.Path("data") + "//");
    EXPECT_EQ(U8(GetSpecialFolderPath(CSIDL_APPDATA)), tree.Path("data")) << "no trailing slash from the special folder";
}

TEST_F(SystemFolders, MusicFollowsTheUserDirsRules)
{
    struct Case {
        const char* name;
        std::string userDirs;
        std::string expected;
    };
    const Case cases[] = {
        {"no user-dirs file", "", Home() + "/Music"},
        {"$HOME form", "# comment\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n", Home() + "/Tunes"},
        {"absolute form", "XDG_MUSIC_DIR=\"/srv/music\"\n", "/srv/music"},
        {"escaped quote", "XDG_MUSIC_DIR=\"$HOME/My \\\"Music\\\"\"\n", Home() + "/My \"Music\""},
        {"the home folder itself means none", "XDG_MUSIC_DIR=\"$HOME/\"\n", Home() + "/Music"},
        {"a relative value is unusable", "XDG_MUSIC_DIR=\"Music2\"\n", Home() + "/Music"},
        {"other kinds are not taken", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", Home() + "/Music"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteUserDirs(c.userDirs);

        EXPECT_EQ(U8(GetSystemFolderPath(CSIDL_MYMUSIC)), c.expected + "/");
    }
}

TEST_F(SystemFolders, TempAndKindsWithoutAPlace)
{
    EXPECT_EQ(U8(GetSystemFolderPath(kFolderTemp)), tree.Path("tmp") + "/");
    EXPECT_EQ(U8(GetTempFolder()), tree.Path("tmp") + "/");
    IsolatedEnvironment::Unset("TMPDIR");
    EXPECT_EQ(U8(GetTempFolder()), "/tmp/");

    for (int kind : {kFolderProgramFiles, kFolderWindows, kFolderSystem, kFolderProgramFiles64, 0x23, 0x7777}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(GetSystemFolderPath(kind).IsEmpty()) << "a folder that cannot be found is empty, never made up";
    }
}

TEST(Random, SeedGivesTheReferenceSequence)
{
    SeedRandom(5489);

    EXPECT_EQ(NextRandom32(), 3499211612u);
    EXPECT_EQ(NextRandom32(), 581869302u);
    EXPECT_EQ(NextRandom32(), 3890346734u);
}

TEST(Random, RandomNumberScalesIntoTheRange)
{
    SeedRandom(5489);
    EXPECT_EQ(RandomNumber(0), 3499211612u) << "0 gives the raw output";
    EXPECT_EQ(RandomNumber(10), 1u) << "581869302 / 2^32 * 10 = 1.35";
    EXPECT_EQ(RandomNumber(0x80000000u), 3890346734u / 2);

    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(RandomNumber(1), 0u);
        ASSERT_LT(RandomNumber(7), 7u);
    }
}

class TempFiles : public ::testing::Test {
protected:
    TempTree tree;
    IsolatedEnvironment environment {tree};

    std::string PrivateFolder() const { return tree.Path("tmp/Tundo-tmp-" + std::to_string(geteuid())); }
};

TEST_F(TempFiles, NamesDifferOnlyInTheCounter)
{
    XTempFile first;
    XTempFile second;

    ASSERT_TRUE(first.Create("TMP", ".wav"));
    ASSERT_TRUE(second.Create());

    std::string a = U8(first.path);
    std::string b = U8(second.path);
    std::string prefix = PrivateFolder() + "/TMP-";
    ASSERT_EQ(a.substr(0, prefix.size()), prefix);
    ASSERT_EQ(b.substr(0, prefix.size()), prefix);
    std::string guid = a.substr(prefix.size(), 32);
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << guid;
    EXPECT_EQ(b.substr(prefix.size(), 32), guid);
    EXPECT_EQ(a.substr(a.size() - 4), ".wav");
    int counterA = std::stoi(a.substr(prefix.size() + 33));
    int counterB = std::stoi(b.substr(prefix.size() + 33));
    EXPECT_EQ(counterB, counterA + 1);
    EXPECT_EQ(ReadBytes(a), "");
    EXPECT_EQ(ModeOf(PrivateFolder()), 0700u);
}

TEST_F(TempFiles, TheFileIsDeletedWithItsObject)
{
    std::string path;
    {
        XTempFile temp;
        ASSERT_TRUE(temp.Create("X"));
        path = U8(temp.path);
        ASSERT_TRUE(Exists(path));
    }

    EXPECT_FALSE(Exists(path));
}

TEST_F(TempFiles, ASecondCreateDeletesTheFirstFile)
{
    XTempFile temp;
    ASSERT_TRUE(temp.Create());
    std::string first = U8(temp.path);

    ASSERT_TRUE(temp.Create());

    EXPECT_FALSE(Exists(first));
    EXPECT_TRUE(Exists(U8(temp.path)));
}

TEST_F(TempFiles, AFileDeletedBeforeItsObjectEndsIsNoProblem)
{
    XTempFile temp;
    ASSERT_TRUE(temp.Create());
    ASSERT_EQ(unlink(U8(temp.path).c_str()), 0);
}

TEST_F(TempFiles, ADeletedTemporaryFolderIsMadeAgain)
{
    std::string tmp = tree.Path("tmp");
    std::filesystem::remove_all(tmp);
    XTempFile temp;

    ASSERT_TRUE(temp.Create());

    EXPECT_TRUE(Exists(U8(temp.path)));
    EXPECT_EQ(ModeOf(PrivateFolder()), 0700u);
}

TEST_F(TempFiles, AFolderThatIsNotTheUsersOwnIsRefused)
{
    std::string elsewhere = tree.Folder("elsewhere");
    ASSERT_EQ(symlink(elsewhere.c_str(), PrivateFolder().c_str()), 0);
    XTempFile temp;

    EXPECT_FALSE(temp.Create());

    EXPECT_TRUE(temp.path.IsEmpty());
    EXPECT_TRUE(ListNames(elsewhere).empty());
}

TEST_F(TempFiles, AnOpenFolderIsMadePrivateAgain)
{
    tree.Folder("tmp/Tundo-tmp-" + std::to_string(geteuid()), 0777);
    XTempFile temp;

    ASSERT_TRUE(temp.Create());

    EXPECT_EQ(ModeOf(PrivateFolder()), 0700u);
}

const std::string kHelper = FILES_HELPER;

TEST_F(TempFiles, TwoProcessesUseDifferentGuids)
{
    XTempFile mine;
    ASSERT_TRUE(mine.Create("TMP", ".wav"));
    testsupport::HelperProcess other(kHelper, {"tempfile"});
    ASSERT_TRUE(other.Started());

    std::string theirs = other.ReadLine(std::chrono::seconds(30));
    EXPECT_EQ(other.WaitExit(std::chrono::seconds(30)), 0);

    std::string prefix = PrivateFolder() + "/TMP-";
    ASSERT_EQ(theirs.substr(0, prefix.size()), prefix);
    EXPECT_NE(theirs.substr(prefix.size(), 32), U8(mine.path).substr(prefix.size(), 32));
    EXPECT_FALSE(Exists(theirs)) << "the helper's file went with its object";
}

} // namespace
