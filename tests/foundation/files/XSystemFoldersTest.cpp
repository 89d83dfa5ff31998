/*
 * Checks where the lookup of system folders leads under a controlled environment: the XDG data
 * folder, the music entry of user-dirs.dirs, the temporary folder, and kinds that have no place
 * here. Each test changes a variable or file and asks again in the same process, so a lookup must
 * follow the current state and not an earlier answer. GetSystemFolderPath ends its paths with a
 * slash, GetSpecialFolderPath does not.
 */
#include "foundation/files/XSystemFolders.h"
#include "foundation/files/XTempFile.h"
#include "tests/support/FilesTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace filestest;

namespace {

class XSystemFolders : public ::testing::Test {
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

TEST_F(XSystemFolders, AppDataFollowsXdgDataHome)
{
    EXPECT_EQ(U8(GetSystemFolderPath(CSIDL_APPDATA)), tree.Path("data") + "/");

    IsolatedEnvironment::Unset("XDG_DATA_HOME");
    EXPECT_EQ(U8(GetSystemFolderPath(CSIDL_APPDATA)), Home() + "/.local/share/");

    IsolatedEnvironment::Set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(U8(GetSystemFolderPath(CSIDL_APPDATA)), Home() + "/.local/share/") << "a relative value is ignored";

    // Both extra slashes have to go, not just one.
    IsolatedEnvironment::Set("XDG_DATA_HOME", tree.Path("data") + "//");
    EXPECT_EQ(U8(GetSpecialFolderPath(CSIDL_APPDATA)), tree.Path("data")) << "no trailing slash from the special folder";
}

TEST_F(XSystemFolders, MusicFollowsTheUserDirsRules)
{
    struct Case {
        const char* name;
        std::string userDirs;
        std::string expected;
    };
    // The first case writes an empty file, so there is simply no music entry. An entry that is
    // relative or names the home folder itself counts as none, and the lookup falls back to Music
    // below home. In the file, \" inside the quotes stands for a plain quote.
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

TEST_F(XSystemFolders, TempAndKindsWithoutAPlace)
{
    EXPECT_EQ(U8(GetSystemFolderPath(kFolderTemp)), tree.Path("tmp") + "/");
    EXPECT_EQ(U8(GetTempFolder()), tree.Path("tmp") + "/");
    // Without TMPDIR the lookup falls back to /tmp.
    IsolatedEnvironment::Unset("TMPDIR");
    EXPECT_EQ(U8(GetTempFolder()), "/tmp/");

    for (int kind : {kFolderProgramFiles, kFolderWindows, kFolderSystem, kFolderProgramFiles64, 0x23, 0x7777}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(GetSystemFolderPath(kind).IsEmpty()) << "a folder that cannot be found is empty, never made up";
    }
}

} // namespace
