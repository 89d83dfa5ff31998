/*
 * Checks where the data folder and the instance folders lie, and what happens when no such place
 * can be found. The paths come from the environment, which the fixture points into a private tree,
 * and from CurrentCollection, which the fixture sets back to 0 around each test. The case without
 * a home needs another user id, so it runs in a forked child that reports through its exit code.
 */
#include "server/common/DataFolder.h"

#include "server/common/LineListFile.h"
#include "tests/server/common/DataFolderFixture.h"
#include "tests/support/ListOf.h"
#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace filestest;
using testsupport::ItemsUtf8;
using testsupport::ListOf;

namespace {

class DataFolder : public DataFolderFixture {};

TEST_F(DataFolder, PathsOfTheDataAndInstanceFolders)
{
    // Only GetCollectionFilePath depends on this value, hence the "/2/" in its result.
    // GetCollectionFolder goes by its argument, and instance 0 is the data folder itself, without
    // a numbered subfolder.
    CurrentCollection = 2;

    EXPECT_EQ(U8(GetAppDataRoot()), tree.Path("data/Tonewright"));
    EXPECT_EQ(U8(GetDataFolder()), DataFolderPath());
    EXPECT_EQ(U8(GetCollectionFolder(0)), DataFolderPath());
    EXPECT_EQ(U8(GetCollectionFolder(3)), DataFolderPath() + "/3");
    EXPECT_EQ(U8(GetCollectionFilePath(u"MediaFoldersWatch.txt")), DataFolderPath() + "/2/MediaFoldersWatch.txt");
    EXPECT_FALSE(Exists(tree.Path("data"))) << "naming a folder creates nothing";
}

TEST_F(DataFolder, WithoutXdgDataHomeTheHomeFolderIsUsed)
{
    IsolatedEnvironment::Unset("XDG_DATA_HOME");

    EXPECT_EQ(U8(GetDataFolder()), tree.Path("home/.local/share/Tonewright/Ferndex-r8"));
}

TEST_F(DataFolder, WithoutAHomeFolderEveryPathIsEmptyAndWritesFail)
{
    // A user without an account entry and without HOME or XDG_DATA_HOME has
    // no data folder; nothing may be written to a made-up place instead.
    constexpr uid_t kNoAccount = 54321;
    if (geteuid() != 0 || getpwuid(kNoAccount) != nullptr)
        GTEST_SKIP() << "needs root and a uid without an account entry";
    // Open to all users, so that a write to a relative path would succeed under the other uid and
    // be found by ListNames at the end.
    std::string workFolder = tree.Folder("cwd", 0777);

    pid_t pid = testsupport::ForkWithOneThread("DataFolder child");
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        // The groups and the gid go before the uid, because after setuid the process no longer has
        // the right to change them.
        if (setgroups(0, nullptr) != 0 || setgid(kNoAccount) != 0 || setuid(kNoAccount) != 0 || chdir(workFolder.c_str()) != 0)
            _exit(20);
        if (!GetAppDataRoot().IsEmpty() || !GetDataFolder().IsEmpty() || !GetCollectionFolder(2).IsEmpty())
            _exit(10);
        if (!GetCollectionFilePath(u"List.txt").IsEmpty())
            _exit(11);
        if (WriteLineListFile(XStr(u"List.txt"), ListOf({u"x"}), false))
            _exit(12);
        XStrList list;
        ReadLineListFile(XStr(u"List.txt"), list, false);
        // The child leaves through _exit on each path, so it neither returns into the test runner
        // nor removes the parent's temporary tree.
        _exit(list.GetCount() == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 folders, 11 file path, 12 write, 13 read";
    EXPECT_TRUE(ListNames(workFolder).empty());
}

TEST_F(DataFolder, TheStartTimeCopyIsKept)
{
    SetTonewrightAppDataFolder(GetAppDataRoot());
    IsolatedEnvironment::Set("XDG_DATA_HOME", tree.Path("other"));

    EXPECT_EQ(U8(GetTonewrightAppDataFolder()), tree.Path("data/Tonewright"));
    EXPECT_EQ(U8(GetAppDataRoot()), tree.Path("other/Tonewright"));
    // The stored folder belongs to the whole process, so it is emptied again for the tests that
    // follow.
    SetTonewrightAppDataFolder(XStr());
}

} // namespace
