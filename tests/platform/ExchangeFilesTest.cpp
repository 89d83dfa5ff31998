/*
 * Checks where the exchange folder is placed and how the files in it are written, replaced, read,
 * emptied and removed. The folder test changes XDG_RUNTIME_DIR for one case at a time and compares
 * the folder chosen with the runtime folder or with a fallback path worked out here. The file
 * tests work in a temporary folder and read results back through plain streams, so that a fault in
 * the writing functions is not hidden by the reading one.
 */
#include "platform/ExchangeFiles.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Sets or clears XDG_RUNTIME_DIR for one scope.
class RuntimeDirScope {
public:
    explicit RuntimeDirScope(const char* value)
    {
        // Copied into a string before the change, because setenv and unsetenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            saved_ = old;
        if (value)
            ::setenv("XDG_RUNTIME_DIR", value, 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~RuntimeDirScope()
    {
        if (saved_)
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

private:
    // Empty when the variable was not set at all, which the destructor restores by unsetting it; a
    // variable set to "" is kept as an empty string instead.
    std::optional<std::string> saved_;
};

// The fallback expected when the runtime folder cannot be used. For user id 1000 it is
// /dev/shm/Tundo-1000; without a /dev/shm folder and with TMPDIR=/var/tmp it is
// /var/tmp/Tundo-tmp-1000. An unset or relative TMPDIR counts as /tmp.
fs::path MemoryFolder()
{
    struct stat st {};
    const std::string uid = std::to_string(::geteuid());
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode))
        return "/dev/shm/Tundo-" + uid;
    const char* temp = std::getenv("TMPDIR");
    return fs::path(temp && temp[0] == '/' ? temp : "/tmp") / ("Tundo-tmp-" + uid);
}

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using ExchangeFolder = testsupport::TempFolderTest;

TEST_F(ExchangeFolder, PrefersThePrivateRuntimeFolder)
{
    const std::string runtime = temp.Folder("run", 0700);
    const std::string planted = temp.Folder("planted", 0700);
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        fs::path expected;
    };
    temp.Folder("linked", 0700);
    // The link leads to a folder with mode 0700, so permissions give no ground for refusal and
    // only the link itself can cause the fallback.
    fs::create_symlink(planted, temp.Path("linked/Tundo"));
    const Case cases[] = {
        {"XDG_RUNTIME_DIR set", runtime, fs::path(runtime) / "Tundo"},
        {"XDG_RUNTIME_DIR unset", std::nullopt, MemoryFolder()},
        {"relative XDG_RUNTIME_DIR", std::string("relative"), MemoryFolder()},
        {"a symbolic link in the way", temp.Path("linked"), MemoryFolder()},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so the variable is restored before the next case sets
        // its own value.
        RuntimeDirScope scope(c.runtime ? c.runtime->c_str() : nullptr);
        fs::path folder;

        const bool ok = platform::OpenExchangeFolder(folder);

        ASSERT_TRUE(ok);
        EXPECT_EQ(c.expected, folder);
        struct stat st {};
        // lstat reports a link as a link, where stat would describe the folder behind it and let
        // it pass.
        ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 07777);
    }
}

using ExchangeFiles = testsupport::TempFolderTest;

TEST_F(ExchangeFiles, WriteReplaceReadAndEmpty)
{
    const std::string path = temp.Path("file");
    std::string read;

    ASSERT_TRUE(platform::WriteFileNoFollow(path, "first, longer", 13));
    // Shorter than the first text on purpose: without truncation the 7 bytes after the sixth would
    // remain and the file would read "second longer".
    ASSERT_TRUE(platform::WriteFileNoFollow(path, "second", 6));
    EXPECT_EQ("second", Slurp(path));
    ASSERT_TRUE(platform::ReplaceFileNoFollow(path, "third", 5));
    EXPECT_EQ("third", Slurp(path));
    EXPECT_FALSE(fs::exists(path + ".new"));
    // The limit is inclusive: 5 bytes fit a limit of 5, while a limit of 4 fails with EFBIG below.
    ASSERT_TRUE(platform::ReadFileNoFollow(path, read, 5));
    EXPECT_EQ("third", read);
    errno = 0;
    EXPECT_FALSE(platform::ReadFileNoFollow(path, read, 4));
    EXPECT_EQ(EFBIG, errno);
    ASSERT_TRUE(platform::EmptyFileNoFollow(path));
    EXPECT_EQ(0u, fs::file_size(path));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // Looked at after a write, a replacement and an emptying, so none of them may leave wider
    // permissions behind.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(platform::RemoveFileNoFollow(path));
    EXPECT_TRUE(platform::RemoveFileNoFollow(path)) << "a missing file counts as removed";
    errno = 0;
    EXPECT_FALSE(platform::ReadFileNoFollow(path, read, 100));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(ExchangeFiles, ReadsLargeAndEmptyFilesWhole)
{
    const std::string path = temp.Path("file");
    std::string large(300000, '\0');
    // Neighbouring bytes differ, starting 0, 247, 238, so a block that is lost, repeated or
    // shifted shows in the comparison. The data also holds zero bytes, which must not end it
    // early.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7919) >> 5);
    // Filled beforehand to show that a read replaces the string and does not append to it.
    std::string read = "left from before";

    ASSERT_TRUE(platform::ReplaceFileNoFollow(path, large.data(), large.size()));
    ASSERT_TRUE(platform::ReadFileNoFollow(path, read, large.size()));
    // Compared outside EXPECT_EQ so that a failure prints two sizes and not 300000 bytes.
    EXPECT_TRUE(read == large) << "read " << read.size() << " bytes of " << large.size();
    ASSERT_TRUE(platform::EmptyFileNoFollow(path));
    ASSERT_TRUE(platform::ReadFileNoFollow(path, read, 100));
    EXPECT_EQ("", read);
}

TEST_F(ExchangeFiles, NeverFollowALinkInTheLastComponent)
{
    const std::string target = temp.Path("target");
    std::ofstream(target) << "kept";
    const std::string link = temp.Path("link");
    fs::create_symlink(target, link);
    std::string read;

    EXPECT_FALSE(platform::WriteFileNoFollow(link, "x", 1));
    EXPECT_FALSE(platform::EmptyFileNoFollow(link));
    EXPECT_FALSE(platform::ReadFileNoFollow(link, read, 100));

    // The unchanged text shows that neither the write nor the emptying reached the target before
    // failing.
    EXPECT_EQ("kept", Slurp(target));
}

TEST_F(ExchangeFiles, OpensOnlyRegularFilesForReadingAndNeverBlocks)
{
    const std::string file = temp.Path("song.flac");
    std::ofstream(file) << "audio";
    fs::create_symlink(file, temp.Path("link.flac"));
    ASSERT_EQ(0, ::mkfifo(temp.Path("pipe.flac").c_str(), 0600));
    temp.Folder("folder.flac");
    struct Case {
        const char* name;
        bool ok;
        int err;
    };
    const Case cases[] = {
        {"song.flac", true, 0},
        {"link.flac", true, 0}, // a link to a file reads as that file
        {"pipe.flac", false, EINVAL},
        {"folder.flac", false, EINVAL},
        {"missing.flac", false, ENOENT},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::UniqueFd fd;
        errno = 0;

        // A FIFO without a writer would block a plain open for ever.
        const bool ok = platform::OpenRegularFileForReading(temp.Path(c.name), fd);

        EXPECT_EQ(c.ok, ok);
        EXPECT_EQ(c.ok, fd.IsValid());
        // errno is compared only after a failure, since a successful call need not leave it at 0.
        if (!c.ok) {
            EXPECT_EQ(c.err, errno);
        }
    }
}

} // namespace
