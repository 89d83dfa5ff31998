// The defined audio types file: written with the built-in rows when missing
// or empty, read in groups of three lines in any encoding the text reader
// knows, the first row of an extension winning.

#include "server/library/DefinedAudioTypes.h"

#include "LibraryTestSupport.h"
#include "server/library/clsDBInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Building a clsDBInterface loads the table, so a test that needs its own content writes File()
// first. Rows flattens each row to one string, which lets a whole table be compared, order
// included, with one EXPECT_EQ.
class DefinedAudioTypesFile : public LibraryTest {
protected:
    std::filesystem::path File() const { return Instance() / "TundoUPnPDefinedAudioTypesv5.txt"; }

    // "extension | protocolInfo | MIME type" of every row the object read.
    static std::vector<std::string> Rows(const clsDBInterface& db)
    {
        std::vector<std::string> rows;
        for (const auto& row : db.DefinedAudioTypes.Rows)
            rows.push_back(row->Extension.ToUtf8() + " | " + row->ProtocolInfo.ToUtf8() + " | " +
                           row->MimeType.ToUtf8());
        return rows;
    }
};

// The built-in rows as the file must hold them, written out here in full.
const std::vector<std::string>& BuiltInRows()
{
    const std::string flags = "DLNA.ORG_FLAGS=03700000000000000000000000000000";
    // Built on the first call and kept, so the returned reference stays valid. The order is part
    // of the expectation: tables are compared row by row, and one test takes the .flac row by its
    // index.
    static const std::vector<std::string> rows = {
        ".mp3 | http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/mpeg",
        ".mp2 | http-get:*:audio/mpeg:DLNA.ORG_PN=MP2;DLNA.ORG_OP=01 | audio/mpeg",
        ".wma | http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags +
            " | audio/x-ms-wma",
        ".m4a | http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/mp4",
        ".mp4 | http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/mp4",
        ".flac | http-get:*:audio/x-flac:DLNA.ORG_PN=FLAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/x-flac",
        ".aif | http-get:*:audio/x-aiff:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/aif",
        ".aiff | http-get:*:audio/x-aiff:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/aif",
        ".ogg | http-get:*:audio/x-ogg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/x-ogg",
        ".wav | http-get:*:audio/wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/wav",
        ".ape | http-get:*:audio/x-ape:DLNA.ORG_OP=01 | audio/x-ape",
        ".wv | http-get:*:audio/x-wavpack:DLNA.ORG_OP=01 | audio/x-wavpack",
        ".mpc | http-get:*:audio/x-musepack:DLNA.ORG_OP=01 | audio/x-musepack",
        ".l16 | http-get:*:audio/L16:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" + flags + " | audio/L16",
        ".l24 | http-get:*:audio/L24:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" + flags + " | audio/L24",
        ".lpcm | http-get:*:audio/lpcm:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" + flags + " | audio/lpcm",
        ".dsf | http-get:*:audio/dsd:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/dsd",
        ".dff | http-get:*:audio/dsd:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/dsd",
        ".wavdop | http-get:*:audio/wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags + " | audio/wav",
    };
    return rows;
}

// The rows as file lines: three per row.
std::u16string AsLines(const std::vector<std::string>& rows, const std::u16string& end)
{
    std::u16string text;
    for (const std::string& row : rows) {
        size_t from = 0;
        for (int part = 0; part < 3; ++part) {
            // Finds the end of the current part. The third part has no separator after it, so bar
            // is npos and substr runs to the end of the row. A row therefore needs exactly two
            // separators.
            const size_t bar = row.find(" | ", from);
            text += Text(XStr(row.substr(from, bar - from).c_str(), true)) + end;
            // Steps over the three characters of the separator. After the last part it stays at
            // npos, which is not used again because the inner loop ends there.
            from = bar == std::string::npos ? bar : bar + 3;
        }
    }
    return text;
}

TEST_F(DefinedAudioTypesFile, AMissingFileIsWrittenWithTheBuiltInRows)
{
    clsDBInterface db;

    EXPECT_EQ(BuiltInRows(), Rows(db));
    const std::string bytes = ReadBytes(File());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2)) << "UTF-16LE with its byte-order mark";
    EXPECT_EQ("\xFF\xFE" + Utf16Le(AsLines(BuiltInRows(), u"\r\n")), bytes);
    const std::u16string text = ReadUtf16(File());
    size_t lines = 0;
    // Counts line ends, moving on by 2 each time to pass the CR LF just found.
    for (size_t at = text.find(u"\r\n"); at != std::u16string::npos; at = text.find(u"\r\n", at + 2))
        ++lines;
    // 19 built-in rows of three lines each.
    EXPECT_EQ(57u, lines);
    EXPECT_TRUE(text.ends_with(u"audio/wav\r\n")) << "the last line ends with CR LF too";
}

TEST_F(DefinedAudioTypesFile, TheFileIsReadInGroupsOfThreeLines)
{
    // Index 5 is the .flac row, counted from .mp3 at 0; a change in the order of the built-in rows
    // has to be followed here.
    const std::string flacRow = BuiltInRows()[5];
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> rows;
    };
    // Lines are taken strictly by threes. In the case with the empty second line, lines one to
    // three give no row and lines four to six still form the .wv row. A group cut short by the end
    // of the file gives none either. What brings in the built-in rows is a file of zero bytes: one
    // that holds just the mark has two bytes and leaves the table empty.
    const Case cases[] = {
        {"the first row of an extension stays first",
         "\xFF\xFE" + Utf16Le(u".flac\r\nhttp-get:*:audio/flac:*\r\naudio/flac\r\n" + AsLines(BuiltInRows(), u"\r\n")),
         [] {
             // Both .flac rows stay in the table, the added one ahead of the 19 built-in ones;
             // duplicates are not dropped on loading.
             std::vector<std::string> rows = {".flac | http-get:*:audio/flac:* | audio/flac"};
             rows.insert(rows.end(), BuiltInRows().begin(), BuiltInRows().end());
             return rows;
         }()},
        {"four lines: one row, the fourth line ignored",
         "\xFF\xFE" + Utf16Le(u".ape\r\nhttp-get:*:audio/x-ape:*\r\naudio/x-ape\r\n.wv\r\n"),
         {".ape | http-get:*:audio/x-ape:* | audio/x-ape"}},
        {"an empty second line skips the first group and shifts the next",
         "\xFF\xFE" + Utf16Le(u".ape\r\n\r\naudio/x-ape\r\n.wv\r\nhttp-get:*:audio/x-wavpack:*\r\naudio/x-wavpack\r\n"),
         {".wv | http-get:*:audio/x-wavpack:* | audio/x-wavpack"}},
        {"8-bit text with CR LF reads the same", XStr(AsLines({flacRow}, u"\r\n")).ToUtf8(), {flacRow}},
        {"8-bit text with LF and no last line end", ".ogg\nhttp-get:*:audio/ogg:*\naudio/ogg", {".ogg | http-get:*:audio/ogg:* | audio/ogg"}},
        {"Windows-1252 text", ".caf\r\nhttp-get:*:audio/x-caf:*\r\naudio/x-caf; name=\xE9t\xE9\r\n",
         {".caf | http-get:*:audio/x-caf:* | audio/x-caf; name=\xC3\xA9t\xC3\xA9"}},
        {"lines are taken as they stand", "\xFF\xFE" + Utf16Le(u" .FLAC \r\nhttp-get:*:audio/FLAC:*\r\nAudio/Flac\r\n"),
         {" .FLAC  | http-get:*:audio/FLAC:* | Audio/Flac"}},
        {"a file of the byte-order mark alone is the user's: no rows", "\xFF\xFE", {}},
        {"an empty file gets the built-in rows", "", BuiltInRows()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the object is built, since the constructor does the reading.
        WriteBytes(File(), c.bytes);

        clsDBInterface db;

        EXPECT_EQ(c.rows, Rows(db));
        // The empty file is left out because it is the one that gets written, with the built-in
        // rows.
        if (!c.bytes.empty()) {
            EXPECT_EQ(c.bytes, ReadBytes(File())) << "a file with content is never rewritten";
        }
    }
}

TEST_F(DefinedAudioTypesFile, LoadingAgainKeepsTheTable)
{
    // No file exists yet, so the table is filled with the built-in rows.
    clsDBInterface db;
    WriteBytes(File(), "\xFF\xFE" + Utf16Le(u".ape\r\nhttp-get:*:audio/x-ape:*\r\naudio/x-ape\r\n"));

    // The table already has rows, so the new file content is not taken over; without that rule the
    // table would shrink to the single .ape row.
    db.LoadDefinedAudioTypes();

    EXPECT_EQ(BuiltInRows(), Rows(db));
}

TEST_F(DefinedAudioTypesFile, ExtensionsCompareWithoutAsciiCaseOnly)
{
    struct Case {
        const char16_t* asked;
        const char* found; // the row's extension; "" for none
    };
    // The first and third rows differ in case alone, and their p1 and p3 show which of them a
    // search returned.
    WriteBytes(File(), "\xFF\xFE" + Utf16Le(u".FLAC\r\np1\r\nm1\r\n.w\u00E4v\r\np2\r\nm2\r\n.flac\r\np3\r\nm3\r\n"));
    clsDBInterface db;
    // Just the letters A to Z are folded: .WäV finds .wäv because W matches w, but .WÄV does not,
    // as Ä and ä count as different. The dot belongs to the extension, and .fla is no match for
    // .flac, since the whole text has to agree.
    const Case cases[] = {
        {u".flac", ".FLAC"}, {u".Flac", ".FLAC"}, {u".w\u00E4v", ".w\u00E4v"}, {u".W\u00C4V", ""},
        {u".WäV", ".w\u00E4v"}, {u"flac", ""},    {u".fla", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.asked).ToUtf8());
        const DefinedAudioType* row = db.DefinedAudioTypes.Find(c.asked);
        // The stored spelling tells the rows apart: .flac has to give .FLAC, the first row,
        // although the third is spelled exactly as asked.
        EXPECT_EQ(c.found, row ? row->Extension.ToUtf8() : "");
    }
    // Takes a whole path and compares its end with the extensions, by the same rules: the first
    // fitting row wins, so p1 and not p3.
    EXPECT_EQ("p1", db.DefinedAudioTypes.FindEndOf(u"/music/a b/Song.flac")->ProtocolInfo.ToUtf8());
    // An extension in the middle of the name does not count, and no match gives a null pointer.
    EXPECT_EQ(nullptr, db.DefinedAudioTypes.FindEndOf(u"/music/Song.flac.txt"));
}

} // namespace
