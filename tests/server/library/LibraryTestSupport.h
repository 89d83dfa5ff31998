#pragma once

// The fixture of the library tests: a fresh home (SettingsTestBase) with the
// helpers they share to write settings and list files and read what the
// library object wrote.

#include "foundation/core/XStr.h"
#include "tests/server/common/SettingsTestSupport.h"
#include "tests/support/ListOf.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class LibraryTest : public SettingsTestBase {
protected:
    // The folder of instance 0, made.
    std::filesystem::path Instance() const;
    // Writes the settings file of instance 0 with these keys and values.
    void WriteSettings(const std::vector<std::pair<const char16_t*, const char16_t*>>& values);
    // Writes a list file of instance 0 as the web site does: UTF-16LE with
    // the mark FF FE and CR LF after every line.
    void WriteList(const char* name, const std::vector<std::u16string>& lines);
    // The text of a UTF-16LE file (its mark dropped); empty when missing.
    std::u16string ReadUtf16(const std::filesystem::path& path) const;
    // The UPnP debug log of instance 0 as UTF-8.
    std::string DebugLogText() const;
    std::filesystem::path DebugLogPath() const { return Instance() / "tundo-debug-tundo.txt"; }
};

// A page of a media database file that the disk lost: the one page of an
// index (a small library's index has one, a leaf) zeroed in the file, and
// the header's change counter raised so that every connection drops the
// pages it keeps and reads the file again. Restore writes the page back and
// raises the counter again. The file is written while no connection of the
// process holds a lock on it (between requests): closing the descriptor
// drops the process's locks.
class LostIndexPage {
public:
    // Adds a failure to the test, and zeroes nothing, when the index is not
    // one leaf page.
    LostIndexPage(std::filesystem::path database, const std::string& index);
    bool Zeroed() const { return !saved_.empty(); }
    void Restore();

private:
    void Zero(const std::string& index);

    std::filesystem::path database_;
    int64_t offset_ = 0;
    std::string saved_;
};

// The index that a query on the database file reads, by its query plan;
// empty when it reads none.
std::string IndexTheQueryReads(const std::filesystem::path& database, const std::string& sql);

// Whether text holds part.
inline bool Holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
// How often part occurs in text.
size_t CountOf(const std::string& text, const std::string& part);
