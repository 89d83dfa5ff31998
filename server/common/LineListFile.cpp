/*
 * Reads and writes text files that hold one list entry per line. Names are resolved against the
 * current instance's folder unless the caller marks the path as absolute. Reading drops empty
 * lines while writing keeps every entry, so a list with empty entries comes back shorter than it
 * was written.
 */
#include "server/common/LineListFile.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XTextFile.h"
#include "server/common/DataFolder.h"

#include <cstdint>
#include <string>

bool OpenDataFileForReading(XTextReader& reader, const char16_t* name)
{
    return OpenTextFileRetry(reader, GetCollectionFilePath(name));
}

void ReadLineListFile(const XStr& pathOrName, XStrList& list, bool absolute)
{
    // Cleared before the open, so old entries do not outlive a failed read.
    list.Clear();
    XTextReader reader;
    bool open = absolute ? OpenTextFileRetry(reader, pathOrName) : OpenDataFileForReading(reader, pathOrName.GetText());
    if (!open)
        return;
    XStr line;
    while (reader.ReadTextLine(line)) {
        if (!line.IsEmpty())
            list.Add(line.GetText());
    }
}

XStrList LoadLineList(const char16_t* name)
{
    XStrList list;
    ReadLineListFile(XStr(name), list, false);
    return list;
}

bool WriteLineListFile(const XStr& pathOrName, const XStrList& list, bool absolute)
{
    XStr target = absolute ? pathOrName : GetCollectionFilePath(pathOrName.GetText());
    if (target.IsEmpty())
        return false;
    // The whole file is built in memory first, so the rewrite below gets it in a single write.
    std::string bytes("\xFF\xFE", 2);
    for (int64_t i = 0; i < list.GetCount(); ++i)
        AppendUtf16LeLine(bytes, list.At(i).View());
    XFileRewrite rewrite;
    bool begun = false;
    // Up to five tries follow one another without a pause here; the first that succeeds ends the
    // loop.
    for (int attempt = 0; attempt < 5 && !begun; ++attempt)
        begun = rewrite.Begin(target);
    if (!begun)
        return false;
    // The size is tested first because Write takes a 32-bit count, and the cast would cut a larger
    // one short.
    if (bytes.size() > UINT32_MAX || !rewrite.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), XFile::kCurrent)) {
        // Finish would otherwise put the incomplete content in place of the old file.
        rewrite.commit = false;
        (void)rewrite.Finish();
        return false;
    }
    return rewrite.Finish();
}
