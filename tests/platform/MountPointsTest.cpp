/*
 * Exercises the reading of mountinfo text and the question whether a folder is a mount point. The
 * table-driven tests hand fixed lines to the field parser, the whole-line parser and the path
 * lookup, so what they expect does not depend on the machine's mounts. The last test makes a real
 * bind mount inside a private mount namespace and asks two implementations about the same folders,
 * then asks again outside it to see that the mount did not leak.
 */
#include "platform/MountPoints.h"

#include "tests/support/MountNamespace.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(MountPoints, TheMountPointFieldIsReadWithItsEscapesDecoded)
{
    struct Case {
        const char* name;
        std::string line;
        bool parsed;
        std::string mountPoint;
    };
    // The parser sees a single backslash where these literals have two, and three octal digits
    // after it stand for one byte: \040 is a blank, \011 a tab, \134 a backslash. In "a\b" no
    // octal digits follow, so the text is kept as it is.
    const Case cases[] = {
        {"root", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", true, "/"},
        {"blank and tab escaped", "40 22 0:35 / /media/My\\040Disk\\011x rw - vfat /dev/sdb1 rw", true,
         "/media/My Disk\tx"},
        {"backslash escaped", "41 22 0:36 /sub /mnt/a\\134b rw - tmpfs tmpfs rw", true, "/mnt/a\\b"},
        {"a lone backslash stays", "41 22 0:36 / /mnt/a\\b rw - tmpfs tmpfs rw", true, "/mnt/a\\b"},
        {"mount point last", "1 2 3:4 / /last", true, "/last"},
        {"too few fields", "1 2 3:4 /", false, ""},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string mountPoint = "unchanged";

        const bool parsed = platform::ParseMountInfoMountPoint(c.line, mountPoint);

        EXPECT_EQ(c.parsed, parsed);
        // What a refused line leaves in mountPoint is not tested, so callers should not rely on
        // it.
        if (c.parsed) {
            EXPECT_EQ(c.mountPoint, mountPoint);
        }
    }
}

TEST(MountPoints, AWholeLineGivesTheMountPointTypeAndSource)
{
    struct Case {
        const char* name;
        std::string line;
        bool parsed;
        std::string mountPoint, type, source;
    };
    // The number of optional fields varies, so type and source can only be located from the lone
    // "-". A line without it, or with nothing after it, is refused, while a type without a source
    // still parses and gives an empty source.
    const Case cases[] = {
        {"one optional field", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", true, "/", "ext4", "/dev/sda1"},
        {"no optional field", "40 22 0:35 / /mnt/nas rw - cifs //nas/music rw,vers=3.0", true, "/mnt/nas", "cifs",
         "//nas/music"},
        {"two optional fields", "41 22 0:36 / /mnt/x rw shared:2 master:1 - nfs4 nas:/export rw", true, "/mnt/x", "nfs4",
         "nas:/export"},
        {"escapes", "42 22 0:37 / /media/My\\040Disk rw - fuseblk /dev/sdb\\0401 rw", true, "/media/My Disk", "fuseblk",
         "/dev/sdb 1"},
        {"no source", "43 22 0:38 / /a rw - tmpfs", true, "/a", "tmpfs", ""},
        {"no separator", "44 22 0:39 / /b rw shared:3 ext4 /dev/sdc rw", false, "", "", ""},
        {"no type", "45 22 0:40 / /c rw -", false, "", "", ""},
        {"too few fields", "1 2 3:4 /", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::MountInfoEntry entry;

        const bool parsed = platform::ParseMountInfoLine(c.line, entry);

        EXPECT_EQ(c.parsed, parsed);
        if (c.parsed) {
            EXPECT_EQ(entry.mountPoint, c.mountPoint);
            EXPECT_EQ(entry.fileSystemType, c.type);
            EXPECT_EQ(entry.source, c.source);
        }
    }
    // The program's own table names its root.
    EXPECT_NE(platform::ReadMountTable().find(" / "), std::string::npos);
}

TEST(MountPoints, ThePathsMountIsTheLongestMountPointAboveIt)
{
    const std::string table = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                              "40 22 0:35 / /srv/music rw - cifs //nas/music rw\n"
                              "41 40 0:36 / /srv/music/live rw - nfs4 nas:/live rw\n"
                              "42 22 0:37 / /media/My\\040Disk rw - vfat /dev/sdb1 rw\n"
                              "broken line\n";
    struct Case {
        const char* name;
        std::string path;
        std::string mountPoint;
    };
    // The longest match has to end at a whole path component: "/srv/musical" begins with the
    // letters of "/srv/music" but belongs to "/". The table's broken last line must not disturb
    // any lookup.
    const Case cases[] = {
        {"a file of the share", "/srv/music/a/b.flac", "/srv/music"},
        {"the mount point itself", "/srv/music", "/srv/music"},
        {"a mount inside the share", "/srv/music/live/x.flac", "/srv/music/live"},
        {"a neighbour whose name starts alike", "/srv/musical/x.flac", "/"},
        {"an escaped mount point", "/media/My Disk/x.mp3", "/media/My Disk"},
        {"the root's", "/home/u/Music/x.mp3", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(c.mountPoint, platform::MountPointHoldingPath(table, c.path));
    }
    EXPECT_EQ("/", platform::MountPointHoldingPath("", "/srv/music/x")) << "no table";
}

TEST(MountPoints, ABindMountOfAFolderIsAMountPointItsNeighbourIsNot)
{
    testsupport::TempFolder temp;
    const std::string source = temp.Folder("source");
    const std::string target = temp.Folder("with blank");
    const std::string neighbour = temp.Folder("neighbour");
    std::string why;

    // The kernel's attribute and the mount table give the same answers.
    const auto isMountPoint = [](const std::string& folder) {
        // A disagreement becomes -1, which equals neither 0 nor 1, so each comparison below fails
        // when the two answers differ.
        const bool kernel = platform::IsMountPoint(folder);
        return kernel == platform::IsMountPointInTable(folder) ? int(kernel) : -1;
    };
    const int result = testsupport::RunInPrivateMountNamespace(
        [&] {
            if (isMountPoint(target) != 0)
                return 1;
            if (!testsupport::BindMount(source, target))
                return 2;
            // A trailing slash must not change the answer.
            if (isMountPoint(target) != 1 || isMountPoint(target + "/") != 1)
                return 3;
            // A path that does not exist below the mount point counts as no mount point.
            if (isMountPoint(neighbour) != 0 || isMountPoint(target + "/missing") != 0)
                return 4;
            return 0;
        },
        why);

    // 120 is taken to mean that no namespace could be made, so the callback must keep its own
    // codes clear of it.
    if (result == 120)
        GTEST_SKIP() << "the kernel refuses a private mount namespace: " << why;
    EXPECT_EQ(0, result) << "1 mounted before, 2 bind, 3 not seen, 4 neighbour (or the two answers differ)";
    EXPECT_EQ(0, isMountPoint(target)) << "the mount stayed in its namespace";
    EXPECT_EQ(1, isMountPoint("/"));
}

} // namespace
