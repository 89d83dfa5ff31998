#include "foundation/files/XTextFile.h"
#include "server/common/DataFolder.h"
#include "server/common/InstanceFolder.h"
#include "server/common/LineListFile.h"

#include "foundation/core/XStrList.h"
#include "tests/support/FilesTestSupport.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace filestest;

namespace {

std::vector<std::string> Items(const XStrList& list)
{
    std::vector<std::string> items;
    for (int64_t i = 0; i < list.GetCount(); ++i)
        items.push_back(U8(list.At(i)));
    return items;
}

XStrList ListOf(std::initializer_list<const char16_t*> texts)
{
    XStrList list;
    for (const char16_t* text : texts)
        list.Add(text);
    return list;
}

class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override { CurrentCollection = 0; }
    void TearDown() override { CurrentCollection = 0; }

    std::string DataFolder() const { return tree.Path("data/Tonewright/Ferndex-r8"); }
    std::string MakeInstanceFolder(int n) const
    {
        return n == 0 ? tree.Folder("data/Tonewright/Ferndex-r8") : tree.Folder("data/Tonewright/Ferndex-r8/" + std::to_string(n));
    }

    TempTree tree;
    IsolatedEnvironment environment {tree};
};

TEST_F(DataFolderTest, PathsOfTheDataAndInstanceFolders)
{
    CurrentCollection = 2;

    EXPECT_EQ(U8(GetAppDataRoot()), tree.Path("data/Tonewright"));
    EXPECT_EQ(U8(GetDataFolder()), DataFolder());
    EXPECT_EQ(U8(GetCollectionFolder(0)), DataFolder());
    EXPECT_EQ(U8(GetCollectionFolder(3)), DataFolder() + "/3");
    EXPECT_EQ(U8(GetCollectionFilePath(u"MediaFoldersWatch.txt")), DataFolder() + "/2/MediaFoldersWatch.txt");
    EXPECT_FALSE(Exists(tree.Path("data"))) << "naming a folder creates nothing";
}

TEST_F(DataFolderTest, WithoutXdgDataHomeTheHomeFolderIsUsed)
{
    IsolatedEnvironment::Unset("XDG_DATA_HOME");

    EXPECT_EQ(U8(GetDataFolder()), tree.Path("home/.local/share/Tonewright/Ferndex-r8"));
}

TEST_F(DataFolderTest, WithoutAHomeFolderEveryPathIsEmptyAndWritesFail)
{
    // A user without an account entry and without HOME or XDG_DATA_HOME has
    // no data folder; nothing may be written to a made-up place instead.
    constexpr uid_t kNoAccount = 54321;
    if (geteuid() != 0 || getpwuid(kNoAccount) != nullptr)
        GTEST_SKIP() << "needs root and a uid without an account entry";
    std::string workFolder = tree.Folder("cwd", 0777);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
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
        _exit(list.GetCount() == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 folders, 11 file path, 12 write, 13 read";
    EXPECT_TRUE(ListNames(workFolder).empty());
}

TEST_F(DataFolderTest, TheStartTimeCopyIsKept)
{
    SetTonewrightAppDataFolder(GetAppDataRoot());
    IsolatedEnvironment::Set("XDG_DATA_HOME", tree.Path("other"));

    EXPECT_EQ(U8(GetTonewrightAppDataFolder()), tree.Path("data/Tonewright"));
    EXPECT_EQ(U8(GetAppDataRoot()), tree.Path("other/Tonewright"));
    SetTonewrightAppDataFolder(XStr());
}

TEST_F(DataFolderTest, WriteLineListFileBytes)
{
    struct Case {
        const char* name;
        XStrList list;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty list", ListOf({}), std::string("\xFF\xFE", 2)},
        {"a, b", ListOf({u"a", u"b"}), std::string("\xFF\xFE" "a\0\r\0\n\0b\0\r\0\n\0", 14)},
        {"non-ASCII", ListOf({u"\u00e9\u20ac"}), std::string("\xFF\xFE\xE9\0\xAC\x20\r\0\n\0", 10)},
    };
    MakeInstanceFolder(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        ASSERT_TRUE(WriteLineListFile(XStr(u"List.txt"), c.list, false));

        EXPECT_EQ(ReadBytes(DataFolder() + "/List.txt"), c.bytes);
    }
    EXPECT_EQ(ListNames(DataFolder()), (std::vector<std::string> {"List.txt"}));
}

TEST_F(DataFolderTest, ReadLineListFileEncodings)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"UTF-16 with an empty line", std::string("\xFF\xFE" "a\0\r\0\n\0\r\0\n\0b\0\r\0\n\0", 18), {"a", "b"}},
        {"UTF-8 without a mark", "/music/caf\xC3\xA9/\r\n\r\nsecond\n", {"/music/caf\xC3\xA9/", "second"}},
        {"UTF-8 with a mark", "\xEF\xBB\xBF" "first\r\n", {"first"}},
        {"8-bit Windows-1252", "caf\xE9\n", {"caf\xC3\xA9"}},
        {"lines kept as they are", "  # not a comment  \n", {"  # not a comment  "}},
    };
    std::string folder = MakeInstanceFolder(4);
    CurrentCollection = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(folder + "/Lines.txt", c.bytes);
        XStrList list = ListOf({u"stale"});

        ReadLineListFile(XStr(u"Lines.txt"), list, false);

        EXPECT_EQ(Items(list), c.items);
        EXPECT_EQ(Items(LoadLineList(u"Lines.txt")), c.items);
    }
}

TEST_F(DataFolderTest, ReadLineListFileOfAMissingFileIsEmpty)
{
    XStrList list = ListOf({u"stale"});

    ReadLineListFile(X(tree.Path("missing.txt")), list, true);

    EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(DataFolderTest, LineListRoundTripWithAnAbsolutePath)
{
    std::string path = tree.Path("PIN.txt");
    XStrList written = ListOf({u"1234", u"\u00fc\u00f1\u00ee", u"last"});

    ASSERT_TRUE(WriteLineListFile(X(path), written, true));
    XStrList read;
    ReadLineListFile(X(path), read, true);

    EXPECT_EQ(Items(read), Items(written));
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(DataFolderTest, OpenTextFileRetryDetectsTheMark)
{
    WriteBytes(tree.Path("wide.txt"), std::string("\xFF\xFE" "x\0", 4));
    WriteBytes(tree.Path("narrow.txt"), "x");
    XTextReader wide;
    XTextReader narrow;
    XTextReader missing;

    ASSERT_TRUE(OpenTextFileRetry(wide, X(tree.Path("wide.txt"))));
    ASSERT_TRUE(OpenTextFileRetry(narrow, X(tree.Path("narrow.txt"))));
    EXPECT_FALSE(OpenTextFileRetry(missing, X(tree.Path("missing.txt"))));
    EXPECT_FALSE(OpenTextFileRetry(missing, XStr()));

    EXPECT_TRUE(wide.wide);
    EXPECT_EQ(wide.GetPosition(), 2);
    EXPECT_FALSE(narrow.wide);
    EXPECT_EQ(narrow.GetPosition(), 0);
    XStr line;
    ASSERT_TRUE(wide.ReadTextLine(line));
    EXPECT_EQ(U8(line), "x");
}

TEST_F(DataFolderTest, WriteTextLineAppendsUtf16)
{
    std::string path = tree.Path("append.txt");
    WriteBytes(path, std::string("\xFF\xFE", 2));
    XFile file(X(path), XFile::kWrite, XFileDisposition::OpenExisting);

    ASSERT_TRUE(WriteTextLine(file, XStr(u"/srv/music/")));

    EXPECT_EQ(ReadBytes(path), std::string("\xFF\xFE/\0s\0r\0v\0/\0m\0u\0s\0i\0c\0/\0\r\0\n\0", 28));
}

TEST_F(DataFolderTest, ListPretendDecodeFilesListsFilesOnly)
{
    std::string folder = MakeInstanceFolder(1) + "/PretendDecode";
    tree.Folder("data/Tonewright/Ferndex-r8/1/PretendDecode/sub");
    WriteBytes(folder + "/one.flac", "");
    WriteBytes(folder + "/two", "");
    CurrentCollection = 1;
    XStrList list = ListOf({u"stale"});

    ListPretendDecodeFiles(list);

    std::vector<std::string> items = Items(list);
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string> {folder + "/one.flac", folder + "/two"}));
    CurrentCollection = 5;
    ListPretendDecodeFiles(list);
    EXPECT_EQ(list.GetCount(), 0) << "an instance without the folder lists nothing";
}

TEST_F(DataFolderTest, DeleteInstanceDatabases)
{
    std::string folder = MakeInstanceFolder(3);
    for (const char* name : {"FerndexMainDBv8.bin", "ArtStorev7.bin", "TundoCacheDatav2.bin", "TundoConfigV2.bin"})
        WriteBytes(folder + "/" + name, "x");

    DeleteInstanceDatabases(3);
    DeleteInstanceDatabases(9); // never ran: nothing there, nothing fails

    EXPECT_EQ(ListNames(folder), (std::vector<std::string> {"TundoConfigV2.bin"}));
}

TEST_F(DataFolderTest, AFailedWriteOnAFullDiskKeepsTheOldFile)
{
    std::string path = tree.Path("Watched.txt");
    ASSERT_TRUE(WriteLineListFile(X(path), ListOf({u"/old/folder/"}), true));
    std::string before = ReadBytes(path);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A file-size limit makes every write past 4096 bytes fail as on a
        // full disk.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(3);
        XStrList big;
        for (int i = 0; i < 1000; ++i)
            big.Add(u"/a/rather/long/folder/name/that/fills/the/file/");
        _exit(WriteLineListFile(X(path), big, true) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write must report failure";
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(ListNames(tree.Root()), (std::vector<std::string> {"Watched.txt", "home", "tmp"}));
}

TEST_F(DataFolderTest, WritingWithoutPermissionFails)
{
    std::string folder = MakeInstanceFolder(0);
    ASSERT_TRUE(WriteLineListFile(XStr(u"Kept.txt"), ListOf({u"old"}), false));
    chmod((DataFolder() + "/Kept.txt").c_str(), 0644);
    chmod(tree.Path("data").c_str(), 0755);
    chmod(tree.Path("data/Tonewright").c_str(), 0755);
    chmod(folder.c_str(), geteuid() == 0 ? 0755 : 0555);

    int code = RunUnprivileged([&]() -> int {
        if (WriteLineListFile(XStr(u"Kept.txt"), ListOf({u"new"}), false))
            return 10;
        XStrList list;
        ReadLineListFile(XStr(u"Kept.txt"), list, false);
        if (list.GetCount() != 1 || U8(list.At(0)) != "old")
            return 11;
        return 0;
    });

    if (code == 120)
        GTEST_SKIP() << "cannot drop privileges to nobody here";
    EXPECT_EQ(code, 0) << "10 write, 11 read back";
    EXPECT_EQ(ListNames(folder), (std::vector<std::string> {"Kept.txt"}));
}

} // namespace
