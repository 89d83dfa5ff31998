/*
 * Tests file stamps, the append log and the host name against real files and the kernel's own
 * answer. The fixture gives each file test a temporary folder, and its helpers write and read
 * through standard streams, so the platform code is checked by an independent view of the same
 * bytes. A test first builds its files, then acts on them through the platform calls and compares
 * what is left on disk.
 */
#include "platform/AppendFile.h"
#include "platform/FileStamp.h"
#include "platform/HostName.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class PlatformFilesFixture : public testsupport::TempFolderTest {
protected:
    static void Write(const fs::path& path, const std::string& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Set while the fixture is constructed; the base class is complete by then, so dir() may be
    // called here.
    const fs::path dir_ = dir();
};

class FileStamp : public PlatformFilesFixture {};
class AppendFile : public PlatformFilesFixture {};

} // namespace

TEST_F(FileStamp, StampsTellFileVersionsApart)
{
    const fs::path file = dir_ / "settings.bin";
    Write(file, "one");
    const platform::FileStamp first = platform::GetFileStamp(file.string());

    // A replacement within the same clock tick still has a new inode.
    Write(dir_ / "new.bin", "two");
    // The old file's time has to be read before the rename replaces that file. With both times
    // equal, the stamps can differ only through something other than modifiedNs.
    const auto when = fs::last_write_time(file);
    fs::last_write_time(dir_ / "new.bin", when);
    fs::rename(dir_ / "new.bin", file);
    const platform::FileStamp second = platform::GetFileStamp(file.string());

    EXPECT_FALSE(first.IsZero());
    EXPECT_EQ(first.modifiedNs, second.modifiedNs);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, platform::GetFileStamp(file.string()));
    EXPECT_TRUE(platform::GetFileStamp((dir_ / "missing").string()).IsZero());
    // A folder gives the same zero stamp as a missing file or an empty path.
    EXPECT_TRUE(platform::GetFileStamp(dir_.string()).IsZero());
    EXPECT_TRUE(platform::GetFileStamp("").IsZero());
}

TEST_F(AppendFile, AppendsAndCuts)
{
    const fs::path path = dir_ / "log.txt";
    Write(path, "old ");
    platform::AppendFile log;

    ASSERT_TRUE(log.Open(path.string()));
    ASSERT_TRUE(platform::WriteAll(log.Get(), "new", 3));
    int64_t grown = 0;
    ASSERT_TRUE(log.Size(grown)) << errno;
    ASSERT_TRUE(log.Truncate());
    // Written through the descriptor that was open before the cut. The text has to start at offset
    // 0; a kept write position would leave seven zero bytes in front of it.
    ASSERT_TRUE(platform::WriteAll(log.Get(), "fresh", 5));

    // Four bytes of "old " plus three of "new": opening keeps what the file already held.
    EXPECT_EQ(7, grown);
    EXPECT_EQ("fresh", Read(path));
    int64_t size = 0;
    EXPECT_TRUE(log.Size(size));
    EXPECT_EQ(5, size);
    log.Close();
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.Size(size));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(log.Truncate());
    EXPECT_FALSE(platform::WriteAll(-1, "x", 1));
}

TEST_F(AppendFile, NewFilesArePrivate)
{
    platform::AppendFile log;

    ASSERT_TRUE(log.Open((dir_ / "created.txt").string()));

    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(dir_ / "created.txt").permissions());
    // The object still holds created.txt at this point. A failed Open leaves it closed instead of
    // staying on the earlier file.
    EXPECT_FALSE(log.Open((dir_ / "no" / "such" / "folder.txt").string()));
    EXPECT_FALSE(log.IsOpen());
}

TEST(HostName, IsTheSystemsName)
{
    std::ifstream in("/proc/sys/kernel/hostname");
    std::string expected;
    std::getline(in, expected);

    EXPECT_EQ(expected, platform::HostName());
}
