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

// The records of a log's text, in order; text before the first record (a log
// written by hand) is left out.
std::vector<LoggedRecord> SplitRecords(std::string_view text)
{
    std::vector<size_t> starts;
    for (size_t at = 0; at < text.size();) {
        if (text.substr(at, kRecordStart.size()) == kRecordStart)
            starts.push_back(at);
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    std::vector<LoggedRecord> records;
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        const std::string_view record = text.substr(starts[i], end - starts[i]);
        const size_t lineEnd = record.find('\n');
        const std::string_view path =
            record.substr(kRecordStart.size(), (lineEnd == std::string_view::npos ? record.size() : lineEnd) -
                                                   kRecordStart.size());
        records.push_back({std::string(path), record});
    }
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

void CompactIndexingErrors(const std::unordered_set<std::u16string>& indexed)
{
    const XStr path = LogPath();
    if (!PathExists(path))
        return;
    XBuffer buffer;
    if (!ReadFileToBuffer(path, buffer))
        return;
    const std::string_view text(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
    const std::vector<LoggedRecord> records = SplitRecords(text);

    // The latest record of each file stands for it.
    std::unordered_map<std::string, size_t> latest;
    for (size_t i = 0; i < records.size(); ++i)
        latest[records[i].path] = i;
    std::string kept;
    for (size_t i = 0; i < records.size(); ++i) {
        if (latest[records[i].path] != i)
            continue;
        const XStr file(records[i].path.c_str(), true);
        if (indexed.count(std::u16string(file.View())) != 0 || !PathExists(file))
            continue;
        kept.append(records[i].text);
    }
    if (kept == text)
        return;
    if (!WriteWholeFile(path, kept.data(), kept.size()))
        DebugPrint(u"Could not rewrite %s", path);
}
