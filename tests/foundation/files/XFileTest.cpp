/*
 * These tests drive XFile, XFileRewrite and the whole-file helpers against real files in a
 * temporary tree, then check the bytes, modes and folder listings left on disk. Many are table
 * tests: a loop sets up a file per row, runs one call and compares the outcome with that row. The
 * rewrite tests follow content from a temporary file beside the target to its commit, discard or
 * failure. Where another process matters, they start the helper program and wait for its "ready"
 * or "done" line before relying on its state. The last test repeats file operations without
 * privileges and reports the result as an exit code.
 */
#include "foundation/core/XBuffer.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "tests/support/ClassTest.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/HelperProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace filestest;

namespace {

// Builds the string from dataLength instead of stopping at a NUL, so zero bytes and missing
// terminators do not distort a comparison.
std::string BufferText(const XBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.dataLength);
}

class FileFixture : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture object for each test, so short names such as "f" or
    // "target" can recur between tests without meeting.
    TempTree tree;
};

TUNDO_TEST_F(XFile, FileFixture, EmptyPathOpensNothing)
{
    XFile file(XStr(), XFile::kRead, XFileDisposition::OpenExisting);

    EXPECT_FALSE(file.IsOpen());
}

TUNDO_TEST_F(XFile, FileFixture, AFolderNeverOpensAsAFile)
{
    XFile file(X(tree.Root()), XFile::kRead, XFileDisposition::OpenExisting);

    EXPECT_FALSE(file.IsOpen());
}

// A plain blocking open of a FIFO for reading waits until a writer appears. No writer exists here,
// so an implementation that opened it that way would hang the test instead of failing an
// expectation.
TUNDO_TEST_F(XFile, FileFixture, AFifoNeverOpensAndNeverBlocks)
{
    std::string fifo = tree.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    XFile reader(X(fifo), XFile::kRead, XFileDisposition::OpenExisting);
    XBuffer buffer;

    EXPECT_FALSE(reader.IsOpen());
    EXPECT_FALSE(ReadFileToBuffer(X(fifo), buffer));
}

TUNDO_TEST_F(XFile, FileFixture, OpenForReadingNoFollowRefusesALinkAndSaysWhy)
{
    WriteBytes(tree.Path("real.txt"), "abc");
    ASSERT_EQ(symlink(tree.Path("real.txt").c_str(), tree.Path("link.txt").c_str()), 0);
    ASSERT_EQ(symlink(tree.Root().c_str(), tree.Path("folder-link").c_str()), 0);
    struct Case {
        const char* name;
        int error; // 0: opens
    };
    // The two link rows mark the boundary of the rule: a link in a parent folder is followed,
    // while a link as the final component gives ELOOP even though its target is a readable regular
    // file.
    const Case cases[] = {
        {"real.txt", 0},
        {"folder-link/real.txt", 0}, // only the last component must not be a link
        {"link.txt", ELOOP},
        {"missing.txt", ENOENT},
        {"real.txt/below", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XFile file;
        // Clears what the previous row left behind, so an expected error has to come from this
        // call.
        errno = 0;
        EXPECT_EQ(file.OpenForReadingNoFollow(X(tree.Path(c.name))), c.error == 0);
        EXPECT_EQ(file.IsOpen(), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
            continue;
        }
        // One byte more than is read, and zeroed, so the three bytes end in a NUL for the string
        // comparison.
        char bytes[4] = {};
        EXPECT_EQ(file.Read(bytes, 3), 3u);
        EXPECT_STREQ(bytes, "abc");
    }
}

TUNDO_TEST_F(XFile, FileFixture, OpenPathSaysWhyItFailed)
{
    WriteBytes(tree.Path("real.txt"), "abc");
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int error; // 0: opens
    };
    // The last two rows pin errors that a bare POSIX open for reading would not supply: it can
    // open a folder, and a FIFO gives ENXIO for non-blocking writing, not for reading. Callers can
    // therefore tell a folder from another unsuitable kind of file.
    const Case cases[] = {
        {"real.txt", 0},
        {"missing.txt", ENOENT},
        {"real.txt/below", ENOTDIR},
        {".", EISDIR},
        {"fifo", ENXIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XFile file;
        // No expected error equals -1, so a failure that forgets to set errno cannot pass on a
        // leftover value.
        errno = -1;

        const bool opened = file.OpenPath(X(tree.Path(c.name)), XFile::kRead, XFileDisposition::OpenExisting);

        EXPECT_EQ(opened, c.error == 0);
        EXPECT_EQ(file.IsOpen(), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
}

TUNDO_TEST_F(XFile, FileFixture, DispositionsTable)
{
    struct Case {
        const char* name;
        bool existsBefore;
        XFileDisposition disposition;
        bool opens;
        std::string contentAfter; // when it opens
    };
    const Case cases[] = {
        {"create-new on a missing file", false, XFileDisposition::CreateNew, true, ""},
        {"create-new on an existing file", true, XFileDisposition::CreateNew, false, "old"},
        {"create-always empties", true, XFileDisposition::CreateAlways, true, ""},
        {"open-existing on a missing file", false, XFileDisposition::OpenExisting, false, ""},
        {"open-existing keeps", true, XFileDisposition::OpenExisting, true, "old"},
        {"open-always creates", false, XFileDisposition::OpenAlways, true, ""},
        {"truncate-existing empties", true, XFileDisposition::TruncateExisting, true, ""},
        {"truncate-existing on a missing file", false, XFileDisposition::TruncateExisting, false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name per row (d0, d1, ...) keeps a file created by one disposition from changing
        // the starting state of the next.
        std::string path = tree.Path("d" + std::to_string(n++));
        if (c.existsBefore)
            WriteBytes(path, "old");

        XFile file(X(path), XFile::kRead | XFile::kWrite, c.disposition);

        EXPECT_EQ(file.IsOpen(), c.opens);
        // Content is also compared when the open fails on an existing file: create-new must leave
        // "old" untouched. Rows where a missing file stays missing are skipped, as there is
        // nothing to read.
        if (c.opens || c.existsBefore) {
            EXPECT_EQ(ReadBytes(path), c.contentAfter);
        }
        // Limited to files that XFile itself created; for the others the mode was settled by
        // WriteBytes before the open.
        if (c.opens && !c.existsBefore) {
            EXPECT_EQ(ModeOf(path), 0600u);
        }
    }
}

TUNDO_TEST_F(XFile, FileFixture, ReadAtTheEndIsNoError)
{
    WriteBytes(tree.Path("f"), "abc");
    XFile file(X(tree.Path("f")), XFile::kRead, XFileDisposition::OpenExisting);
    char buffer[8] = {};
    // Starts as true so that the first check proves Read clears the flag on success. A count of 0
    // with the flag false is how the end of the file differs from a failed read.
    bool error = true;

    EXPECT_EQ(file.Read(buffer, 8, &error), 3u);
    EXPECT_FALSE(error);
    EXPECT_EQ(file.Read(buffer, 8, &error), 0u);
    EXPECT_FALSE(error);
}

TUNDO_TEST_F(XFile, FileFixture, ReadAtReadsAtAnOffsetAndLeavesThePosition)
{
    WriteBytes(tree.Path("f"), "0123456789");
    XFile file(X(tree.Path("f")), XFile::kRead, XFileDisposition::OpenExisting);
    // Position 2 differs from both the start and the end, so a ReadAt that moved the position and
    // reset it to a fixed place would still be caught after the loop.
    ASSERT_TRUE(file.Seek(2, XFile::kStart));
    struct Case {
        const char* name;
        int64_t offset;
        uint32_t count;
        std::string read;
        bool error;
    };
    const Case cases[] = {
        {"the start", 0, 3, "012", false},         {"the middle", 4, 4, "4567", false},
        {"cut short at the end", 8, 8, "89", false}, {"at the end", 10, 4, "", false},
        {"past the end", 50, 4, "", false},       {"a negative offset", -1, 4, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16] = {};
        // Starts as the opposite of the expected value, so ReadAt must write the flag in both
        // outcomes.
        bool error = !c.error;

        const uint32_t read = file.ReadAt(c.offset, buffer, c.count, &error);

        EXPECT_EQ(c.read, std::string(buffer, read));
        EXPECT_EQ(c.error, error);
    }
    EXPECT_EQ(2, file.GetPosition()) << "reads at an offset leave the position";
    XFile closed;
    char buffer[4] = {};
    bool error = false;
    EXPECT_EQ(0u, closed.ReadAt(0, buffer, 4, &error));
    EXPECT_TRUE(error);
}

TUNDO_TEST_F(XFile, FileFixture, OperationsOnAClosedFileFail)
{
    XFile file;
    char buffer[4] = {};
    bool error = false;

    EXPECT_EQ(file.Read(buffer, 4, &error), 0u);
    EXPECT_TRUE(error);
    EXPECT_FALSE(file.Write("x", 1, XFile::kCurrent));
    EXPECT_FALSE(file.Seek(0, XFile::kStart));
    EXPECT_EQ(file.GetPosition(), -1);
    EXPECT_FALSE(file.SetLength(0));
}

TUNDO_TEST_F(XFile, FileFixture, WriteWhereAndNullBuffers)
{
    std::string path = tree.Path("w");
    XFile file(X(path), XFile::kRead | XFile::kWrite, XFileDisposition::CreateAlways);
    // The file goes from "middle" to "[iddle", then "[iddle]", and the X at offset 3 replaces the
    // second d to give "[idXle]". Writes at the start and in the middle overwrite; they do not
    // insert.
    ASSERT_TRUE(file.Write("middle", 6, XFile::kCurrent));
    ASSERT_TRUE(file.Write("[", 1, XFile::kStart));
    ASSERT_TRUE(file.Write("]", 1, XFile::kEnd));
    ASSERT_TRUE(file.Seek(3, XFile::kStart));
    ASSERT_TRUE(file.Write("X", 1, XFile::kCurrent));

    // A null buffer is accepted for zero bytes and refused for one, and the content check below
    // shows that neither call alters the file.
    EXPECT_TRUE(file.Write(nullptr, 0, XFile::kCurrent));
    EXPECT_FALSE(file.Write(nullptr, 1, XFile::kCurrent));
    EXPECT_EQ(ReadBytes(path), "[idXle]");
}

TUNDO_TEST_F(XFile, FileFixture, SeekOrigins)
{
    WriteBytes(tree.Path("s"), "0123456789");
    XFile file(X(tree.Path("s")), XFile::kRead, XFileDisposition::OpenExisting);
    struct Case {
        const char* name;
        int64_t start;
        int64_t offset;
        int origin;
        bool ok;
        int64_t position;
    };
    // The origin numbers are 0 for the start, 1 for the end and 2 for the current position. The
    // last two are swapped compared with the usual SEEK_CUR and SEEK_END values, so the number
    // cannot be handed straight to lseek. With 10 bytes, offset -3 from the end lands on 7. A
    // refused seek leaves the position at 5.
    const Case cases[] = {
        {"from the start", 5, 2, 0, true, 2},
        {"from the end", 0, -3, 1, true, 7},
        {"from the current position", 4, 3, 2, true, 7},
        {"backwards from the current position", 4, -4, 2, true, 0},
        {"another origin counts as the start", 6, 1, 9, true, 1},
        {"before the start fails", 5, -1, 0, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(file.Seek(c.start, XFile::kStart));

        EXPECT_EQ(file.Seek(c.offset, c.origin), c.ok);
        EXPECT_EQ(file.GetPosition(), c.position);
    }
}

TUNDO_TEST_F(XFile, FileFixture, SetLengthGrowsWithZerosAndCuts)
{
    std::string path = tree.Path("len");
    WriteBytes(path, "abc");
    XFile file(X(path), XFile::kRead | XFile::kWrite, XFileDisposition::OpenExisting);

    // Growing from 3 to 70000 bytes adds 69997 zeros. SetLength also leaves the position at the
    // new end, both when growing and when cutting, so a following write at the current position
    // appends.
    ASSERT_TRUE(file.SetLength(70000));
    EXPECT_EQ(file.GetPosition(), 70000);
    EXPECT_EQ(ReadBytes(path), "abc" + std::string(69997, '\0'));
    ASSERT_TRUE(file.SetLength(2));
    EXPECT_EQ(file.GetPosition(), 2);
    EXPECT_EQ(ReadBytes(path), "ab");
    EXPECT_FALSE(file.SetLength(-1));
}

TUNDO_TEST_F(XFile, FileFixture, HasUnicodeBomKeepsOrAdvancesThePosition)
{
    WriteBytes(tree.Path("marked"), "\xFF\xFE" "a\0b\0c\0d\0e\0f\0");
    WriteBytes(tree.Path("plain"), "abcdefghijkl");
    struct Case {
        const char* name;
        const char* file;
        int64_t position;
        bool mark;
        int64_t positionAfter;
    };
    // The mark is looked for at the start of the file wherever the position is. The position moves
    // past its two bytes only if it was 0, so a caller in the middle of a file does not lose its
    // place.
    const Case cases[] = {
        {"mark at position 0 moves behind it", "marked", 0, true, 2},
        {"mark at position 10 stays", "marked", 10, true, 10},
        {"no mark at position 0 stays", "plain", 0, false, 0},
        {"no mark at position 5 stays", "plain", 5, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XFile file(X(tree.Path(c.file)), XFile::kRead, XFileDisposition::OpenExisting);
        ASSERT_TRUE(file.Seek(c.position, XFile::kStart));

        EXPECT_EQ(file.HasUnicodeBom(), c.mark);
        EXPECT_EQ(file.GetPosition(), c.positionAfter);
    }
}

// Writes the low byte of each unit first, so U+FEFF becomes the bytes FF FE and 'a' becomes 61 00,
// the order the wide rows expect ReadLine to decode.
std::string Utf16(std::u16string_view text)
{
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

TUNDO_TEST_F(XFile, FileFixture, ReadLineByteTable)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool wide;
        bool utf8;
        std::vector<std::u16string> lines;
    };
    // A line break ends a line but does not start another one, so "a\r" gives one line and an
    // empty file none. Text that is not valid UTF-8 is read as Windows-1252: E9 followed by CR is
    // no UTF-8 sequence and becomes U+00E9, and 80 becomes U+20AC. Explicit lengths on the NUL
    // rows keep the literals from being cut at the zero.
    const Case cases[] = {
        {"CR LF", std::string("a\r\nb"), false, false, {u"a", u"b"}},
        {"lone CR", std::string("a\rb"), false, false, {u"a", u"b"}},
        {"lone LF gives one empty line", std::string("\n"), false, false, {u""}},
        {"empty lines between", std::string("a\n\r\nb\n"), false, false, {u"a", u"", u"b"}},
        {"CR at the end of the file", std::string("a\r"), false, false, {u"a"}},
        {"NUL dropped", std::string("a\0b", 3), false, false, {u"ab"}},
        {"valid UTF-8 as 8-bit text", std::string("caf\xC3\xA9\r\n"), false, false, {u"caf\u00e9"}},
        {"invalid UTF-8 as Windows-1252", std::string("caf\xE9\r\n\x80"), false, false, {u"caf\u00e9", u"\u20ac"}},
        {"UTF-8 mark dropped", std::string("\xEF\xBB\xBF" "a\r\n\xEF\xBB\xBF" "b"), false, true, {u"a", u"b"}},
        {"UTF-8 mark dropped in 8-bit text", std::string("\xEF\xBB\xBF" "a"), false, false, {u"a"}},
        {"EF without the mark stays", std::string("\xEF\x41\x42"), false, false, {u"\u00efAB"}},
        {"EF at the end stays", std::string("\xEF"), false, false, {u"\u00ef"}},
        {"UTF-8 mode decodes", std::string("\xE2\x82\xAC\n"), false, true, {u"\u20ac"}},
        {"wide with mark", Utf16(u"\uFEFFa\r\nb\r\n"), true, false, {u"a", u"b"}},
        {"wide drops NUL and a mark at each line start", Utf16(std::u16string(u"x\0y\n\uFEFFz", 6)), true, false, {u"xy", u"z"}},
        {"wide keeps a mark inside a line", Utf16(u"a\uFEFF" u"b"), true, false, {u"a\uFEFF" u"b"}},
        {"wide lone CR", Utf16(u"a\rb"), true, false, {u"a", u"b"}},
        {"wide odd trailing byte ends the file", Utf16(u"ab") + "c", true, false, {u"ab"}},
        {"the FF FE bytes in 8-bit mode are text", std::string("\xFF\xFE"), false, false, {u"\u00ff\u00fe"}},
        {"empty file", std::string(), false, false, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tree.Path("line" + std::to_string(n++));
        WriteBytes(path, c.bytes);
        XFile file(X(path), XFile::kRead, XFileDisposition::OpenExisting);
        ASSERT_TRUE(file.IsOpen());

        std::vector<std::u16string> lines;
        XStr line;
        while (file.ReadLine(line, c.wide, c.utf8)) {
            lines.emplace_back(line.View());
            // Stops a ReadLine that keeps returning true without advancing from looping forever;
            // no row has more than three lines.
            ASSERT_LT(lines.size(), 100u);
        }

        EXPECT_EQ(lines, c.lines);
        // The call that returns false must also clear the line, so a caller cannot take the
        // previous line for a new one.
        EXPECT_TRUE(line.IsEmpty());
    }
}

// Makes bytes whose place can be recognised. The step of 7 runs through 26 letters before
// repeating, and i / 251 shifts that cycle every 251 bytes: index 251 gives (1757 + 1) % 26 = 16,
// a 'q', where the plain cycle would give 'p'. Blocks copied to the wrong offset therefore show up
// as differences.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

TUNDO_TEST_F(XFile, FileFixture, ShiftDataBothWays)
{
    struct Case {
        const char* name;
        size_t size;
        int64_t position;
        int64_t distance;
    };
    // The 200000-byte rows move tails longer than the distance, so source and destination overlap.
    // A copy in the wrong direction would overwrite bytes that it has yet to read.
    const Case cases[] = {
        {"open a small gap", 10, 4, 3},
        {"close a small gap", 10, 4, -2},
        {"open a gap over several blocks", 200000, 1000, 70000},
        {"close a gap over several blocks", 200000, 90000, -70000},
        {"distance 0 changes nothing", 10, 4, 0},
        {"a position past the end only grows", 10, 20, 5},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tree.Path("shift" + std::to_string(n++));
        std::string before = Pattern(c.size);
        WriteBytes(path, before);
        // Expected: the tail moves by distance, an opened gap keeps the old
        // bytes, and the length changes by distance.
        std::string expected = before;
        size_t newSize = static_cast<size_t>(static_cast<int64_t>(c.size) + c.distance);
        // Uses the larger of both sizes so that the tail fits before any cut. For size 10,
        // position 4 and distance -2, the six tail bytes go to offset 2 and the last two old bytes
        // remain until the final resize to 8.
        expected.resize(std::max(newSize, c.size), '\0');
        // With position 20 in a 10-byte file there is no tail to move, and substr would throw. The
        // expected result is then the old bytes followed by five zeros.
        if (c.position < static_cast<int64_t>(c.size)) {
            std::string tail = before.substr(static_cast<size_t>(c.position));
            expected.replace(static_cast<size_t>(c.position + c.distance), tail.size(), tail);
        }
        expected.resize(newSize, '\0');
        XFile file(X(path), XFile::kRead | XFile::kWrite, XFileDisposition::OpenExisting);

        ASSERT_TRUE(file.ShiftData(c.position, c.distance));

        EXPECT_EQ(ReadBytes(path), expected);
    }
}

// Checks against written-out results, independent of the formula in the table test. Opening a gap
// of 3 at offset 4 leaves the old "456" in the gap before the moved "456789"; closing by 2 drops
// "23". Each inner block closes the file before the path is read and written again.
TUNDO_TEST_F(XFile, FileFixture, ShiftDataSmallCasesByHand)
{
    std::string path = tree.Path("hand");
    WriteBytes(path, "0123456789");
    {
        XFile file(X(path), XFile::kRead | XFile::kWrite, XFileDisposition::OpenExisting);
        ASSERT_TRUE(file.ShiftData(4, 3));
    }
    EXPECT_EQ(ReadBytes(path), "0123456456789");
    WriteBytes(path, "0123456789");
    {
        XFile file(X(path), XFile::kRead | XFile::kWrite, XFileDisposition::OpenExisting);
        ASSERT_TRUE(file.ShiftData(4, -2));
    }
    EXPECT_EQ(ReadBytes(path), "01456789");
}

// Attempt 0 carries no number and later attempts add one after the process id. The id in the name
// is what lets a later rewrite connect a leftover file with its writer.
TUNDO_TEST_F(XFile, FileFixture, RewriteTempNames)
{
    std::string pid = std::to_string(getpid());

    EXPECT_EQ(U8(MakeRewriteTempName(XStr(u"/data/list.txt"), 0)), "/data/list.txt.p" + pid + ".rewrite.tmp");
    EXPECT_EQ(U8(MakeRewriteTempName(XStr(u"/data/list.txt"), 3)), "/data/list.txt.p" + pid + ".3.rewrite.tmp");
}

TUNDO_TEST_F(XFile, FileFixture, WholeFileRoundTripLeavesNoTemporaryFile)
{
    std::string path = tree.Path("whole");
    std::string content = Pattern(100000);

    ASSERT_TRUE(WriteWholeFile(X(path), content.data(), content.size()));
    XBuffer buffer;
    ASSERT_TRUE(ReadWholeFile(X(path), buffer));

    EXPECT_EQ(BufferText(buffer), content);
    EXPECT_EQ(ModeOf(path), 0600u);
    // The listing covers the whole folder, so a temporary file under any name would fail it, not
    // just the expected one.
    EXPECT_EQ(ListNames(tree.Root()), (std::vector<std::string> {"whole"}));
}

TUNDO_TEST_F(XFile, FileFixture, WriteWholeFileWithSizeZeroEmptiesTheTarget)
{
    std::string path = tree.Path("target");
    WriteBytes(path, "old");

    ASSERT_TRUE(WriteWholeFile(X(path), nullptr, 0));

    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ReadBytes(path), "");
}

// A file newly made by a rewrite has mode 0600, so 0644 here shows that the mode is carried over
// from the replaced file.
TUNDO_TEST_F(XFile, FileFixture, RewriteKeepsThePermissionsOfTheFileItReplaces)
{
    std::string path = tree.Path("shared");
    WriteBytes(path, "old");
    chmod(path.c_str(), 0644);

    ASSERT_TRUE(WriteWholeFile(X(path), "new", 3));

    EXPECT_EQ(ModeOf(path), 0644u);
}

// A link planted where the file was is replaced by the new file; the new
// file is as private as any new file, whatever the link points to, and what
// it points to is left as it was.
TUNDO_TEST_F(XFile, FileFixture, RewriteOverAPlantedLinkMakesAPrivateFileAndLeavesTheLinkTarget)
{
    struct Case {
        const char* name;
        mode_t linkTargetMode; // 0: the link points to nothing
    } const cases[] = {
        {.name = "link to a 0644 file", .linkTargetMode = 0644},
        {.name = "link to a 0666 file", .linkTargetMode = 0666},
        {.name = "dangling link", .linkTargetMode = 0},
    };
    std::string elsewhere = tree.Folder("elsewhere");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tree.Path("settings.bin");
        std::string linkTarget = elsewhere + "/victim";
        // Removes what the previous row left. std::remove on a link deletes the link itself, so
        // the target needs its own removal, and the dangling row depends on that target being
        // gone.
        std::remove(path.c_str());
        std::remove(linkTarget.c_str());
        if (c.linkTargetMode != 0) {
            WriteBytes(linkTarget, "victim content");
            ASSERT_EQ(chmod(linkTarget.c_str(), c.linkTargetMode), 0);
        }
        ASSERT_EQ(symlink(linkTarget.c_str(), path.c_str()), 0);

        ASSERT_TRUE(WriteWholeFile(X(path), "new", 3));

        struct stat st {};
        // lstat describes the path itself. stat would follow a surviving link and could report a
        // regular file although nothing had been replaced.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadBytes(path), "new");
        if (c.linkTargetMode != 0) {
            EXPECT_EQ(ReadBytes(linkTarget), "victim content");
            EXPECT_EQ(ModeOf(linkTarget), c.linkTargetMode);
        } else {
            // Writing through the dangling link would have created this file, so its absence shows
            // that the link was not followed.
            EXPECT_FALSE(Exists(linkTarget));
        }
    }
}

TUNDO_TEST_F(XFile, FileFixture, ReadOfAMissingFileIsEmptyContent)
{
    XBuffer buffer;
    // Old bytes in the buffer prove that a missing file empties it. Since the call returns true, a
    // caller cannot tell a missing file from an empty one by the result.
    ASSERT_TRUE(buffer.Assign("stale", 5));

    EXPECT_TRUE(ReadWholeFile(X(tree.Path("missing")), buffer));
    EXPECT_EQ(buffer.dataLength, 0u);
    EXPECT_TRUE(ReadFileToBuffer(X(tree.Path("missing")), buffer));
    EXPECT_EQ(buffer.dataLength, 0u);
    EXPECT_TRUE(ReadWholeFile(XStr(), buffer));
}

TUNDO_TEST_F(XFile, FileFixture, ReadOfAFolderFails)
{
    XBuffer buffer;

    EXPECT_FALSE(ReadFileToBuffer(X(tree.Root()), buffer));
}

// The leftover file carries this process's own id at attempt 0, so Begin finds the name taken and
// moves on to attempt 1. It must neither overwrite nor remove the first file, which could belong
// to another rewrite in the same running process.
TUNDO_TEST_F(XFile, FileFixture, BeginSkipsANameLeftByACrashedWriter)
{
    std::string path = tree.Path("list.txt");
    std::string stale = U8(MakeRewriteTempName(X(path), 0));
    WriteBytes(stale, "left behind");
    XFileRewrite rewrite;

    ASSERT_TRUE(rewrite.Begin(X(path)));

    EXPECT_EQ(U8(rewrite.GetPath()), U8(MakeRewriteTempName(X(path), 1)));
    ASSERT_TRUE(rewrite.Write("new", 3, XFile::kCurrent));
    ASSERT_TRUE(rewrite.Finish());
    EXPECT_EQ(ReadBytes(path), "new");
    EXPECT_EQ(ReadBytes(stale), "left behind");
    EXPECT_TRUE(rewrite.Finish()) << "a second finish finds nothing open";
}

TUNDO_TEST_F(XFile, FileFixture, FinishWithoutCommitDiscardsTheNewContent)
{
    std::string path = tree.Path("kept");
    WriteBytes(path, "old");
    {
        XFileRewrite rewrite;
        ASSERT_TRUE(rewrite.Begin(X(path)));
        ASSERT_TRUE(rewrite.Write("new", 3, XFile::kCurrent));
        // Clearing commit before the object goes out of scope makes its destructor drop the
        // temporary file. Without this line the same sequence replaces the target, as the next
        // test shows.
        rewrite.commit = false;
    }

    EXPECT_EQ(ReadBytes(path), "old");
    EXPECT_EQ(ListNames(tree.Root()), (std::vector<std::string> {"kept"}));
}

TUNDO_TEST_F(XFile, FileFixture, DestroyingAnOpenRewriteCommitsIt)
{
    std::string path = tree.Path("committed");
    {
        XFileRewrite rewrite;
        ASSERT_TRUE(rewrite.Begin(X(path)));
        ASSERT_TRUE(rewrite.Write("new", 3, XFile::kCurrent));
    }

    EXPECT_EQ(ReadBytes(path), "new");
    EXPECT_EQ(ListNames(tree.Root()), (std::vector<std::string> {"committed"}));
}

TUNDO_TEST_F(XFile, FileFixture, ATargetThatCannotBeReplacedFailsAndLeavesNoTemporaryFile)
{
    // A non-empty folder can never be replaced by a file.
    std::string target = tree.Folder("busy");
    WriteBytes(target + "/inside", "x");

    EXPECT_FALSE(WriteWholeFile(X(target), "new", 3));

    EXPECT_EQ(ListNames(tree.Root()), (std::vector<std::string> {"busy"}));
    EXPECT_EQ(ListNames(target), (std::vector<std::string> {"inside"}));
}

TUNDO_TEST_F(XFile, FileFixture, BeginFailsInAMissingFolder)
{
    XFileRewrite rewrite;

    EXPECT_FALSE(rewrite.Begin(X(tree.Path("missing/file"))));
    EXPECT_FALSE(WriteWholeFile(X(tree.Path("missing/file")), "x", 1));
    EXPECT_FALSE(Exists(tree.Path("missing")));
}

// The build has to define FILES_HELPER as the path of the helper program.
const std::string kHelper = FILES_HELPER;

TUNDO_TEST_F(XFile, FileFixture, AConcurrentReaderNeverSeesAPartialFile)
{
    std::string path = tree.Path("contended");
    // Both strings must match Content() in FilesHelper.cpp. The different lengths and letters make
    // a cut or mixed read equal to neither. The first content is written before the child starts,
    // because a missing file would read as empty and fail the comparison.
    const std::string first(200000, 'A');
    const std::string second(300000, 'B');
    ASSERT_TRUE(WriteWholeFile(X(path), first.data(), first.size()));
    testsupport::HelperProcess writer(kHelper, {"rewrite-loop", path, "300"});
    ASSERT_TRUE(writer.Started());

    int reads = 0;
    bool done = false;
    // Bounded so that a writer that dies early cannot hang the test.
    while (!done && reads < 20000) {
        XBuffer buffer;
        ASSERT_TRUE(ReadWholeFile(X(path), buffer));
        std::string seen = BufferText(buffer);
        // Compares inside ASSERT_TRUE so that a failure prints the size instead of hundreds of
        // thousands of letters.
        ASSERT_TRUE(seen == first || seen == second) << "read " << seen.size() << " bytes that are neither content";
        ++reads;
        // Looks for "done" after every 20 reads, with a short wait, so that most of the loop
        // overlaps with the child's rewrites.
        if (reads % 20 == 0)
            done = writer.ReadLine(std::chrono::milliseconds(5)) == "done";
    }
    int exitCode = writer.WaitExit(std::chrono::seconds(60));

    EXPECT_EQ(exitCode, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(ListNames(tree.Root()), (std::vector<std::string> {"contended"}));
}

TUNDO_TEST_F(XFile, FileFixture, AWriterKilledMidRewriteLeavesTheTargetIntact)
{
    std::string path = tree.Path("precious");
    ASSERT_TRUE(WriteWholeFile(X(path), "old content", 11));
    testsupport::HelperProcess writer(kHelper, {"rewrite-hang", path});
    ASSERT_TRUE(writer.Started());
    // The helper prints "ready" after writing half its content, so the kill falls between Begin
    // and the commit. Killing it earlier might find no rewrite under way and prove nothing.
    ASSERT_EQ(writer.ReadLine(std::chrono::seconds(30)), "ready");

    writer.Kill();

    EXPECT_EQ(ReadBytes(path), "old content");
    ASSERT_TRUE(WriteWholeFile(X(path), "next writer", 11));
    EXPECT_EQ(ReadBytes(path), "next writer");
}

// Writers killed mid-rewrite leave their temporary files; the next rewrite
// of the same file removes those of writers that no longer run, and only
// those.
TUNDO_TEST_F(XFile, FileFixture, TemporaryFilesOfKilledWritersGoAtTheNextRewrite)
{
    std::string path = tree.Path("list.txt");
    std::string other = tree.Path("other.txt");
    ASSERT_TRUE(WriteWholeFile(X(path), "old", 3));
    // Builds the attempt 0 name for a given process id; MakeRewriteTempName uses the id of the
    // calling process and cannot name a child's file.
    auto tempOf = [](const std::string& target, pid_t pid) {
        return target + ".p" + std::to_string(pid) + ".rewrite.tmp";
    };
    std::vector<std::unique_ptr<testsupport::HelperProcess>> killed;
    for (const std::string& target : {path, path, other}) {
        killed.push_back(std::make_unique<testsupport::HelperProcess>(kHelper, std::vector<std::string> {"rewrite-hang", target}));
        ASSERT_EQ(killed.back()->ReadLine(std::chrono::seconds(30)), "ready");
    }
    // This writer begins before the others are killed. A rewrite of the same path removes files of
    // writers that have ended, so starting it later could clear them before the call under test.
    testsupport::HelperProcess alive(kHelper, {"rewrite-hang", path});
    ASSERT_EQ(alive.ReadLine(std::chrono::seconds(30)), "ready");
    for (auto& writer : killed)
        writer->Kill();
    // Names that only look alike, and one of this process.
    const std::vector<std::string> lookAlikes = {path + ".p12x.rewrite.tmp", path + ".p.rewrite.tmp",
        path + ".p1.2.3.rewrite.tmp", path + ".pid.rewrite.tmp", tempOf(path, getpid())};
    // The first four names do not hold a plain process id with at most one attempt number. The
    // last is a valid name of this running process, so it must stay, and the rewrite below has to
    // use another attempt number.
    for (const std::string& name : lookAlikes)
        WriteBytes(name, "not a dead writer's");
    // Confirms that the files exist first; otherwise their absence after the rewrite would prove
    // nothing.
    ASSERT_TRUE(Exists(tempOf(path, killed[0]->Pid())));
    ASSERT_TRUE(Exists(tempOf(path, killed[1]->Pid())));

    ASSERT_TRUE(WriteWholeFile(X(path), "new", 3));

    EXPECT_EQ(ReadBytes(path), "new");
    EXPECT_FALSE(Exists(tempOf(path, killed[0]->Pid())));
    EXPECT_FALSE(Exists(tempOf(path, killed[1]->Pid())));
    EXPECT_TRUE(Exists(tempOf(other, killed[2]->Pid()))) << "another file's writer";
    EXPECT_TRUE(Exists(tempOf(path, alive.Pid()))) << "a writer that still runs";
    for (const std::string& name : lookAlikes)
        EXPECT_TRUE(Exists(name)) << name;

    // The file kept a moment ago becomes removable once its writer has ended, so the deciding fact
    // is whether the process runs, not the name.
    alive.Kill();
    ASSERT_TRUE(WriteWholeFile(X(path), "newer", 5));

    EXPECT_FALSE(Exists(tempOf(path, alive.Pid())));
}

TUNDO_TEST_F(XFile, FileFixture, PermissionFailuresAsAnUnprivilegedUser)
{
    std::string locked = tree.Folder("locked", 0755);
    // The target is written before the folder loses write permission. Its own mode lets its owner
    // write it, so for a normal user the refused rewrite comes from the folder, where the
    // temporary file would have to be created.
    WriteBytes(locked + "/target", "old");
    chmod((locked + "/target").c_str(), 0644);
    WriteBytes(tree.Path("secret"), "secret");
    chmod(tree.Path("secret").c_str(), 0000);
    if (geteuid() == 0) {
        // Owned by root, so the unprivileged child cannot write in it.
        chmod(locked.c_str(), 0755);
    } else {
        chmod(locked.c_str(), 0555);
    }

    // Each step returns its own code if it unexpectedly succeeds, and the first one ends the run.
    // The two reads of a mode 0000 file show that denied access is reported as a failure and not
    // treated like a missing file. Code 120 is kept apart for a system where privileges cannot be
    // dropped.
    int code = RunUnprivileged([&]() -> int {
        XBuffer buffer;
        if (ReadFileToBuffer(X(tree.Path("secret")), buffer))
            return 10;
        if (ReadWholeFile(X(tree.Path("secret")), buffer))
            return 11;
        if (WriteWholeFile(X(locked + "/target"), "new", 3))
            return 12;
        if (CreateFolderTree(X(locked + "/sub/deeper")))
            return 13;
        if (DeleteFileByPath(X(locked + "/target")))
            return 14;
        if (MoveFileReplacing(X(locked + "/target"), X(locked + "/moved")))
            return 15;
        XFile file(X(locked + "/new"), XFile::kWrite, XFileDisposition::CreateNew);
        if (file.IsOpen())
            return 16;
        return 0;
    });

    if (code == 120)
        GTEST_SKIP() << "cannot drop privileges to nobody here";
    EXPECT_EQ(code, 0) << "10 read, 11 read with retries, 12 rewrite, 13 folder, 14 delete, 15 move, 16 create";
    EXPECT_EQ(ReadBytes(locked + "/target"), "old");
    EXPECT_EQ(ListNames(locked), (std::vector<std::string> {"target"}));
}

} // namespace
