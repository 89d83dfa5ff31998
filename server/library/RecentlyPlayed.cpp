#include "server/library/RecentlyPlayed.h"

#include "foundation/core/XByteOrder.h"
#include "foundation/files/XFile.h"
#include "server/common/DataFolder.h"

XStr GetPrevPlayedFilePath()
{
    return GetCollectionFilePath(u"TundoPrevPlayedv5.bin");
}

std::vector<int64_t> ReadRecentlyPlayedIds(size_t maxCount)
{
    std::vector<int64_t> ids;
    XFile file;
    if (maxCount == 0 || !file.OpenPath(GetPrevPlayedFilePath(), XFile::kRead, XFileDisposition::OpenExisting))
        return ids;
    uint8_t record[8];
    while (ids.size() < maxCount && file.Read(record, sizeof record) == sizeof record)
        ids.push_back(static_cast<int64_t>(ReadUInt64LE(record)));
    return ids;
}
