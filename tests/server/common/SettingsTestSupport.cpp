/*
 * Gives each settings test a temporary home of its own, and helpers to read, write and convert the
 * bytes and texts it compares. SetUp points the environment into the new folder before it forgets
 * the loaded settings, so the next load reads from there. TearDown resets the shared state first
 * and then deletes the folder. Only the runtime folder outlives a single test.
 */
#include "SettingsTestSupport.h"

#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"
#include "server/common/SettingsStore.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The runtime folder is fixed for the life of a process, so every test of this
// program shares one; it goes when the program ends.
struct TestRuntimeFolder {
    TestRuntimeFolder()
    {
        std::string templ = (fs::temp_directory_path() / "tundo-settings-run-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so the path is copied only
        // afterwards.
        if (!mkdtemp(templ.data()))
            std::abort();
        path = templ;
    }
    ~TestRuntimeFolder()
    {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path;
};

void UseOwnRuntimeFolder()
{
    // Created on the first call and removed when statics are destroyed at exit.
    static const TestRuntimeFolder folder;
    setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
}

} // namespace

void SettingsTestBase::SetUp()
{
    UseOwnRuntimeFolder();
    std::string templ = (fs::temp_directory_path() / "tundo-settings-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(templ.data()));
    root_ = templ;
    // Only named here, not created, so a test starts without a data folder.
    dataHome_ = root_ / "data";
    fs::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    // A fixed music folder, so the default media folder list has known bytes.
    fs::create_directories(root_ / "config");
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // settings code runs.
    std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << kTestMusicFolder << "\"\n";
    CurrentCollection = 0;
    ForgetLoadedSettings();
    ResetTraceState();
    SetDebugLogHandle(-1);
}

void SettingsTestBase::TearDown()
{
    SetDebugLogHandle(-1);
    ForgetLoadedSettings();
    CurrentCollection = 0;
    fs::remove_all(root_);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

XStr PathText(const fs::path& path)
{
    return XStr(path.string().c_str(), true);
}

std::u16string Text(const XStr& s)
{
    return std::u16string(s.View());
}

// Low byte first on any host, without a byte order mark: u"A" (0x0041) becomes 41 00.
std::string Utf16Le(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xff));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}
