/*
 * Builds what scan tests need and reads back what a scan left. The audio files and pictures depend
 * only on the arguments, so a test can make the same content again. A test makes its files, runs
 * FullScan or QuickScan, which create a context if there is none and scan on the calling thread,
 * and then reads the rows through a connection of its own. DumpLibrary turns a library into text
 * without row ids, so that two libraries can be compared. StartOver drops the context and the
 * connection, NewScanContext the context, and references to them end there.
 */
#include "tests/scanner/ScanTestSupport.h"

#include "foundation/core/MD5.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/image/XImage.h"
#include "scanner/FolderWatcher.h"
#include "scanner/MainLoop.h"
#include "scanner/ScanDriver.h"
#include "server/common/LineListFile.h"
#include "server/common/MediaDatabase.h"

#include <sqlite3.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A text as it may stand in a dump: bytes that are not UTF-8 written "\xNN".
std::string Printable(const unsigned char* text)
{
    if (!text)
        return "NULL";
    std::string out;
    const std::string bytes(reinterpret_cast<const char*>(text));
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
        // is 14, so three. A continuation byte or another misfit gives 0 and is escaped.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
            // Only this one byte is passed over, so the next is judged afresh: the bytes C3 41
            // come out as "\xC3" and then "A".
            ++i;
            continue;
        }
        for (size_t k = 0; k < length; ++k) {
            const char b = bytes[i + k];
            out += b == '\r' ? std::string("\\r") : std::string(1, b);
        }
        i += length;
    }
    return out;
}

// One prepared statement, finalized with the object. If the SQL does not compile, the test fails
// and statement_ stays null, so Next gives false and a loop over the rows ends at once. Bind
// counts from 1, the columns from 0.
class Query {
public:
    Query(sqlite3* db, const std::string& sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    ~Query() { sqlite3_finalize(statement_); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    bool Next() { return statement_ && sqlite3_step(statement_) == SQLITE_ROW; }
    void Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
    int64_t Int(int column) { return sqlite3_column_int64(statement_, column); }
    std::string Text(int column) { return Printable(sqlite3_column_text(statement_, column)); }
    // The bytes as stored.
    std::string RawText(int column)
    {
        const unsigned char* text = sqlite3_column_text(statement_, column);
        return text ? reinterpret_cast<const char*>(text) : "";
    }
    // The value with its storage class: "2001 (integer)", "007 (text)".
    std::string Typed(int column)
    {
        // The storage class is asked for before the text is fetched, because fetching may convert
        // the value and the class is undefined after that.
        switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER:
            return std::to_string(Int(column)) + " (integer)";
        case SQLITE_NULL:
            return "NULL";
        default:
            return Text(column) + " (text)";
        }
    }
    int Columns() { return sqlite3_column_count(statement_); }
    std::string Name(int column) { return sqlite3_column_name(statement_, column); }

private:
    sqlite3_stmt* statement_ = nullptr;
};

std::string Quoted(const XStr& name)
{
    return QuoteSqlIdentifier(name).ToUtf8();
}

// Names a hash by the folder label it is the PathHash of.
class HashNames {
public:
    HashNames(const std::string& root, const std::set<std::string>& labels)
    {
        // Each label is entered twice, as the hash is taken with and without the trailing '/': for
        // root "/m" and label "A", the hash of "/m/A" reads as "A" and that of "/m/A/" as "A/".
        // The names leave out the root, so dumps from different places can agree.
        for (const std::string& label : labels) {
            const std::string path = label.empty() ? root : root + "/" + label;
            const std::string name = label.empty() ? "." : label;
            names_[PathHash(XStr(path.c_str(), true))] = name;
            names_[PathHash(XStr((path + "/").c_str(), true))] = name + "/";
        }
    }
    // The label for the folder's text without its trailing '/' ("." for the
    // root), the label and "/" for the text with it; "0" and "?".
    std::string operator()(int64_t hash) const
    {
        if (hash == 0)
            return "0";
        const auto found = names_.find(hash);
        return found == names_.end() ? "?" : found->second;
    }

private:
    std::map<int64_t, std::string> names_;
};

} // namespace

namespace {

void AppendUInt32LE(std::string& bytes, uint32_t value)
{
    uint8_t b[4];
    WriteUInt32LE(b, value);
    bytes.append(reinterpret_cast<char*>(b), 4);
}

// A 28-bit size in the ID3v2 form: 7 bits per byte, high byte first.
void AppendSyncSafe(std::string& bytes, uint32_t value)
{
    // For 300 the four bytes are 0, 0, 2 and 44, as 2 * 128 + 44 = 300.
    for (int shift = 21; shift >= 0; shift -= 7)
        bytes.push_back(static_cast<char>((value >> shift) & 0x7F));
}

void AppendId3Frame(std::string& tag, const char* id, const std::string& body)
{
    tag += id;
    // ID3v2.4, the version that WriteWavWithPicture puts in the tag header, has frame sizes in the
    // 7-bit form; v2.3 has plain ones. The size leaves out the ten bytes of the frame header.
    AppendSyncSafe(tag, static_cast<uint32_t>(body.size()));
    tag.append(2, '\0');
    tag += body;
}

} // namespace

void WriteWavWithPicture(const fs::path& path, const std::string& picture, const std::string& title)
{
    WriteWav(path);
    std::string frames;
    AppendId3Frame(frames, "TIT2", std::string(1, '\3') + title);
    // The body starts with a zero byte, so its length is given: 1 for the text encoding and 10 for
    // "image/jpeg". Then come the zero that ends the type, picture type 3 (front cover), an empty
    // description and the image.
    AppendId3Frame(frames, "APIC", std::string("\0image/jpeg", 11) + std::string(1, '\0') + "\3" +
                                       std::string(1, '\0') + picture);
    std::string tag = "ID3";
    tag += std::string("\4\0\0", 3);
    AppendSyncSafe(tag, static_cast<uint32_t>(frames.size()));
    tag += frames;
    // RIFF chunks are padded to an even length. The pad byte comes after the ID3 size is fixed, so
    // only the chunk size counts it.
    if (tag.size() % 2)
        tag.push_back('\0');
    std::string bytes = ReadBytes(path);
    bytes += "id3 ";
    AppendUInt32LE(bytes, static_cast<uint32_t>(tag.size()));
    bytes += tag;
    uint8_t riffSize[4];
    // The RIFF size leaves out the first eight bytes of the file. It is set after the chunk is
    // added, or a reader could stop before the tag.
    WriteUInt32LE(riffSize, static_cast<uint32_t>(bytes.size() - 8));
    bytes.replace(4, 4, reinterpret_cast<char*>(riffSize), 4);
    WriteBytes(path, bytes);
}

// The same arguments give the same pixels. Noise takes the top byte of a running generator,
// stepped once per channel, and compresses badly. The other kind is a slope modulo 256: x 10, y 5,
// channel 1 and seed 1 give 20 * 2 + 37 = 77.
std::string MakePicture(uint32_t width, uint32_t height, int32_t type, int seed, PictureKind kind)
{
    XImage image;
    if (!image.Create(width, height, 24)) {
        ADD_FAILURE() << "cannot make a " << width << "x" << height << " picture";
        return {};
    }
    uint32_t noise = 2166136261u ^ static_cast<uint32_t>(seed);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.GetBits(y);
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                noise = noise * 1664525u + 1013904223u;
                row[3 * x + c] = kind == PictureKind::noise
                                     ? static_cast<uint8_t>(noise >> 24)
                                     : static_cast<uint8_t>((x + 2 * y) * (c + 1) + seed * 37);
            }
        }
    }
    image.SetJpegQuality(90.0f);
    std::vector<uint8_t> bytes;
    if (!image.Encode(bytes, type))
        ADD_FAILURE() << "cannot encode a picture as type " << type;
    return std::string(bytes.begin(), bytes.end());
}

ScannerServices TagReaderServices(size_t readers)
{
    ScannerServices services;
    services.tagReaders = readers;
    services.listDecoderExtensions = [](XStrList& extensions) {
        for (const std::u16string& extension : kTestAudioExtensions)
            extensions.Add(extension.c_str());
        extensions.Add(u".wv");
        extensions.Add(u".dsf");
    };
    return services;
}

void WriteWav(const fs::path& path, int frames, int seed)
{
    const uint32_t dataBytes = static_cast<uint32_t>(frames) * 4;
    std::string bytes = "RIFF";
    auto put32 = [&bytes](uint32_t v) {
        uint8_t b[4];
        WriteUInt32LE(b, v);
        bytes.append(reinterpret_cast<char*>(b), 4);
    };
    auto put16 = [&bytes](uint16_t v) {
        uint8_t b[2];
        WriteUInt16LE(b, v);
        bytes.append(reinterpret_cast<char*>(b), 2);
    };
    // 36 is what follows this field before the samples: 4 for "WAVE", 24 for the format chunk and
    // 8 for the data chunk's header. 441 frames of two 16-bit channels make 1764 data bytes and a
    // file of 1808.
    put32(36 + dataBytes);
    bytes += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(2);
    put32(44100);
    put32(44100 * 4);
    put16(4);
    put16(16);
    bytes += "data";
    put32(dataBytes);
    for (int i = 0; i < frames; ++i) {
        // The right channel mirrors the left, and the seed shifts every sample, so files with
        // different seeds differ in content. Values past the 16-bit range wrap.
        put16(static_cast<uint16_t>(i * 64 + seed));
        put16(static_cast<uint16_t>(-(i * 64 + seed)));
    }
    fs::create_directories(path.parent_path());
    WriteBytes(path, bytes);
}

void SetWriteTime(const fs::path& path, int64_t seconds)
{
    const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    // lutimes sets the times of a symbolic link itself, not of the file it points to.
    ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

std::string DumpLibrary(const fs::path& database, const std::string& root, const std::set<std::string>& folderLabels,
                        const std::set<std::string>& leftOut)
{
    TestDatabase db(database);
    const HashNames hashName(root, folderLabels);
    XDbFieldList fields;
    {
        XStrList lines;
        lines.Split(XStr(db.Value("SELECT Columns FROM FdxDBColumns").c_str(), true).GetText(), u";");
        (void)fields.Load(lines, false);
    }
    const auto relative = [&root](const std::string& path) {
        return path.rfind(root + "/", 0) == 0 ? path.substr(root.size() + 1) : path;
    };
    std::ostringstream out;

    // Value rows by table and id: "stored [sort]" and, for albums, their
    // album artist and folder.
    std::map<std::string, std::map<int64_t, std::string>> values;
    std::map<std::string, std::vector<std::string>> valueLines;
    for (int64_t f = 0; f < fields.GetCount(); ++f) {
        const XDbField& field = *fields.At(f);
        const std::string table = field.tableName.ToUtf8();
        // Fields can share a value table. It is read once, or its lines would stand in the dump
        // twice.
        if (!field.browse || values.count(table))
            continue;
        const bool album = EqualsNoCase(field.name.GetText(), u"album");
        auto& names = values[table];
        // Columns are read by position: 0 is the id, 1 the stored value, 2 the sort value, and for
        // albums 3 the album artist, 4 the track count and 5 the folder hash.
        Query rows(db.Get(), "SELECT * FROM " + Quoted(field.tableName));
        while (rows.Next()) {
            std::string text = rows.Text(1) + " [" + rows.Text(2) + "]";
            if (album) {
                // The album artist of an album row is a row of the artist
                // table (0: no album artist).
                std::string artist = "0";
                const XDbField& albumArtist = fields.Find(u"album artist");
                if (rows.Int(3) != 0 && albumArtist.browse) {
                    // Looked up by a query of its own, as the artist table may come later in the
                    // field list and not be in values yet.
                    Query name(db.Get(),
                               "SELECT storedvalue FROM " + Quoted(albumArtist.tableName) + " WHERE iId = ?");
                    name.Bind(1, rows.Int(3));
                    artist = name.Next() ? name.Text(0) : "?";
                }
                text += " by " + artist + " in " + hashName(rows.Int(5)) + ", tracks " + rows.Text(4);
            }
            names[rows.Int(0)] = text;
            valueLines[table].push_back(text);
        }
    }

    std::map<std::string, std::string> tracks; // by relative path
    {
        Query rows(db.Get(), "SELECT * FROM QuarnTable");
        while (rows.Next()) {
            std::ostringstream track;
            const std::string fileName = rows.RawText(6);
            const int64_t rowId = rows.Int(0);
            track << Printable(reinterpret_cast<const unsigned char*>(relative(fileName).c_str())) << "\n";
            track << "  plays " << rows.Int(5) << ", art " << rows.Int(7) << "/" << rows.Int(8) << " \""
                  << rows.Text(9) << "\", folder " << hashName(rows.Int(11)) << ", root "
                  << hashName(rows.Int(2)) << ", id "
                  << (rows.Int(1) == PathHash(XStr(fileName.c_str(), true)) ? "ok" : "WRONG") << "\n";
            // The columns from 12 on are printed with their name and storage class, so a year
            // stored as text in one library and as a number in another shows as a difference.
            for (int c = 12; c < rows.Columns(); ++c) {
                if (!leftOut.count(rows.Name(c)))
                    track << "  " << rows.Name(c) << " = " << rows.Typed(c) << "\n";
            }
            for (int64_t f = 0; f < fields.GetCount(); ++f) {
                const XDbField& field = *fields.At(f);
                if (!field.browse)
                    continue;
                // entryorder gives the order of several values of one field, and rowid settles
                // ties. The value's text is printed in place of its id; "0" is a link to no value
                // and "?" one to an id without a row.
                Query links(db.Get(), "SELECT t_id, entryorder FROM " + Quoted(field.linkTableName) +
                                          " WHERE id = ? ORDER BY entryorder, rowid");
                links.Bind(1, rowId);
                track << "  " << field.name.ToUtf8() << ":";
                while (links.Next()) {
                    const auto& names = values[field.tableName.ToUtf8()];
                    const auto value = names.find(links.Int(0));
                    track << " {" << links.Int(1) << "} "
                          << (links.Int(0) == 0 ? "0" : value == names.end() ? "?" : value->second) << ";";
                }
                track << "\n";
            }
            tracks[Printable(reinterpret_cast<const unsigned char*>(relative(fileName).c_str()))] = track.str();
        }
    }
    out << "# tracks\n";
    for (const auto& [path, text] : tracks)
        out << text;
    out << "# values\n";
    for (auto& [table, lines] : valueLines) {
        // Sorted by text, so that the order in which the values got their ids does not show in the
        // dump.
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines)
            out << table << ": " << line << "\n";
    }
    out << "# art\n";
    {
        // Every image with its key, and whether the store's bytes at its
        // offset are the image its key names.
        const std::string store = ReadBytes(database.parent_path() / "ArtStorev7.bin");
        Query rows(db.Get(), "SELECT SizeCRC, OffsetInArtStore, Path FROM Art ORDER BY SizeCRC");
        while (rows.Next()) {
            const auto key = static_cast<uint64_t>(rows.Int(0));
            const int64_t offset = rows.Int(1);
            // The upper 32 bits of a key are the image's length. The bounds are tested before the
            // checksum, so SizeCRC reads only inside the store.
            const uint64_t length = key >> 32;
            const bool whole = offset >= 0 && static_cast<uint64_t>(offset) + length <= store.size() &&
                               SizeCRC(store.data() + offset, length) == key;
            out << rows.Int(0) << " at " << offset << (whole ? " reads back" : " DOES NOT READ BACK")
                << (rows.Text(2) == "NULL" ? "" : " path " + rows.Text(2)) << "\n";
        }
    }
    out << "# up-stream art\n";
    {
        Query rows(db.Get(), "SELECT Element, SizeCRC, ArtFrom FROM UpStreamArt ORDER BY Element, id");
        while (rows.Next())
            out << rows.Text(0) << " = " << rows.Int(1) << " from " << rows.Int(2) << "\n";
    }
    out << "# config\n";
    out << "CleanFlag " << db.Value("SELECT value FROM FdxConfig WHERE key = 'CleanFlag'") << "\n";
    out << "LibraryUpdateID " << db.Value("SELECT value FROM FdxConfig WHERE key = 'LibraryUpdateID'") << "\n";
    return out.str();
}

void ScanTest::SetUp()
{
    ScannerTest::SetUp();
    UseRoots({MusicRoot()});
}

void ScanTest::TearDown()
{
    db_.reset();
    context_.reset();
    if (standIn_)
        ::unsetenv("TUNDO_STANDIN_LOG");
    ScannerTest::TearDown();
}

void ScanTest::UseTagReaderStandIn()
{
    standIn_ = true;
    ::setenv("TUNDO_STANDIN_LOG", StandInLog().c_str(), 1);
}

void ScanTest::StartOver()
{
    // Closed before the files go, as an open connection would still read the deleted database. The
    // art store, the settings and the list of roots stay.
    db_.reset();
    context_.reset();
    fs::remove_all(Root() / "music");
    for (const char* name : {"FerndexMainDBv8.bin", "tundo-debug-lib.txt", "userwarning.txt"})
        fs::remove(InstanceFile(name));
}

fs::path ScanTest::Music(const std::string& relative) const
{
    const fs::path path = relative.empty() ? Root() / "music" : Root() / "music" / relative;
    fs::create_directories(path);
    return path;
}

void ScanTest::UseRoots(const std::vector<std::string>& roots) const
{
    std::vector<std::u16string> lines;
    for (const std::string& root : roots)
        lines.push_back(Text(XStr(root.c_str(), true)));
    WriteLines("MediaFoldersWatch.txt", lines);
}

LibraryContext& ScanTest::NewScanContext(ScannerServices services)
{
    context_.reset();
    if (!services.listDecoderExtensions) {
        services.listDecoderExtensions = [](XStrList& extensions) {
            for (const std::u16string& extension : kTestAudioExtensions)
                extensions.Add(extension.c_str());
        };
    }
    services.listingRetryPauseMs = 10;
    // Two readers: scans run in parallel as the program's do, without a
    // reader program per core for every test.
    if (services.tagReaders == 0)
        services.tagReaders = 2;
    context_ = MakeContext(std::move(services));
    if (standIn_)
        context_->tagReader.programPath = XStr(TAG_READER_STANDIN, true);
    StartFolderWatchers(*context_, false);
    return *context_;
}

LibraryContext& ScanTest::Context()
{
    if (!context_)
        NewScanContext();
    return *context_;
}

void ScanTest::FullScan()
{
    QueueFullRescan(Context());
    ScanLibrary(Context());
}

void ScanTest::QuickScan(const std::string& root, const std::set<std::string>& names)
{
    LibraryContext& context = Context();
    {
        // The names are added to those already pending for the root. The inner block gives the
        // lock back before ScanLibrary runs, which works through the same changes.
        XCriticalSectionLock lock(&context.pendingLock);
        context.pendingChanges[PathHash(XStr(root.c_str(), true))].insert(names.begin(), names.end());
    }
    ScanLibrary(context);
}

TestDatabase& ScanTest::Db()
{
    if (!db_)
        db_ = std::make_unique<TestDatabase>(InstanceFile("FerndexMainDBv8.bin"));
    return *db_;
}

std::vector<std::string> ScanTest::TrackPaths()
{
    std::vector<std::string> paths;
    const std::string prefix = MusicRoot() + "/";
    for (std::string path : Db().Column("SELECT FileName FROM QuarnTable")) {
        if (path.rfind(prefix, 0) == 0)
            path = path.substr(prefix.size());
        paths.push_back(path);
    }
    // Sorted by bytes, so expected lists put digits first, then capitals, then small letters:
    // "2.wav", "A/1.wav", "top.wav". Tracks of other roots keep their full path.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string ScanTest::Config(const std::string& key)
{
    return Db().Value("SELECT value FROM FdxConfig WHERE key = '" + key + "'");
}

std::string ScanTest::DebugLogText() const
{
    const std::string bytes = ReadBytes(InstanceFile("tundo-debug-lib.txt"));
    std::u16string text;
    // The log is UTF-16 with the low byte first: 41 00 is "A". A last byte without its partner is
    // left out.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    return XStr(std::u16string_view(text)).ToUtf8();
}

size_t ScanTest::DebugLogCount(const std::string& text) const
{
    if (!fs::exists(InstanceFile("tundo-debug-lib.txt")))
        return 0;
    const std::string log = DebugLogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

bool ScanTest::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is asked at least once, and once more after
    // the last pause of 50 ms.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void ScanTest::ExpectArtStoreWhole(bool tailAllowed) const
{
    TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
    const std::string store = ReadBytes(InstanceFile("ArtStorev7.bin"));
    std::set<uint64_t> keys;
    std::map<int64_t, uint64_t> lengths; // by offset
    for (const std::string& row : db.Column("SELECT SizeCRC || ' ' || OffsetInArtStore FROM Art")) {
        const size_t blank = row.find(' ');
        // SQLite holds the key as a signed number, so a key with its top bit set reads as
        // negative; the cast gives back the unsigned one.
        const auto key = static_cast<uint64_t>(std::stoll(row.substr(0, blank)));
        const int64_t offset = std::stoll(row.substr(blank + 1));
        keys.insert(key);
        lengths[offset] = ArtKeyLength(key);
        // These two end the check when they fail, because SizeCRC below would otherwise read
        // outside the store.
        ASSERT_GE(offset, 0);
        ASSERT_LE(static_cast<uint64_t>(offset) + ArtKeyLength(key), store.size()) << key;
        EXPECT_EQ(key, SizeCRC(store.data() + offset, ArtKeyLength(key))) << "at " << offset;
    }
    uint64_t next = 0;
    // The images must lie end to end from offset 0: lengths of 500 and 300 need offsets 0 and 500,
    // and next ends at 800, which must be the store's size unless a tail is allowed.
    for (const auto& [offset, length] : lengths) {
        EXPECT_EQ(next, static_cast<uint64_t>(offset)) << "bytes that no row names before " << offset;
        next = static_cast<uint64_t>(offset) + length;
    }
    if (!tailAllowed) {
        EXPECT_EQ(next, store.size()) << "bytes that no row names at the end";
    }
    // UNION lists each key once. 0 stands for no art and needs no row; another key must be among
    // the Art rows, or the track would name an image that cannot be found.
    for (const std::string& key :
         db.Column("SELECT MainArtSizeCRC FROM QuarnTable UNION SELECT QuickBrowseArtSizeCRC FROM QuarnTable")) {
        if (key != "0") {
            EXPECT_TRUE(keys.count(static_cast<uint64_t>(std::stoll(key)))) << key << " has no Art row";
        }
    }
    EXPECT_EQ("0", db.Value("SELECT COUNT(*) FROM QuarnTable WHERE (MainArtSizeCRC = 0) != (QuickBrowseArtSizeCRC = 0)"))
        << "tracks with one key only";
}
