#include "platform/FolderTreeWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(FolderTreeWatch, OnlyFileSystemsThatReportChangesAreWatched)
{
    // statfs types (linux/magic.h); network and FUSE file systems never hear
    // of changes made by other machines or by the file system's own process.
    struct Case {
        const char* name;
        int64_t type;
        const char* unwatchable; // its name, or empty
    };
    const Case cases[] = {
        {"ext4", 0xEF53, ""},
        {"tmpfs", 0x01021994, ""},
        {"btrfs", 0x9123683E, ""},
        {"xfs", 0x58465342, ""},
        {"overlayfs", 0x794C7630, ""},
        {"nfs", 0x6969, "nfs"},
        {"smb", 0x517B, "smb"},
        {"cifs", 0xFF534D42, "cifs"},
        {"cifs in a 32-bit word", static_cast<int32_t>(0xFF534D42), "cifs"},
        {"smb2", 0xFE534D42, "smb2"},
        {"fuse", 0x65735546, "fuse"},
        {"9p", 0x01021997, "9p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(std::string(c.unwatchable).empty(), platform::IsWatchableFileSystemType(c.type));
        EXPECT_EQ(std::string(c.unwatchable), platform::UnwatchableFileSystemName(c.type));
    }
}

TEST(FolderTreeWatch, TheUsersInotifyLimitsCanBeRead)
{
    EXPECT_GT(platform::InotifyWatchLimit(), 0);
    EXPECT_GT(platform::InotifyInstanceLimit(), 0);
}

} // namespace
