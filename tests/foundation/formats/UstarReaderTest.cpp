// The ustar reader over archives that tar and Python's tarfile write at test
// time, and over damaged copies of them.
#include "foundation/formats/UstarReader.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Holds copies, because the archive may be gone when the checks run: some callers pass ReadAll a
// temporary string that ends with the statement.
struct Seen {
    char type;
    std::string name;
    std::string data;
};

// The visitor returns true throughout, so the walk runs to the end of the archive or to the first
// damage. Entries handed over before the damage are still returned, and result tells how the walk
// ended.
std::vector<Seen> ReadAll(std::string_view archive, UstarReadResult& result)
{
    std::vector<Seen> seen;
    result = ReadUstarArchive(archive, [&](const UstarEntry& entry) {
        seen.push_back({entry.type, entry.name, std::string(entry.data)});
        return true;
    });
    return seen;
}

// A file that cannot be opened gives an empty string. The reader takes that for a complete archive
// without entries, so the helpers below check the exit code of the program that wrote it.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the checksum of the header at offset as tar does: six octal digits,
// a NUL and a blank.
void Reseal(std::string& archive, size_t offset)
{
    // The checksum is taken as if its own eight bytes, 148 to 155, were blanks. The cast keeps
    // bytes from 0x80 up from counting as negative where char is signed.
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(archive[offset + i]);
    char field[9];
    // 512 bytes of 255 add up to 130560, which is 377000 in octal, so six digits are enough for
    // any header.
    std::snprintf(field, sizeof field, "%06o", sum);
    // The explicit lengths keep the NUL in the field. Eight bytes replace eight, so later offsets
    // in the archive stay valid.
    archive.replace(offset + 148, 8, std::string(field, 6) + std::string("\0 ", 2));
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before tar runs. The folder must exist already.
    std::ofstream(path, std::ios::binary) << bytes;
}

class UstarReaderTest : public testsupport::TempFolderTest {
protected:
    // An archive that tar writes of the entries of the source folder.
    std::string Tar(const std::string& format, const std::vector<std::string>& names)
    {
        const std::string archive = temp.Path("made.tar");
        // With -C the names are stored relative to the source folder, as in "a/one.jpg", and not
        // with the path of the temporary folder.
        std::vector<std::string> all = {format, "-cf", archive, "-C", temp.Path("source")};
        all.insert(all.end(), names.begin(), names.end());
        const auto run = testsupport::RunProgram("/usr/bin/tar", all);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return ReadFile(archive);
    }

    // An archive that Python's tarfile writes with the script's body.
    std::string Python(const std::string& body)
    {
        const std::string archive = temp.Path("python.tar");
        // The body is placed between the definition of add and the closing call, so its lines must
        // start without indentation. With -c, the first argument after the script is sys.argv[1],
        // here the archive's path.
        const std::string script = "import io, sys, tarfile\n"
                                   "t = tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT)\n"
                                   "def add(name, data=b'', kind=tarfile.REGTYPE, link=''):\n"
                                   "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data)\n"
                                   "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
                                   + body + "\nt.close()\n";
        const auto run = testsupport::RunProgram("/usr/bin/python3", {"-c", script, archive});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return ReadFile(archive);
    }
};

TEST_F(UstarReaderTest, FilesAndFoldersThatTarWroteAreReadInOrder)
{
    // 90 + 1 + 60 = 151 bytes, more than the 100 that a ustar name field holds. The slash inside
    // lets tar split the path between the prefix field and the name field.
    const std::string long_folder = std::string(90, 'd') + "/" + std::string(60, 'e');
    std::filesystem::create_directories(temp.Path("source/a/" + long_folder));
    WriteFile(temp.Path("source/a/one.jpg"), "first");
    // 1500 bytes take three blocks of 512, the last with 36 bytes of padding; the comparison below
    // shows that the padding is not handed over.
    WriteFile(temp.Path("source/a/" + long_folder + "/two.png"), std::string(1500, 'x'));
    WriteFile(temp.Path("source/empty.gif"), "");

    for (const char* format : {"--format=ustar", "--format=gnu"}) {
        SCOPED_TRACE(format);
        UstarReadResult result;

        const std::vector<Seen> seen = ReadAll(Tar(format, {"a/one.jpg", "a/" + long_folder, "empty.gif"}), result);

        EXPECT_TRUE(result.complete) << result.error;
        std::vector<std::string> names;
        for (const Seen& s : seen) {
            if (s.type != 'L') // GNU tar writes long names in entries of their own
                names.push_back(s.name);
        }
        // At least the two short files, the long folder and the file in it.
        ASSERT_GE(names.size(), 4u);
        EXPECT_EQ(names.front(), "a/one.jpg");
        EXPECT_EQ(seen.front().data, "first");
        EXPECT_EQ(names.back(), "empty.gif");
        bool long_file_seen = false;
        for (const Seen& s : seen) {
            if (s.name == "a/" + long_folder + "/two.png") {
                long_file_seen = true;
                EXPECT_EQ(s.data, std::string(1500, 'x'));
                EXPECT_TRUE(s.type == '0');
            }
            // A folder's name ends in a slash in the archive, and the reader keeps it.
            if (s.name == "a/" + long_folder + "/") {
                EXPECT_EQ(s.type, '5');
            }
        }
        // The full long name can be expected only with ustar, where the header itself holds it in
        // two parts. With GNU tar the test settles for finding the 'L' entry.
        const bool gnu = std::string(format) == "--format=gnu";
        if (gnu) {
            // GNU tar names it in an entry of type 'L' before it, which the
            // reader hands over like any other.
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.type == 'L'; }));
        } else {
            EXPECT_TRUE(long_file_seen) << "a name of more than 100 bytes is the prefix and the name";
        }
    }
}

TEST_F(UstarReaderTest, EveryEntryTypeIsHandedOverWithoutItsBody)
{
    UstarReadResult result;

    const std::vector<Seen> seen = ReadAll(Python("add('f.jpg', b'data')\n"
                                                  "add('ln', kind=tarfile.SYMTYPE, link='/etc')\n"
                                                  "add('hard.jpg', kind=tarfile.LNKTYPE, link='f.jpg')\n"
                                                  "add('fifo', kind=tarfile.FIFOTYPE)\n"
                                                  "add('dir/', kind=tarfile.DIRTYPE)\n"
                                                  "add('after.png', b'last')\n"),
                                           result);

    EXPECT_TRUE(result.complete) << result.error;
    // Needed before the loop and the fixed indexes below.
    ASSERT_EQ(seen.size(), 6u);
    const char types[] = {'0', '2', '1', '6', '5', '0'};
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].type, types[i]) << seen[i].name;
    // The link's target, /etc, is not passed off as its data.
    EXPECT_EQ(seen[1].data, "");
    // Reading the last file correctly shows that the walk kept its place across the entries
    // without a body.
    EXPECT_EQ(seen[5].data, "last");
}

TEST_F(UstarReaderTest, DamageStopsTheWalkWithItsReason)
{
    // The 600 bytes of a.jpg fill two blocks, which puts the next header at 512 + 1024 = 1536. The
    // body of b.jpg follows at 2048, the header of c.jpg at 2560 and its body at 3072. Errors name
    // the offset of the entry's header, even when the body is what is cut short.
    const std::string archive = Python("add('a.jpg', b'a' * 600)\nadd('b.jpg', b'b' * 10)\nadd('c.jpg', b'c')\n");
    // a.jpg: header at 0, body 512 to 1536; b.jpg: header at 1536.
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
        size_t visited;
    };
    std::string badSum = archive;
    // Left without a new checksum on purpose, since the mismatch is what this case tests.
    badSum[1536] = 'X';
    std::string badMagic = archive;
    badMagic.replace(1536 + 257, 5, "xxxxx");
    // Without a matching checksum this header could be refused for its sum, and the case would not
    // reach the check of the magic.
    Reseal(badMagic, 1536);
    std::string badSize = archive;
    badSize.replace(1536 + 124, 11, "0000000001z");
    Reseal(badSize, 1536);
    // Missing zero blocks or padding at the end are not damage, because the last body is still
    // whole: 1536 + 3 * 512 + 1 bytes just cover the single byte of c.jpg.
    const Case cases[] = {
        {"a changed name", badSum, "bad header checksum at byte 1536", 1},
        {"a body cut short", archive.substr(0, 1536 + 512 + 5), "entry body cut short at byte 1536", 1},
        {"a header cut short", archive.substr(0, 1536 + 100), "header cut short at byte 1536", 1},
        {"no closing zero blocks", archive.substr(0, 1536 + 512 + 512 + 512 + 512), "", 3},
        {"the last body's padding missing", archive.substr(0, 1536 + 512 + 512 + 512 + 1), "", 3},
        {"not ustar", badMagic, "not a ustar header at byte 1536", 1},
        {"a size that is no octal number", badSize, "bad entry size at byte 1536", 1},
        {"nothing at all", "", "", 0},
        {"zeros only", std::string(1024, '\0'), "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UstarReadResult result;

        const std::vector<Seen> seen = ReadAll(c.bytes, result);

        // An empty error text in the table stands for a walk that completes.
        EXPECT_EQ(result.complete, *c.error == '\0');
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(seen.size(), c.visited);
    }
}

TEST_F(UstarReaderTest, AVisitorCanStopTheWalk)
{
    const std::string archive = Python("add('a.jpg', b'a')\nadd('b.jpg', b'b')\n");
    int visits = 0;

    // The first visit raises the count to 1, and 1 < 1 is false, so the walk is told to stop at
    // once.
    const UstarReadResult result = ReadUstarArchive(archive, [&](const UstarEntry&) { return ++visits < 1; });

    // Stopping at the visitor's wish counts as complete and not as an error.
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(visits, 1);
}

} // namespace
