/*
 * Checks how lists of text lines are written to and read from files. Writing gives UTF-16 with a
 * byte order mark and CR LF line ends; reading also takes UTF-8 and 8-bit text and drops empty
 * lines. The last argument of both calls tells whether the name is a full path or is looked up in
 * the current collection's folder. The later tests make a write fail, through a size limit or
 * missing permission, and require the old file to survive with no leftovers beside it.
 */
#include "server/common/LineListFile.h"

#include "foundation/core/XStrList.h"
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

class LineListFile : public DataFolderFixture {};

TEST_F(LineListFile, WriteLineListFileBytes)
{
    struct Case {
        const char* name;
        XStrList list;
        std::string bytes;
    };
    // "a, b" takes 14 bytes: 2 for the mark, then 2 for each letter and 4 for each CR LF. The
    // lengths are spelled out because the text holds zero bytes, and the literal is split after
    // \xFE because the letter a would be read as another hex digit.
    const Case cases[] = {
        {"empty list", ListOf({}), std::string("\xFF\xFE", 2)},
        {"a, b", ListOf({u"a", u"b"}), std::string("\xFF\xFE" "a\0\r\0\n\0b\0\r\0\n\0", 14)},
        {"non-ASCII", ListOf({u"\u00e9\u20ac"}), std::string("\xFF\xFE\xE9\0\xAC\x20\r\0\n\0", 10)},
    };
    MakeInstanceFolder(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        ASSERT_TRUE(WriteLineListFile(XStr(u"List.txt"), c.list, false));

        EXPECT_EQ(ReadBytes(DataFolderPath() + "/List.txt"), c.bytes);
    }
    // Each case overwrote the same file, so a single name here shows that no temporary file stayed
    // behind.
    EXPECT_EQ(ListNames(DataFolderPath()), (std::vector<std::string> {"List.txt"}));
}

TEST_F(LineListFile, ReadLineListFileEncodings)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> items;
    };
    // The byte order mark decides first; without one, text that is not valid UTF-8 is read as
    // Windows-1252. In "caf\xE9\n" the E9 would need continuation bytes, so it is taken as a
    // single é. Spaces and a leading # have no special meaning.
    const Case cases[] = {
        {"UTF-16 with an empty line", std::string("\xFF\xFE" "a\0\r\0\n\0\r\0\n\0b\0\r\0\n\0", 18), {"a", "b"}},
        {"UTF-8 without a mark", "/music/caf\xC3\xA9/\r\n\r\nsecond\n", {"/music/caf\xC3\xA9/", "second"}},
        {"UTF-8 with a mark", "\xEF\xBB\xBF" "first\r\n", {"first"}},
        {"8-bit Windows-1252", "caf\xE9\n", {"caf\xC3\xA9"}},
        {"lines kept as they are", "  # not a comment  \n", {"  # not a comment  "}},
    };
    std::string folder = MakeInstanceFolder(4);
    // The bare file name below is resolved through this global, so it must match the folder made
    // above.
    CurrentCollection = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(folder + "/Lines.txt", c.bytes);
        // The old entry shows that reading replaces the list's content and does not append to it.
        XStrList list = ListOf({u"stale"});

        ReadLineListFile(XStr(u"Lines.txt"), list, false);

        EXPECT_EQ(ItemsUtf8(list), c.items);
        EXPECT_EQ(ItemsUtf8(LoadLineList(u"Lines.txt")), c.items);
    }
}

TEST_F(LineListFile, ReadLineListFileOfAMissingFileIsEmpty)
{
    XStrList list = ListOf({u"stale"});

    ReadLineListFile(X(tree.Path("missing.txt")), list, true);

    EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(LineListFile, LineListRoundTripWithAnAbsolutePath)
{
    std::string path = tree.Path("PIN.txt");
    XStrList written = ListOf({u"1234", u"\u00fc\u00f1\u00ee", u"last"});

    ASSERT_TRUE(WriteLineListFile(X(path), written, true));
    XStrList read;
    ReadLineListFile(X(path), read, true);

    EXPECT_EQ(ItemsUtf8(read), ItemsUtf8(written));
    // The file is readable and writable by its owner alone.
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(LineListFile, AFailedWriteOnAFullDiskKeepsTheOldFile)
{
    std::string path = tree.Path("Watched.txt");
    ASSERT_TRUE(WriteLineListFile(X(path), ListOf({u"/old/folder/"}), true));
    std::string before = ReadBytes(path);

    // The size limit holds for a whole process, so the failing write runs in a child and the
    // parent can still work with files normally.
    pid_t pid = testsupport::ForkWithOneThread("file-size-limit child");
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A file-size limit makes every write past 4096 bytes fail as on a
        // full disk.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(3);
        // Each line takes 47 characters and CR LF, or 98 bytes, so the full file would need 98002
        // bytes, far beyond the 4096 allowed.
        XStrList big;
        for (int i = 0; i < 1000; ++i)
            big.Add(u"/a/rather/long/folder/name/that/fills/the/file/");
        // The exit code is turned round: 0 means that the write failed as wanted, 1 that it
        // claimed success, and 3 that the limit could not be set. _exit leaves without running the
        // test framework's cleanup in the child.
        _exit(WriteLineListFile(X(path), big, true) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write must report failure";
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(ListNames(tree.Root()), (std::vector<std::string> {"Watched.txt", "home", "tmp"}));
}

TEST_F(LineListFile, WritingWithoutPermissionFails)
{
    std::string folder = MakeInstanceFolder(0);
    ASSERT_TRUE(WriteLineListFile(XStr(u"Kept.txt"), ListOf({u"old"}), false));
    // These modes let another user reach and read the old file, so that only the write can fail.
    chmod((DataFolderPath() + "/Kept.txt").c_str(), 0644);
    chmod(tree.Path("data").c_str(), 0755);
    chmod(tree.Path("data/Tonewright").c_str(), 0755);
    // As root, the test runs the write as another user, whom 0755 already denies writing.
    // Otherwise the same user owns the folder, and its own write bit must go.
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
