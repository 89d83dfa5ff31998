/*
 * Writes a test instance's settings and list files, reads its UTF-16 output back, and damages a
 * SQLite file on purpose. LostIndexPage finds an index's root page through a read-only connection,
 * lets that connection go, then edits the file's raw bytes and keeps the old page for Restore.
 * Both edits end by raising the header's change counter, without which an open connection could go
 * on using pages it has cached. IndexTheQueryReads tells a test which index a query depends on,
 * and so which page is worth zeroing.
 */
#include "LibraryTestSupport.h"

#include "foundation/core/XUtf8.h"
#include "foundation/formats/XSqlite.h"
#include "server/common/SettingsStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

fs::path LibraryTest::Instance() const
{
    fs::create_directories(InstanceDir(0));
    return InstanceDir(0);
}

void LibraryTest::WriteSettings(const std::vector<std::pair<const char16_t*, const char16_t*>>& values)
{
    // Called for the folder it makes, which must exist before the settings file is saved.
    Instance();
    SettingsMap map;
    for (const auto& [key, value] : values)
        map.Set(key, value);
    ASSERT_TRUE(SaveSettingsFile(map));
}

void LibraryTest::WriteList(const char* name, const std::vector<std::u16string>& lines)
{
    std::u16string text;
    for (const auto& line : lines)
        text += line + u"\r\n";
    WriteBytes(Instance() / name, "\xFF\xFE" + Utf16Le(text));
}

std::u16string LibraryTest::ReadUtf16(const fs::path& path) const
{
    const std::string bytes = ReadBytes(path);
    std::u16string text;
    // A last odd byte is dropped. The casts to uint8_t keep bytes from 0x80 up from being
    // sign-extended into the other half of the unit.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    if (!text.empty() && text[0] == 0xFEFF)
        text.erase(0, 1);
    return text;
}

std::string LibraryTest::DebugLogText() const
{
    return Utf16ToUtf8(ReadUtf16(DebugLogPath()));
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". The part must not be empty, since the
    // search moves on by its length.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

namespace {

XSqlDatabase OpenToRead(const fs::path& database)
{
    XSqlDatabase db;
    EXPECT_EQ(0, OpenDatabase(db, XStr(database.c_str(), true), 10000, XSqlOpen::ReadOnly)) << database;
    return db;
}

// Gives -1 when no row comes back. The argument is bound only when it is not empty, so SQL without
// a parameter can use this too.
int64_t QueryNumber(XSqlDatabase& db, const std::string& sql, const std::string& argument = {})
{
    XSqlStatement select;
    EXPECT_TRUE(XSqlStatement::Prepare(select, XStr(sql.c_str(), true), db)) << sql;
    if (!argument.empty()) {
        EXPECT_TRUE(select.BindText(XStr(argument.c_str(), true)));
    }
    return select.Step() ? select.ColumnInt64(0) : -1;
}

// Overwrites bytes of the file at offset.
void WriteAt(const fs::path& file, int64_t offset, const std::string& bytes)
{
    // Opening for reading as well as writing keeps the file's content; a stream opened for writing
    // alone would truncate it.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(out.is_open()) << file;
    out.seekp(offset);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << file;
}

// Raises the change counter of the database header (bytes 24 to 27, big
// endian): connections that see it changed drop every page they keep.
void RaiseChangeCounter(const fs::path& database)
{
    const std::string header = ReadBytes(database).substr(0, 100);
    ASSERT_EQ(100u, header.size());
    uint32_t counter = 0;
    // Bytes 00 00 01 02 read as 258 and go back as 00 00 01 03.
    for (int i = 24; i < 28; ++i)
        counter = (counter << 8) | static_cast<uint8_t>(header[static_cast<size_t>(i)]);
    ++counter;
    std::string bytes(4, '\0');
    for (int i = 3; i >= 0; --i, counter >>= 8)
        bytes[static_cast<size_t>(i)] = static_cast<char>(counter & 0xff);
    WriteAt(database, 24, bytes);
}

} // namespace

LostIndexPage::LostIndexPage(fs::path database, const std::string& index) : database_(std::move(database))
{
    Zero(index);
}

void LostIndexPage::Zero(const std::string& index)
{
    int64_t root = 0;
    int64_t pageSize = 0;
    {
        XSqlDatabase db = OpenToRead(database_);
        root = QueryNumber(db, "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND name = ?;", index);
        pageSize = QueryNumber(db, "PRAGMA page_size;");
    }
    // Page 1 starts with the file header and the schema table, so an index root is at least 2. An
    // unknown index gives -1 and stops here.
    ASSERT_GT(root, 1) << index;
    ASSERT_GT(pageSize, 0);
    // Pages count from 1: root 5 with pages of 4096 bytes starts at byte 16384.
    offset_ = (root - 1) * pageSize;
    const std::string file = ReadBytes(database_);
    ASSERT_LE(static_cast<size_t>(offset_ + pageSize), file.size());
    const std::string page = file.substr(static_cast<size_t>(offset_), static_cast<size_t>(pageSize));
    // 10: a leaf page of an index, which then holds every key of it.
    ASSERT_EQ(10, page[0]) << index << " is more than one page";
    WriteAt(database_, offset_, std::string(page.size(), '\0'));
    RaiseChangeCounter(database_);
    // Set last, so an assertion that fails further up in this function leaves Zeroed() false.
    saved_ = page;
}

void LostIndexPage::Restore()
{
    ASSERT_TRUE(Zeroed());
    WriteAt(database_, offset_, saved_);
    RaiseChangeCounter(database_);
}

std::string IndexTheQueryReads(const fs::path& database, const std::string& sql)
{
    XSqlDatabase db = OpenToRead(database);
    XSqlStatement plan;
    EXPECT_TRUE(XSqlStatement::Prepare(plan, XStr(("EXPLAIN QUERY PLAN " + sql).c_str(), true), db)) << sql;
    while (plan.Step()) {
        // Column 3 is the plan's text, such as "SEARCH t USING INDEX name (a=?)"; the name ends at
        // the next space. The first plan row that names an index decides.
        const std::string detail = plan.ColumnText(3).ToUtf8();
        for (const char* marker : {"USING COVERING INDEX ", "USING INDEX "}) {
            const size_t at = detail.find(marker);
            if (at != std::string::npos) {
                const std::string rest = detail.substr(at + std::string(marker).size());
                return rest.substr(0, rest.find(' '));
            }
        }
    }
    return {};
}
