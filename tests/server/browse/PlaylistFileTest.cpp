// The playlist reader: M3U and PLS text in every line-end and encoding a
// playlist comes in, entries resolved against the playlist's folder, and the
// files themselves (missing, a folder, longer than the reader takes).

#include "server/browse/PlaylistFile.h"

#include "tests/server/common/SettingsTestSupport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each row as its items "name=value" joined by " | ", in row order.
std::vector<std::string> RowTexts(const PlaylistFile& list)
{
    // The tests compare these strings and not the rows themselves, so a failure prints both sides
    // in readable form. A row without items gives an empty string, which still counts as a row.
    std::vector<std::string> rows;
    for (const auto& row : list.Rows) {
        std::string text;
        for (int64_t i = 0; i < row->GetCount(); ++i) {
            if (i > 0)
                text += " | ";
            // Items are taken in the order they stand in the row, so the expected texts also fix
            // that order: filename, then length, title and artist where present.
            text += row->At(i)->name.ToUtf8() + "=" + row->At(i)->value.ToUtf8();
        }
        rows.push_back(text);
    }
    return rows;
}

// Encodes text as UTF-16 bytes with the byte order mark in front. Code units are copied as they
// come, so a surrogate pair would simply become two units.
std::string Utf16(std::u16string_view text, bool littleEndian)
{
    std::string bytes = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t c : text) {
        // U+00E9 splits into low E9 and high 00, which gives the bytes E9 00 in little endian and
        // 00 E9 in big endian.
        const char low = static_cast<char>(c & 0xFF);
        const char high = static_cast<char>(c >> 8);
        // The braces pick the initializer-list constructor, so both characters are kept even when
        // one is NUL, as the high byte of ASCII text is. A C string would end there.
        bytes += littleEndian ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
}

// The rows of the table name their members, which must follow the order of declaration. The folder
// stands last so that a case can leave it out and get "/lists/".
struct ReaderCase {
    const char* name;
    // A std::string and not a pointer, because the UTF-16 cases and the NUL case hold zero bytes
    // that must reach the parser.
    std::string bytes;
    std::vector<std::string> rows;
    const char* base = "/lists/";
};

// Runs text straight through ParseM3uText without a file. Fields from #EXTINF wait for the line
// directly after it: an entry there takes them, a comment or an empty line there discards them.
TEST(PlaylistFile, M3uLinesBecomeRows)
{
    // Seconds are cut to 32 bits first and multiplied by 1000 in 64 bits afterwards. So
    // 4294967297, which is 2^32 + 1, becomes 1 and then 1000, while 2147483647 becomes
    // 2147483647000 without overflow. A value of -1 is kept as -1 and not multiplied. The NUL case
    // passes its size of 8, since the literal would otherwise end after "a". A \x escape takes in
    // all hex digits that follow, so the character after one must not be such a digit.
    const ReaderCase cases[] = {
        {.name = "without #EXTM3U every line that is no comment is an entry",
         .bytes = "a.mp3\nb.mp3\n",
         .rows = {"filename=/lists/a.mp3", "filename=/lists/b.mp3"}},
        {.name = "#EXTINF gives length, title and artist to the next entry",
         .bytes = "#EXTM3U\n#EXTINF:123,Artist - Title\nsong.mp3\n",
         .rows = {"filename=/lists/song.mp3 | length=123000 | title=Title | artist=Artist"}},
        {.name = "a station: length -1, the name as title, the address unchanged",
         .bytes = "#EXTINF:-1,Radio One\nhttp://radio.example/stream?x=1\n",
         .rows = {"filename=http://radio.example/stream?x=1 | length=-1 | title=Radio One"}},
        {.name = "three parts: the first is the artist, the second the title",
         .bytes = "#EXTINF:5,A - B - C\nx.mp3",
         .rows = {"filename=/lists/x.mp3 | length=5000 | title=B | artist=A"}},
        {.name = "a comment between #EXTINF and the entry drops what it gave",
         .bytes = "#EXTINF:5,A - B\n# a comment\nx.mp3\n",
         .rows = {"filename=/lists/x.mp3"}},
        {.name = "so does an empty line",
         .bytes = "#EXTINF:5,A - B\n\nx.mp3\n",
         .rows = {"filename=/lists/x.mp3"}},
        {.name = "#EXTINF applies to the next entry only",
         .bytes = "#EXTINF:5,T\nx.mp3\ny.mp3\n",
         .rows = {"filename=/lists/x.mp3 | length=5000 | title=T", "filename=/lists/y.mp3"}},
        {.name = "keywords in any case, #EXTINF without a number is length 0",
         .bytes = "#extm3u\n#extinf:,Only Title\nx.mp3\n",
         .rows = {"filename=/lists/x.mp3 | length=0 | title=Only Title"}},
        {.name = "#EXTINF without a comma keeps the title it had",
         .bytes = "#EXTINF:7\nx.mp3\n",
         .rows = {"filename=/lists/x.mp3 | length=7000"}},
        {.name = "blanks around lines are cut",
         .bytes = "   #EXTINF:  9 ,T  \n   x y.mp3   \n",
         .rows = {"filename=/lists/x y.mp3 | length=9000 | title=T"}},
        {.name = "a length that does not fit 32 bits is read as 32-bit seconds",
         .bytes = "#EXTINF:4294967297,T\nx.mp3\n",
         .rows = {"filename=/lists/x.mp3 | length=1000 | title=T"}},
        {.name = "a length that reads as 32-bit -1 is no length",
         .bytes = "#EXTINF:4294967295,T\nx.mp3\n",
         .rows = {"filename=/lists/x.mp3 | length=-1 | title=T"}},
        {.name = "a large length does not wrap around",
         .bytes = "#EXTINF:2147483647,T\nx.mp3\n",
         .rows = {"filename=/lists/x.mp3 | length=2147483647000 | title=T"}},
        {.name = "CR LF ends lines",
         .bytes = "a.mp3\r\nb.mp3\r\n",
         .rows = {"filename=/lists/a.mp3", "filename=/lists/b.mp3"}},
        {.name = "a lone CR ends a line",
         .bytes = "#EXTINF:1,T\ra.mp3\rb.mp3",
         .rows = {"filename=/lists/a.mp3 | length=1000 | title=T", "filename=/lists/b.mp3"}},
        {.name = "a UTF-8 mark before #EXTM3U is skipped",
         .bytes = "\xEF\xBB\xBF#EXTM3U\na.mp3\n",
         .rows = {"filename=/lists/a.mp3"}},
        {.name = "UTF-16LE with its mark",
         .bytes = Utf16(u"#EXTM3U\r\n#EXTINF:3,\u00C9lan - Caf\u00E9\r\nb\u00E9.mp3\r\n", true),
         .rows = {"filename=/lists/b\xC3\xA9.mp3 | length=3000 | title=Caf\xC3\xA9 | artist=\xC3\x89lan"}},
        {.name = "UTF-16BE with its mark",
         .bytes = Utf16(u"x\u00E9.mp3\n", false),
         .rows = {"filename=/lists/x\xC3\xA9.mp3"}},
        {.name = "UTF-8 text and Windows-1252 text, a line at a time",
         .bytes = "caf\xC3\xA9.mp3\ncaf\xE9 \x80.mp3\n",
         .rows = {"filename=/lists/caf\xC3\xA9.mp3", "filename=/lists/caf\xC3\xA9 \xE2\x82\xAC.mp3"}},
        {.name = "NUL bytes are dropped", .bytes = std::string("a\0b.mp3\n", 8), .rows = {"filename=/lists/ab.mp3"}},
        {.name = "an empty file has no entry", .bytes = "", .rows = {}},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new list for each case keeps the rows of one case out of the next.
        PlaylistFile list;

        ParseM3uText(list, c.bytes, XStr(c.base, true));

        EXPECT_EQ(c.rows, RowTexts(list));
    }
}

// Checks the path rules alone, without a playlist around them. The result is text and the paths
// need not exist on the disk.
TEST(PlaylistFile, EntriesResolveAgainstThePlaylistFolder)
{
    struct Case {
        const char* name;
        const char* entry;
        const char* base;
        // True takes ".." parts away together with the folder before them; false leaves them in
        // the joined path, as in "/a/b/../song.mp3".
        bool steps;
        const char* resolved;
    };
    // From "/a/b/c/" the entry "../../song.mp3" drops c and then b, which leaves "/a/song.mp3".
    // Five steps from "/a/b/" use up both folders, and the other three change nothing at the root.
    // A single leading backslash is dropped and the entry stays relative, but two mark a network
    // path, which keeps its backslashes just as drive paths and addresses do.
    const Case cases[] = {
        {"relative", "sub/song.mp3", "/lists/", true, "/lists/sub/song.mp3"},
        {"backslashes separate too", "sub\\dir\\song.mp3", "/lists/", true, "/lists/sub/dir/song.mp3"},
        {"one leading backslash: relative", "\\song.mp3", "/a/b/c/", true, "/a/b/c/song.mp3"},
        {"a leading slash: absolute", "/abs/song.mp3", "/a/b/c/", true, "/abs/song.mp3"},
        {"an absolute path with backslashes", "/abs\\x\\song.mp3", "/a/", true, "/abs/x/song.mp3"},
        {"two ..\\ steps", "..\\..\\song.mp3", "/a/b/c/", true, "/a/song.mp3"},
        {"two ../ steps", "../../song.mp3", "/a/b/c/", true, "/a/song.mp3"},
        {"mixed steps", "../..\\song.mp3", "/a/b/c/", true, "/a/song.mp3"},
        {"never past the root", "../../../../../etc/song.mp3", "/a/b/", true, "/etc/song.mp3"},
        {"no steps for PLS", "..\\song.mp3", "/a/b/", false, "/a/b/../song.mp3"},
        {"a drive path stays", "C:\\x", "/lists/", true, "C:\\x"},
        {"a drive path with a slash stays", "C:/music/x.mp3", "/lists/", true, "C:/music/x.mp3"},
        {"a network path stays", "\\\\server\\share\\x.mp3", "/lists/", true, "\\\\server\\share\\x.mp3"},
        {"an address stays", "https://h.example/a\\b.mp3", "/lists/", true, "https://h.example/a\\b.mp3"},
        {"any scheme stays as written", "file:///x.flac", "/lists/", true, "file:///x.flac"},
        {"a relative playlist folder", "../x.mp3", "lists/", true, "x.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const XStr resolved = ResolvePlaylistEntry(XStr(c.entry, true), XStr(c.base, true), c.steps);

        // One side is a std::string, so the text is compared and not the pointers.
        EXPECT_EQ(c.resolved, resolved.ToUtf8());
    }
}

// Covers the key lookup of ParsePlsText: rows come out by entry number and not by the position of
// the lines, and a number without a usable file is passed over.
TEST(PlaylistFile, PlsKeysBecomeRows)
{
    struct Case {
        const char* name;
        std::string bytes;
        // Tells whether the text counts as a playlist at all. That depends on the [playlist] line;
        // a missing or unreadable NumberOfEntries still gives true, with no rows.
        bool result;
        std::vector<std::string> rows;
    };
    // The huge count fits in 64 bits, but counting up to it would not end in practical time, so
    // the work has to depend on the keys that are there. In the case with two File1 lines the
    // empty first one decides, so entry 1 is skipped although the second names a file. Length3=x
    // gives 0 and Length1=-1 stays -1.
    const Case cases[] = {
        {"one entry with title and length",
         "[playlist]\nFile1=a.mp3\nTitle1=A Song\nLength1=200\nNumberOfEntries=1\nVersion=2\n", true,
         {"filename=/lists/a.mp3 | length=200000 | title=A Song"}},
        {"lengths -1, 200 and x",
         "[playlist]\nNumberOfEntries=3\nFile1=http://s.example/1\nLength1=-1\nFile2=b.mp3\nLength2=200\n"
         "File3=c.mp3\nLength3=x\n",
         true,
         {"filename=http://s.example/1 | length=-1", "filename=/lists/b.mp3 | length=200000",
          "filename=/lists/c.mp3 | length=0"}},
        {"3 entries announced, keys for 1 and 3 only", "[playlist]\nNumberOfEntries=3\nFile1=a.mp3\nFile3=c.mp3\n",
         true, {"filename=/lists/a.mp3", "filename=/lists/c.mp3"}},
        {"keys in any case, found anywhere", "file2=b.mp3\nTITLE2=B\n[PlayList]\nnumberofentries=2\nFILE1=a.mp3\n",
         true, {"filename=/lists/a.mp3", "filename=/lists/b.mp3 | title=B"}},
        {"entries beyond the count are not read", "[playlist]\nNumberOfEntries=1\nFile1=a.mp3\nFile2=b.mp3\n", true,
         {"filename=/lists/a.mp3"}},
        {"the first line of a key wins, an empty one skips the entry",
         "[playlist]\nNumberOfEntries=2\nFile1=\nFile1=a.mp3\nFile2=b.mp3\nFile2=c.mp3\n", true,
         {"filename=/lists/b.mp3"}},
        {"File10 is not File1", "[playlist]\nNumberOfEntries=10\nFile10=j.mp3\nFile01=x.mp3\n", true,
         {"filename=/lists/j.mp3"}},
        {"no [playlist] line", "File1=a.mp3\nNumberOfEntries=1\n", false, {}},
        {"no NumberOfEntries", "[playlist]\nFile1=a.mp3\n", true, {}},
        {"NumberOfEntries not a number", "[playlist]\nNumberOfEntries=x\nFile1=a.mp3\n", true, {}},
        {"a huge count costs nothing", "[playlist]\nNumberOfEntries=9000000000000000000\nFile1=a.mp3\n", true,
         {"filename=/lists/a.mp3"}},
        {"CR-only line ends", "[playlist]\rNumberOfEntries=1\rFile1=a.mp3\rTitle1=A\r", true,
         {"filename=/lists/a.mp3 | title=A"}},
        {"CR LF line ends and blanks", "  [playlist]  \r\n\r\nNumberOfEntries=1\r\n File1=a.mp3 \r\n", true,
         {"filename=/lists/a.mp3"}},
        {"a UTF-8 mark before [playlist]", "\xEF\xBB\xBF[playlist]\nNumberOfEntries=1\nFile1=\xE9.mp3\n", true,
         {"filename=/lists/\xC3\xA9.mp3"}},
        {"UTF-16LE", Utf16(u"[playlist]\r\nNumberOfEntries=1\r\nFile1=\\x\\y.mp3\r\n", true), true,
         {"filename=/lists/x/y.mp3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaylistFile list;
        // This row stands in for an earlier playlist. If the parser left it in place, RowTexts
        // would show an extra empty string, so the cases also prove that old rows go, even when
        // the result is false.
        list.AddRow();

        const bool read = ParsePlsText(list, c.bytes, XStr(u"/lists/"));

        EXPECT_EQ(c.result, read);
        EXPECT_EQ(c.rows, RowTexts(list));
    }
}

// CurrentRow has to follow the list: it points at the row added last, and it must become null once
// the rows are gone, or it would point at a row that no longer exists.
TEST(PlaylistFile, ClearAndAddRowKeepTheCurrentRow)
{
    PlaylistFile list;
    XTagList& first = list.AddRow();
    XTagList& second = list.AddRow();

    EXPECT_NE(&first, &second);
    EXPECT_EQ(&second, list.CurrentRow);
    list.Clear();
    EXPECT_TRUE(list.Rows.empty());
    EXPECT_EQ(nullptr, list.CurrentRow);
}

// Adds real files to the parser tests. They go to the test's own temporary folder, so the expected
// paths are built from dir().
class PlaylistFiles : public testsupport::TempFolderTest {
protected:
    fs::path Write(const std::string& name, const std::string& bytes)
    {
        const fs::path path = dir() / name;
        WriteBytes(path, bytes);
        return path;
    }
};

// The reader takes the base folder from the path of the playlist itself, so "../up.flac" ends in
// the parent of the temporary folder.
TEST_F(PlaylistFiles, FilesAreReadRelativeToTheirFolder)
{
    const fs::path m3u = Write("list.m3u8", "#EXTINF:1,T\nsong.flac\n../up.flac\n");
    const fs::path pls = Write("list.pls", "[playlist]\nNumberOfEntries=1\nFile1=song.flac\n");
    const std::string folder = dir().string();
    PlaylistFile list;

    ASSERT_TRUE(ReadM3uFile(list, XStr(m3u.c_str(), true)));
    EXPECT_EQ((std::vector<std::string>{"filename=" + folder + "/song.flac | length=1000 | title=T",
                                        "filename=" + dir().parent_path().string() + "/up.flac"}),
              RowTexts(list));
    // The same list is used again on purpose: a single expected row shows that the second read
    // replaced the two rows of the first.
    ASSERT_TRUE(ReadPlsFile(list, XStr(pls.c_str(), true)));
    EXPECT_EQ((std::vector<std::string>{"filename=" + folder + "/song.flac"}), RowTexts(list));
}

// Failure has to be reported by the return value and must leave the list empty, so that a caller
// can't take old rows for the content of the file.
TEST_F(PlaylistFiles, WhatCannotBeOpenedIsNoPlaylist)
{
    const fs::path noPlaylistLine = Write("plain.pls", "File1=a.mp3\n");
    // On POSIX systems a folder can be opened for reading and fails only when it is read, so a
    // successful open alone does not prove that there is a file.
    fs::create_directory(dir() / "folder.m3u");
    struct Case {
        const char* name;
        fs::path path;
    };
    const Case cases[] = {
        {"missing", dir() / "missing.m3u"},
        {"a folder", dir() / "folder.m3u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaylistFile list;
        // A row from before the call, which the failed read has to remove as well.
        list.AddRow();

        EXPECT_FALSE(ReadM3uFile(list, XStr(c.path.c_str(), true)));
        EXPECT_TRUE(list.Rows.empty());
        EXPECT_FALSE(ReadPlsFile(list, XStr(c.path.c_str(), true)));
        EXPECT_TRUE(list.Rows.empty());
    }
    PlaylistFile list;
    // This file opens and holds an entry, but without a [playlist] line the PLS reader returns
    // false.
    EXPECT_FALSE(ReadPlsFile(list, XStr(noPlaylistLine.c_str(), true)));
}

TEST_F(PlaylistFiles, OnlyTheFirst16MiBAreRead)
{
    std::string bytes = "first.mp3\n";
    // "first.mp3" and its line end take 10 bytes, and the filler brings the text to 4 bytes below
    // the limit. The next line end and "las" fill those 4, so the cut falls before the "t". The
    // filler starts with '#' and is therefore a comment that adds no row.
    bytes.append(kMaxPlaylistBytes - bytes.size() - 4, '#');
    bytes += "\nlast.mp3\n";
    const fs::path path = Write("long.m3u", bytes);
    PlaylistFile list;

    // A file over the limit is still read with success; what lies beyond is left out.
    ASSERT_TRUE(ReadM3uFile(list, XStr(path.c_str(), true)));

    // The line that begins before the limit is cut there ("las").
    EXPECT_EQ((std::vector<std::string>{"filename=" + dir().string() + "/first.mp3",
                                        "filename=" + dir().string() + "/las"}),
              RowTexts(list));
}

} // namespace
