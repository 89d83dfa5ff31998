/*
 * Checks temporary files that live as long as their XTempFile object. Create makes an empty file
 * in a folder private to the effective user, and names it from a prefix, 32 hex digits, a counter
 * and an extension. The digits are shared within a process and differ between processes, while the
 * counter tells files of one process apart. A file goes when its object ends or creates another
 * one.
 */
#include "foundation/files/XTempFile.h"

#include "tests/support/ClassTest.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/HelperProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace filestest;

namespace {

// Has a name other than XTempFile because the tests use that type, which a fixture of the same
// name would hide.
class TempFileFixture : public ::testing::Test {
protected:
    TempTree tree;
    IsolatedEnvironment environment {tree};

    std::string PrivateFolder() const { return tree.Path("tmp/Tundo-tmp-" + std::to_string(geteuid())); }
};

TUNDO_TEST_F(XTempFile, TempFileFixture, NamesDifferOnlyInTheCounter)
{
    XTempFile first;
    XTempFile second;

    ASSERT_TRUE(first.Create("TMP", ".wav"));
    // Without arguments Create must use the prefix TMP as well, since the shared prefix is checked
    // for both paths below.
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
    // 33 skips the 32 hex digits and one separator. stoi stops at the first character that is not
    // a digit, so the extension does no harm.
    int counterA = std::stoi(a.substr(prefix.size() + 33));
    int counterB = std::stoi(b.substr(prefix.size() + 33));
    EXPECT_EQ(counterB, counterA + 1);
    EXPECT_EQ(ReadBytes(a), "");
    EXPECT_EQ(ModeOf(PrivateFolder()), 0700u);
}

TUNDO_TEST_F(XTempFile, TempFileFixture, TheFileIsDeletedWithItsObject)
{
    std::string path;
    {
        XTempFile temp;
        ASSERT_TRUE(temp.Create("X"));
        // Copied out because the object and its path are gone when the file is checked.
        path = U8(temp.path);
        ASSERT_TRUE(Exists(path));
    }

    EXPECT_FALSE(Exists(path));
}

TUNDO_TEST_F(XTempFile, TempFileFixture, ASecondCreateDeletesTheFirstFile)
{
    XTempFile temp;
    ASSERT_TRUE(temp.Create());
    std::string first = U8(temp.path);

    ASSERT_TRUE(temp.Create());

    EXPECT_FALSE(Exists(first));
    EXPECT_TRUE(Exists(U8(temp.path)));
}

TUNDO_TEST_F(XTempFile, TempFileFixture, AFileDeletedBeforeItsObjectEndsIsNoProblem)
{
    XTempFile temp;
    ASSERT_TRUE(temp.Create());
    // There is nothing to check afterwards: the destructor runs at the closing brace and must cope
    // with the missing file.
    ASSERT_EQ(unlink(U8(temp.path).c_str()), 0);
}

TUNDO_TEST_F(XTempFile, TempFileFixture, ADeletedTemporaryFolderIsMadeAgain)
{
    std::string tmp = tree.Path("tmp");
    std::filesystem::remove_all(tmp);
    XTempFile temp;

    ASSERT_TRUE(temp.Create());

    EXPECT_TRUE(Exists(U8(temp.path)));
    EXPECT_EQ(ModeOf(PrivateFolder()), 0700u);
}

TUNDO_TEST_F(XTempFile, TempFileFixture, AFolderThatIsNotTheUsersOwnIsRefused)
{
    std::string elsewhere = tree.Folder("elsewhere");
    // A link stands where the private folder belongs. Create must neither follow nor replace it:
    // it fails, leaves path empty and writes nothing to the target.
    ASSERT_EQ(symlink(elsewhere.c_str(), PrivateFolder().c_str()), 0);
    XTempFile temp;

    EXPECT_FALSE(temp.Create());

    EXPECT_TRUE(temp.path.IsEmpty());
    EXPECT_TRUE(ListNames(elsewhere).empty());
}

TUNDO_TEST_F(XTempFile, TempFileFixture, AnOpenFolderIsMadePrivateAgain)
{
    // A real folder of the user with too wide a mode is tightened to 0700 and used, unlike the
    // link above, which is refused.
    tree.Folder("tmp/Tundo-tmp-" + std::to_string(geteuid()), 0777);
    XTempFile temp;

    ASSERT_TRUE(temp.Create());

    EXPECT_EQ(ModeOf(PrivateFolder()), 0700u);
}

const std::string kHelper = FILES_HELPER;

TUNDO_TEST_F(XTempFile, TempFileFixture, TwoProcessesUseDifferentGuids)
{
    XTempFile mine;
    ASSERT_TRUE(mine.Create("TMP", ".wav"));
    testsupport::HelperProcess other(kHelper, {"tempfile"});
    ASSERT_TRUE(other.Started());

    // The helper prints the path of its file. It is read first, and the file is checked only after
    // the exit, when the helper's object has removed it.
    std::string theirs = other.ReadLine(std::chrono::seconds(30));
    EXPECT_EQ(other.WaitExit(std::chrono::seconds(30)), 0);

    std::string prefix = PrivateFolder() + "/TMP-";
    ASSERT_EQ(theirs.substr(0, prefix.size()), prefix);
    EXPECT_NE(theirs.substr(prefix.size(), 32), U8(mine.path).substr(prefix.size(), 32));
    EXPECT_FALSE(Exists(theirs)) << "the helper's file went with its object";
}

} // namespace
