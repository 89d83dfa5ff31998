#pragma once

// Test support for the file, folder and data-folder tests: a fresh temporary
// tree per test, isolated HOME/XDG_*/TMPDIR variables, small byte helpers and
// a forked child that runs as an unprivileged user.

#include "foundation/core/XStr.h"
#include "tests/support/SafeFork.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace filestest {

inline XStr X(const std::string& utf8)
{
    return XStr(utf8.c_str(), true);
}

inline std::string U8(const XStr& s)
{
    return s.ToUtf8();
}

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in a folder, sorted.
inline std::vector<std::string> ListNames(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The fresh per-test folder tree (see TempFolder.h).
using TempTree = testsupport::TempFolder;

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR into a tree for the
// life of the object and restores them afterwards.
class IsolatedEnvironment {
public:
    explicit IsolatedEnvironment(const TempTree& tree)
    {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        Set("HOME", tree.Folder("home"));
        Set("XDG_DATA_HOME", tree.Path("data"));
        Set("XDG_CONFIG_HOME", tree.Path("config"));
        Set("TMPDIR", tree.Folder("tmp"));
    }
    ~IsolatedEnvironment()
    {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    static void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
    static void Unset(const char* name) { unsetenv(name); }

private:
    static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"};
    std::vector<std::optional<std::string>> saved_;
};

// Runs body in a forked child as an unprivileged user: as root the child
// drops to "nobody" first; any other user runs it as it is. The result is the
// child's exit code (body's return value), or -1 when it did not exit
// normally or could not drop its privileges, or when another thread is alive
// (see SafeFork.h; the test then fails).
inline int RunUnprivileged(const std::function<int()>& body)
{
    pid_t pid = testsupport::ForkWithOneThread("RunUnprivileged");
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (geteuid() == 0) {
            passwd* nobody = getpwnam("nobody");
            uid_t uid = nobody ? nobody->pw_uid : 65534;
            gid_t gid = nobody ? nobody->pw_gid : 65534;
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(120);
        }
        if (geteuid() == 0)
            _exit(121);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace filestest
