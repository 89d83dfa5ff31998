// The prune of old library data: in the test's application-data folder, over
// the site, and in a mount namespace of the test's own for a file system
// mounted inside an old folder.
#include "foundation/core/XStrList.h"
#include "server/common/DataFolder.h"
#include "server/webconfig/OldLibraryData.h"
#include "server/webconfig/PrunePage.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/MountNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using webtest::Contains;
namespace fs = std::filesystem;
using filestest::Exists;
using filestest::ReadBytes;
using filestest::WriteBytes;
using filestest::X;

// Sets up one real old library folder, Ferndex-r7, among things that resemble it but must survive:
// a folder in lower case, a plain file, a symbolic link to a folder, and the current library.
class PrunePageTest : public webtest::SiteFixture {
protected:
    void SetUp() override
    {
        SiteFixture::SetUp();
        appData = tree.Path("data/Tonewright");
        // CHandlerPrune is given no path, so this setting is what leads it to the test's folder
        // instead of a real one.
        SetTonewrightAppDataFolder(X(appData));
        // Nested folders with a file at the bottom make sure that the whole tree is deleted and
        // not just its top level.
        fs::create_directories(appData + "/Ferndex-r7/deep/er");
        WriteBytes(appData + "/Ferndex-r7/FerndexMainDBv7.bin", "old library");
        WriteBytes(appData + "/Ferndex-r7/deep/er/file.txt", "nested");
        // Differs from the old folder in letter case only, so the test needs a file system that
        // tells the two apart.
        fs::create_directories(appData + "/ferndex-r7");
        WriteBytes(appData + "/Ferndex-old.txt", "a note");
        WriteBytes(DataDir() + "/FerndexMainDBv8.bin", "current library");
        // The link's target lies outside the application-data folder. Following the link would
        // delete files that were never library data.
        target = tree.Folder("linked");
        WriteBytes(target + "/precious.txt", "precious");
        fs::create_directory_symlink(target, appData + "/Ferndex-r6");
        site.Server().AddRequestHandler(new CHandlerPrune(), "/prune-old-library", SiteMethods::Form);
        // A virtual call works here because SetUp() runs on the finished object; in a constructor
        // the derived class's answer would not be used.
        if (ServesSite())
            site.Start();
    }
    virtual bool ServesSite() const { return true; }
    void TearDown() override
    {
        // The folder is program-wide state and not a member, so it would otherwise still point
        // into this test's tree when the next test runs.
        SetTonewrightAppDataFolder(XStr());
        SiteFixture::TearDown();
    }

    // Reads contents back where it can, since a file that was emptied or replaced would still
    // exist.
    void ExpectOnlyTheOldFolderGone()
    {
        EXPECT_FALSE(Exists(appData + "/Ferndex-r7"));
        EXPECT_EQ(ReadBytes(DataDir() + "/FerndexMainDBv8.bin"), "current library");
        EXPECT_TRUE(fs::is_directory(appData + "/ferndex-r7"));
        EXPECT_EQ(ReadBytes(appData + "/Ferndex-old.txt"), "a note");
        EXPECT_TRUE(fs::is_symlink(appData + "/Ferndex-r6"));
        EXPECT_EQ(ReadBytes(target + "/precious.txt"), "precious");
    }

    std::string appData;
    std::string target;
    webtest::TestSite site;
};

TEST_F(PrunePageTest, APostDeletesOnlyOldLibraryFolders)
{
    const auto page = site.PostForm("/prune-old-library", "");

    ASSERT_EQ(page.status, 200);
    ExpectOnlyTheOldFolderGone();
    // The text runs from the opening tag to the closing one, so a further "Deleting:" line for any
    // of the lookalikes would break the match.
    EXPECT_TRUE(Contains(page.body, "<div class=\"tundoconfig\">Deleting: " + appData + "/Ferndex-r7<br/>\n1 folders deleted.</div>"))
        << page.body;
    EXPECT_TRUE(Contains(page.body, "<meta http-equiv=\"refresh\" content=\"10; url=/\"/>"));
    EXPECT_TRUE(Contains(page.body, "<b>Status</b>"));

    // Nothing is left to delete; an instance's address prunes the same.
    const auto again = site.PostForm("/subtundo-4/prune-old-library", "");
    // The lookalikes are all still there, so a count of 0 shows again that none of them is taken
    // for old data.
    EXPECT_TRUE(Contains(again.body, "<div class=\"tundoconfig\">0 folders deleted.</div>"));
}

TEST_F(PrunePageTest, AGetDeletesNothing)
{
    const auto page = site.Get("/prune-old-library");

    EXPECT_EQ(page.status, 405);
    EXPECT_EQ(page.Header("allow"), "POST");
    EXPECT_TRUE(Contains(page.body, "Expected a POST request"));
    // The innermost file is checked, as a deletion that had begun would reach it before its parent
    // folders.
    EXPECT_EQ(ReadBytes(appData + "/Ferndex-r7/deep/er/file.txt"), "nested");
}

// The prune alone, without the site's threads: its child in a mount namespace
// must be forked from a process with one thread.
class PruneInMountNamespaceTest : public PrunePageTest {
protected:
    bool ServesSite() const override { return false; }
};

TEST_F(PruneInMountNamespaceTest, AFileSystemMountedInsideAnOldFolderIsNotEntered)
{
    fs::create_directories(appData + "/Ferndex-r5/mounted");
    WriteBytes(appData + "/Ferndex-r5/own.txt", "own");
    std::string why;

    // A test failure noted in a forked child would not reach the parent, so the function returns a
    // different number for each check and the parent does the asserting.
    const int result = testsupport::RunInPrivateMountNamespace(
        [&] {
            if (!testsupport::MountEmptyFileSystem(appData + "/Ferndex-r5/mounted"))
                return 10;
            // Written after mounting, so the file lies on the mounted file system and not in the
            // folder beneath it.
            WriteBytes(appData + "/Ferndex-r5/mounted/on-the-mount.txt", "elsewhere");

            const std::string report = PruneOldLibraryData(X(appData)).ToUtf8();

            if (!Contains(report, "Could not delete: " + appData + "/Ferndex-r5\n"))
                return 11;
            // The folder that could not be deleted neither stops the run nor counts: r7 still
            // goes, and the total is 1.
            if (!Contains(report, "Deleting: " + appData + "/Ferndex-r7\n") || !Contains(report, "1 folders deleted."))
                return 12;
            if (ReadBytes(appData + "/Ferndex-r5/mounted/on-the-mount.txt") != "elsewhere")
                return 13;
            // What stays is still offered for deletion.
            if (!FindOldLibraryEntries(X(appData)).Contains(X(appData + "/Ferndex-r5").GetText(), false))
                return 14;
            return 0;
        },
        why);

    // 120 stands apart from the function's own numbers and comes with a reason in why, so it is
    // reported before the others are looked at.
    ASSERT_NE(result, 120) << why;
    EXPECT_EQ(result, 0) << "10 mount, 11 failure line, 12 count, 13 the mount's file, 14 offered again";
    ExpectOnlyTheOldFolderGone();
    // Its own file went; the mount point itself stays.
    EXPECT_FALSE(Exists(appData + "/Ferndex-r5/own.txt"));
    // The mount existed only in the child's namespace; from here the path is a plain folder again.
    EXPECT_TRUE(fs::is_directory(appData + "/Ferndex-r5/mounted"));
}

} // namespace
