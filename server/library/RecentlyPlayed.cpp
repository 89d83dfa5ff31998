/*
 * Keeps the ids as a flat array of 8-byte records, so an addition reads the old file, builds the
 * new list in memory and writes it out in one call.
 */
#include "server/library/RecentlyPlayed.h"

#include "foundation/core/XBuffer.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/files/XFile.h"
#include "server/common/DataFolder.h"

#include <algorithm>
#include <cstring>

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

bool AddRecentlyPlayed(int64_t iId, size_t maxCount)
{
    const XStr path = GetPrevPlayedFilePath();
    XBuffer old;
    if (maxCount == 0 || !ReadFileToBuffer(path, old))
        return false;
    // The integer division drops a short tail: 20 bytes count as 2 records.
    const size_t records = static_cast<size_t>(old.GetSize() / 8);
    if (records > 0 && ReadUInt64LE(old.GetData()) == static_cast<uint64_t>(iId))
        return true;
    // maxCount is at least 1 here, so the subtraction cannot wrap. With 5 records and a maxCount
    // of 5, 4 are kept and the oldest falls off the end.
    const size_t kept = std::min(records, maxCount - 1);
    std::vector<uint8_t> list((kept + 1) * 8);
    WriteUInt64LE(list.data(), static_cast<uint64_t>(iId));
    if (kept > 0)
        std::memcpy(list.data() + 8, old.GetData(), kept * 8);
    return WriteWholeFile(path, list.data(), list.size());
}
