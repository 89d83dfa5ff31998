#include "scanner/IndexingErrors.h"

#include "foundation/core/XBuffer.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"

#include <ctime>
#include <string_view>
#include <unordered_map>

namespace {

constexpr const char16_t* kLogName = u"MediaIndexingErrors.txt";
constexpr std::string_view kRecordStart = "Problem file: ";

XStr LogPath()
{
    return GetCollectionFilePath(kLogName);
}

// One record of the log as it was read: its path and its whole text.
struct LoggedRecord {
    std::string path;
    std::string_view text;
};

bool StartsWith(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// The records of a log's text, in order; text before the first record (a log
// written by hand) is left out. A record starts with a line "Problem file: "
// and its path runs up to the record's "Time: " line: a file name may hold
// line feeds, so the lines in between belong to the path. A line among them
// that starts "Problem file: " too is either part of the name or the start of
// the next record after one cut short (a write that failed part way); it is
// part of the name when the whole path names a file. A record cut short has
// the rest of its first line as its path, and the lines after that are read
// as lines of the log.
std::vector<LoggedRecord> SplitRecords(std::string_view text, const FileExistence& exists)
{
    constexpr size_t none = std::string_view::npos;
    const std::string_view kTimeLine = "Time: ";
    std::vector<LoggedRecord> records;
    size_t start = none;    // where the record being read starts
    size_t pathEnd = none;  // where its path ends, once its "Time: " line was found
    bool pathHoldsStart = false; // a line of the path starts "Problem file: "
    auto pathOf = [&](size_t end) {
        return std::string(text.substr(start + kRecordStart.size(), end - start - kRecordStart.size()));
    };
    auto finish = [&](size_t end) {
        if (start != none)
            records.push_back({pathOf(pathEnd), text.substr(start, end - start)});
    };
    for (size_t at = 0;;) {
        const bool cutShort = at >= text.size() && start != none && pathEnd == none;
        if (cutShort) {
            // No "Time: " line followed: the path is the first line only, and
            // the lines after it are read again as lines of the log.
            const size_t firstEnd = text.find('\n', start);
            pathEnd = firstEnd == none ? text.size() : firstEnd;
            at = firstEnd == none ? text.size() : firstEnd + 1;
            continue;
        }
        if (at >= text.size())
            break;
        const size_t lineEnd = text.find('\n', at);
        const size_t next = lineEnd == none ? text.size() : lineEnd + 1;
        const std::string_view line = text.substr(at, next - at);
        if (start != none && pathEnd == none) {
            // The line feed before the "Time: " line ends the path.
            if (StartsWith(line, kTimeLine)) {
                if (pathHoldsStart && exists(XStr(pathOf(at - 1).c_str(), true)) == false) {
                    // The first line was a record cut short: read on after it.
                    const size_t firstEnd = text.find('\n', start);
                    pathEnd = firstEnd;
                    at = firstEnd + 1;
                    continue;
                }
                pathEnd = at - 1;
            } else if (StartsWith(line, kRecordStart)) {
                pathHoldsStart = true;
            }
        } else if (StartsWith(line, kRecordStart)) {
            finish(at);
            start = at;
            pathEnd = none;
            pathHoldsStart = false;
        }
        at = next;
    }
    finish(text.size());
    return records;
}

} // namespace

XStr MakeIndexingErrorRecord(const XStr& path, const std::vector<XStr>& lines)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    XStr record = XStr::Formatted(u"Problem file: %s\n", path);
    record += XStr::Formatted(u"Time: %s %s\n", FormatShortDate(local), FormatTimeOfDay(local));
    if (lines.empty())
        record += u"Decoder produced no error messages.\n";
    for (const XStr& line : lines) {
        record += line;
        record += u"\n";
    }
    record += u"\n\n";
    return record;
}

void AppendIndexingError(const XStr& record)
{
    XFile log;
    if (!log.OpenPath(LogPath(), XFile::kWrite, XFileDisposition::OpenAlways))
        return;
    const std::string bytes = record.ToUtf8();
    (void)log.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), XFile::kEnd);
}

void CompactIndexingErrors(const std::unordered_set<std::u16string>& indexed, const FileExistence& givenExists)
{
    const FileExistence exists =
        givenExists ? givenExists : [](const XStr& file) -> std::optional<bool> { return PathExists(file); };
    const XStr path = LogPath();
    if (!PathExists(path))
        return;
    XBuffer buffer;
    if (!ReadFileToBuffer(path, buffer))
        return;
    const std::string_view text(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
    const std::vector<LoggedRecord> records = SplitRecords(text, exists);

    // The latest record of each file stands for it.
    std::unordered_map<std::string, size_t> latest;
    for (size_t i = 0; i < records.size(); ++i)
        latest[records[i].path] = i;
    std::string kept;
    for (size_t i = 0; i < records.size(); ++i) {
        if (latest[records[i].path] != i)
            continue;
        const XStr file(records[i].path.c_str(), true);
        if (indexed.count(std::u16string(file.View())) != 0 || exists(file) == false)
            continue;
        kept.append(records[i].text);
    }
    if (kept == text)
        return;
    if (!WriteWholeFile(path, kept.data(), kept.size()))
        DebugPrint(u"Could not rewrite %s", path);
}
