#include "server/browse/PlaylistFile.h"

#include "foundation/core/XUtf8.h"
#include "foundation/files/XFile.h"

#include <algorithm>
#include <map>
#include <string>

namespace {

constexpr uint32_t kReadBlock = 65536;

// The bytes of a file, at most kMaxPlaylistBytes; a read error ends the
// reading as the end of the file would. False when it cannot be opened.
bool ReadPlaylistBytes(const XStr& path, std::string& bytes)
{
    bytes.clear();
    XFile file;
    if (!file.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting))
        return false;
    while (bytes.size() < kMaxPlaylistBytes) {
        const size_t old = bytes.size();
        const uint32_t want = static_cast<uint32_t>(std::min<size_t>(kReadBlock, kMaxPlaylistBytes - old));
        bytes.resize(old + want);
        const uint32_t got = file.Read(bytes.data() + old, want);
        bytes.resize(old + got);
        if (got < want)
            break;
    }
    return true;
}

// Splits decoded units into lines; NUL units are dropped.
template <typename Unit, typename Decode>
std::vector<XStr> SplitUnits(const std::basic_string<Unit>& units, Decode decode)
{
    std::vector<XStr> lines;
    std::basic_string<Unit> line;
    for (size_t i = 0; i < units.size(); ++i) {
        const Unit c = units[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < units.size() && units[i + 1] == '\n')
                ++i;
            lines.push_back(decode(line));
            line.clear();
        } else if (c != 0) {
            line.push_back(c);
        }
    }
    if (!line.empty())
        lines.push_back(decode(line));
    return lines;
}

// Cuts blanks (the space character only) off the end, then the start.
XStr TrimBlanks(const XStr& text)
{
    XStr copy = text;
    copy.TrimRight();
    copy.TrimLeft();
    return copy;
}

bool IsAsciiLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Whether an entry is written in a form that stays as it is: an address, a
// network path or a drive path.
bool KeepsItsForm(std::u16string_view entry)
{
    return entry.find(u"://") != std::u16string_view::npos || entry.starts_with(u"\\\\") ||
           entry.find(u":\\") != std::u16string_view::npos ||
           (entry.size() >= 3 && IsAsciiLetter(entry[0]) && entry[1] == u':' && entry[2] == u'/');
}

std::u16string WithSlashes(std::u16string text)
{
    std::replace(text.begin(), text.end(), u'\\', u'/');
    return text;
}

// The folder above base ("/a/b/" gives "/a/"); the root stays the root, and a
// relative base with one folder gives the empty text.
std::u16string ParentFolder(std::u16string base)
{
    if (base == u"/")
        return base;
    while (!base.empty() && base.back() == u'/')
        base.pop_back();
    const size_t slash = base.rfind(u'/');
    return slash == std::u16string::npos ? std::u16string() : base.substr(0, slash + 1);
}

// The decimal text of a length in seconds read as the playlists write it:
// "-1" stays, any other number is taken as 32-bit seconds and becomes
// milliseconds (computed in 64 bits, so no length can wrap around).
XStr LengthText(const XStr& seconds)
{
    const auto read = static_cast<int32_t>(ParseInt64(seconds));
    if (read == -1)
        return XStr(u"-1");
    return XStr::FromInt64(static_cast<int64_t>(read) * 1000);
}

// The pending values of an "#EXTINF:" line, for the entry that follows it.
struct PendingExtInf {
    XStr length;
    XStr title;
    XStr artist;

    void Clear() { length = title = artist = XStr(); }
};

void AddItemWhenSet(XTagList& row, const char16_t* name, const XStr& value)
{
    if (!value.IsEmpty())
        row.Add(name, value.GetText());
}

// One M3U line, trimmed.
void ParseM3uLine(PlaylistFile& list, const XStr& line, PendingExtInf& pending, const XStr& baseFolder)
{
    const std::u16string_view text = line.View();
    if (line.StartsWith(u"#EXTM3U", true))
        return;
    if (line.StartsWith(u"#EXTINF:", true)) {
        const XStr rest = TrimBlanks(XStr(text.substr(8)));
        pending.length = LengthText(rest);
        const std::u16string_view restText = rest.View();
        const size_t comma = restText.find(u',');
        if (comma != std::u16string_view::npos) {
            const std::u16string_view after = restText.substr(comma + 1);
            const size_t dash = after.find(u" - ");
            if (dash == std::u16string_view::npos) {
                pending.title = XStr(after);
            } else {
                pending.artist = XStr(after.substr(0, dash));
                const std::u16string_view second = after.substr(dash + 3);
                pending.title = XStr(second.substr(0, second.find(u" - ")));
            }
        }
        return;
    }
    if (text.empty() || text.front() == u'#') {
        pending.Clear();
        return;
    }
    XTagList& row = list.AddRow();
    row.Add(u"filename", ResolvePlaylistEntry(line, baseFolder, true).GetText());
    AddItemWhenSet(row, u"length", pending.length);
    AddItemWhenSet(row, u"title", pending.title);
    AddItemWhenSet(row, u"artist", pending.artist);
    pending.Clear();
}

// The first value of every "<key><n>=" line (key A to Z case ignored, n a
// decimal number without leading zeros), by n: what looking up "<key><n>="
// in the lines finds, for every n at once.
std::map<int64_t, XStr> FindPlsValues(const std::vector<XStr>& lines, const char16_t* keyText)
{
    const std::u16string_view key(keyText);
    std::map<int64_t, XStr> values;
    for (const XStr& line : lines) {
        const std::u16string_view text = line.View();
        if (!line.StartsWith(keyText, true))
            continue;
        size_t end = key.size();
        int64_t n = 0;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9' && end - key.size() < 18)
            n = n * 10 + (text[end++] - u'0');
        const size_t digits = end - key.size();
        if (digits == 0 || text[key.size()] == u'0' || end >= text.size() || text[end] != u'=')
            continue;
        values.emplace(n, XStr(text.substr(end + 1)));
    }
    return values;
}

// All lines of a PLS file (trimmed, none empty).
bool ParsePlsLines(PlaylistFile& list, const std::vector<XStr>& lines, const XStr& baseFolder)
{
    const bool hasPlaylist = std::any_of(lines.begin(), lines.end(),
                                         [](const XStr& line) { return EqualsNoCase(line.GetText(), u"[playlist]"); });
    if (!hasPlaylist)
        return false;
    int64_t count = 0;
    for (const XStr& line : lines) {
        if (line.StartsWith(u"NumberOfEntries=", true)) {
            count = ParseInt64(XStr(line.View().substr(16)));
            break;
        }
    }
    // Entries 1 to count, in order; looking the keys up once for all entries
    // keeps a huge count from costing anything.
    const std::map<int64_t, XStr> files = FindPlsValues(lines, u"file");
    std::map<int64_t, XStr> titles = FindPlsValues(lines, u"title");
    std::map<int64_t, XStr> lengths = FindPlsValues(lines, u"length");
    for (const auto& [n, file] : files) {
        if (n < 1 || n > count || file.IsEmpty())
            continue;
        XTagList& row = list.AddRow();
        row.Add(u"filename", ResolvePlaylistEntry(file, baseFolder, false).GetText());
        if (const auto length = lengths.find(n); length != lengths.end() && !length->second.IsEmpty())
            row.Add(u"length", LengthText(length->second).GetText());
        if (const auto title = titles.find(n); title != titles.end())
            AddItemWhenSet(row, u"title", title->second);
    }
    return true;
}

} // namespace

void PlaylistFile::Clear()
{
    Rows.clear();
    CurrentRow = nullptr;
}

XTagList& PlaylistFile::AddRow()
{
    Rows.push_back(std::make_unique<XTagList>());
    CurrentRow = Rows.back().get();
    return *CurrentRow;
}

std::vector<XStr> SplitPlaylistLines(std::string_view bytes)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
        const bool littleEndian = byte(0) == 0xFF;
        std::u16string units;
        units.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            units.push_back(littleEndian ? static_cast<char16_t>(byte(i) | (byte(i + 1) << 8))
                                         : static_cast<char16_t>((byte(i) << 8) | byte(i + 1)));
        }
        return SplitUnits(units, [](const std::u16string& line) { return XStr(std::u16string_view(line)); });
    }
    if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
        bytes.remove_prefix(3);
    return SplitUnits(std::string(bytes), [](const std::string& line) {
        return XStr(std::u16string_view(Ansi8ToUtf16(line)));
    });
}

XStr PlaylistBaseFolder(const XStr& path)
{
    const std::u16string_view text = path.View();
    const size_t slash = text.rfind(u'/');
    return slash == std::u16string_view::npos ? XStr() : XStr(text.substr(0, slash + 1));
}

XStr ResolvePlaylistEntry(const XStr& entry, const XStr& baseFolder, bool steps)
{
    std::u16string_view text = entry.View();
    if (KeepsItsForm(text))
        return entry;
    if (text.starts_with(u'/'))
        return XStr(std::u16string_view(WithSlashes(std::u16string(text))));
    if (text.starts_with(u'\\'))
        text.remove_prefix(1);
    std::u16string base = WithSlashes(std::u16string(baseFolder.View()));
    while (steps && !base.empty() && (text.starts_with(u"../") || text.starts_with(u"..\\"))) {
        base = ParentFolder(base);
        text.remove_prefix(3);
    }
    return XStr(std::u16string_view(WithSlashes(base + std::u16string(text))));
}

void ParseM3uText(PlaylistFile& list, std::string_view bytes, const XStr& baseFolder)
{
    list.Clear();
    PendingExtInf pending;
    for (const XStr& line : SplitPlaylistLines(bytes))
        ParseM3uLine(list, TrimBlanks(line), pending, baseFolder);
}

bool ParsePlsText(PlaylistFile& list, std::string_view bytes, const XStr& baseFolder)
{
    list.Clear();
    std::vector<XStr> lines;
    for (const XStr& line : SplitPlaylistLines(bytes)) {
        XStr trimmed = TrimBlanks(line);
        if (!trimmed.IsEmpty())
            lines.push_back(std::move(trimmed));
    }
    return ParsePlsLines(list, lines, baseFolder);
}

bool ReadM3uFile(PlaylistFile& list, const XStr& path)
{
    list.Clear();
    std::string bytes;
    if (!ReadPlaylistBytes(path, bytes))
        return false;
    ParseM3uText(list, bytes, PlaylistBaseFolder(path));
    return true;
}

bool ReadPlsFile(PlaylistFile& list, const XStr& path)
{
    list.Clear();
    std::string bytes;
    if (!ReadPlaylistBytes(path, bytes))
        return false;
    return ParsePlsText(list, bytes, PlaylistBaseFolder(path));
}
