/*
 * Keeps the list of instances as raw 12-byte records in a buffer and carries changes on to the
 * file, the supervisor and the instance folders. A caller fills the buffer with LoadCollections,
 * then passes it to the functions that add, remove, enable or disable, which edit it and save it
 * whole. Saving writes the file first and posts the control message after, so that whoever reacts
 * to the message can read the new list. Removal saves the shortened list, waits for the instance's
 * run lock and deletes the folder; if that fails, the old list is put back.
 */
#include "server/common/InstancesFile.h"

#include "foundation/core/XBuffer.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/SettingsTable.h"
#include "platform/FileLock.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr int kReadAttempts = 10;
constexpr auto kReadRetryPause = std::chrono::milliseconds(10);
// A folder that another program keeps open is given up after this many
// deletion rounds 50 ms apart.
constexpr int kDeleteAttempts = 100;
constexpr auto kDeleteRetryPause = std::chrono::milliseconds(50);

// Accepts 0, the first instance, as well; the deleting functions need an id from 1 and test for
// that themselves.
bool IsValidId(int32_t id)
{
    return id >= 0 && id <= kMaxCollectionId;
}

// Writes without posting "I". Loading uses this directly, so a default or repaired list is stored
// without a message; SaveCollections adds the message.
bool WriteCollectionsFile(const XBuffer& buffer)
{
    return WriteWholeFile(GetCollectionsFilePath(), buffer.GetData(), buffer.GetSize());
}

// Keeps the whole records with valid ids of a malformed file. The original
// bytes are saved as a ".bad" copy first; without that copy the file is left
// as it is and only the buffer holds the records that could be used.
void RepairCollections(XBuffer& buffer)
{
    // These bytes belong to buffer, so the ".bad" copy has to be written before Assign or
    // SetDefaultCollections replaces them, and the good records are gathered in a separate vector.
    const uint8_t* bytes = buffer.GetData();
    // The division drops an incomplete record at the end: 30 bytes give 2 whole records, and the
    // last 6 bytes survive only in the ".bad" copy.
    const uint64_t whole = buffer.GetSize() / kCollectionRecordSize;
    std::vector<uint8_t> kept;
    for (uint64_t i = 0; i < whole; ++i) {
        const uint8_t* record = bytes + i * kCollectionRecordSize;
        if (IsValidId(ReadInt32LE(record)))
            kept.insert(kept.end(), record, record + kCollectionRecordSize);
    }
    XStr badCopy = GetCollectionsFilePath();
    badCopy.Append(u".bad");
    const bool saved = WriteWholeFile(badCopy, bytes, buffer.GetSize());
    if (kept.empty()) {
        SetDefaultCollections(buffer);
    } else if (!buffer.Assign(kept.data(), kept.size())) {
        // The good records exist but could not be put into the buffer. Returning here keeps the
        // default list from overwriting them in the file.
        SetDefaultCollections(buffer);
        return;
    }
    if (saved)
        (void)WriteCollectionsFile(buffer);
}

bool IsMalformed(const XBuffer& buffer)
{
    // Has to be tested by itself, since GetCollectionCount rounds down and would pass over a
    // partial record at the end.
    if (buffer.GetSize() % kCollectionRecordSize != 0)
        return true;
    for (int64_t i = 0; i < GetCollectionCount(buffer); ++i) {
        if (!IsValidId(GetCollectionRecord(buffer, i).id))
            return true;
    }
    return false;
}

} // namespace

XStr GetCollectionsFilePath()
{
    const XStr folder = GetDataFolder();
    return folder.IsEmpty() ? folder : folder.JoinPath(u"TundoUPnPCollections.bin");
}

int64_t GetCollectionCount(const XBuffer& buffer)
{
    return static_cast<int64_t>(buffer.GetSize() / kCollectionRecordSize);
}

CollectionRecord GetCollectionRecord(const XBuffer& buffer, int64_t index)
{
    // The index is not checked, so it must lie below the count. Record 2 starts at byte 2 * 12 =
    // 24, and its three words are read at 24, 28 and 32.
    const uint8_t* at = buffer.GetData() + static_cast<uint64_t>(index) * kCollectionRecordSize;
    return {ReadInt32LE(at), ReadInt32LE(at + 4), ReadInt32LE(at + 8)};
}

void SetCollectionRecord(XBuffer& buffer, int64_t index, const CollectionRecord& record)
{
    uint8_t* at = buffer.GetData() + static_cast<uint64_t>(index) * kCollectionRecordSize;
    WriteInt32LE(at, record.id);
    WriteInt32LE(at + 4, record.disabled);
    WriteInt32LE(at + 8, record.reserved);
}

bool AppendCollectionRecord(XBuffer& buffer, const CollectionRecord& record)
{
    const int64_t count = GetCollectionCount(buffer);
    // The added bytes need no zeroing because SetCollectionRecord fills all 12 of them; the
    // records before them must be kept.
    if (!buffer.Resize(static_cast<uint64_t>(count + 1) * kCollectionRecordSize, XBuffer::Keep::Yes,
                       XBuffer::Zero::No))
        return false;
    buffer.dataLength = buffer.GetSize();
    SetCollectionRecord(buffer, count, record);
    return true;
}

void SetDefaultCollections(XBuffer& buffer)
{
    // Twelve zero bytes read back as id 0, disabled 0, reserved 0, which is instance 0 enabled.
    uint8_t record[kCollectionRecordSize] = {};
    if (!buffer.Assign(record, sizeof record))
        throw std::bad_alloc();
}

void LoadCollections(XBuffer& buffer)
{
    const XStr path = GetCollectionsFilePath();
    bool read = false;
    for (int attempt = 0; attempt < kReadAttempts && !read; ++attempt) {
        // The first try starts at once, so ten tries pause for at most 9 * 10 = 90 ms in all.
        if (attempt > 0)
            std::this_thread::sleep_for(kReadRetryPause);
        read = ReadFileToBuffer(path, buffer);
        if (!read)
            (void)buffer.Assign(nullptr, 0);
    }
    if (!read) {
        // A file that cannot be read is never replaced: it may hold every
        // other instance. This call runs instance 0 alone.
        SetDefaultCollections(buffer);
        return;
    }
    // The buffer holds exactly the file's bytes.
    (void)buffer.Resize(buffer.dataLength, XBuffer::Keep::Yes, XBuffer::Zero::No);
    // Must come before IsMalformed, which would let an empty file pass: 0 is a multiple of 12 and
    // there is no id to reject.
    if (buffer.GetSize() == 0) {
        SetDefaultCollections(buffer);
        (void)WriteCollectionsFile(buffer);
        return;
    }
    if (IsMalformed(buffer))
        RepairCollections(buffer);
}

bool SaveCollections(const XBuffer& buffer)
{
    if (!WriteCollectionsFile(buffer))
        return false;
    // Reached only after a complete write; a failed save sends no message, so nobody is told to
    // re-read an unchanged list.
    PostControlMessage('I', 0);
    return true;
}

int32_t AddCollection(XBuffer& buffer, DefaultBrowseTreeSource defaultBrowseTree)
{
    // One flag for each id from 0 to 65534, hence the + 1. Ids outside that range are skipped
    // below because they would index past the end.
    std::vector<bool> used(kMaxCollectionId + 1, false);
    for (int64_t i = 0; i < GetCollectionCount(buffer); ++i) {
        const int32_t id = GetCollectionRecord(buffer, i).id;
        if (IsValidId(id))
            used[static_cast<size_t>(id)] = true;
    }
    // Finds the lowest gap, so the id of a removed instance is used again: with 0, 1, 2 and 4
    // listed the search stops at 3.
    int32_t id = 1;
    while (id <= kMaxCollectionId && used[static_cast<size_t>(id)])
        ++id;
    if (id > kMaxCollectionId)
        return 0;
    if (!AppendCollectionRecord(buffer, {id, 1, 0}))
        return 0;
    (void)SaveCollections(buffer);
    // The record went into the list as disabled, so the supervisor is not asked to run an instance
    // whose files are still being written. The save after this posts "I" again once they have been
    // written.
    WriteDefaultConfigFiles(id, defaultBrowseTree);
    (void)SaveCollections(buffer);
    return id;
}

std::string InstanceRunLockName(int32_t id)
{
    return "instance." + std::to_string(id);
}

CollectionDeletion DeleteCollectionFolder(XBuffer& buffer, int32_t id, int stopWaitMs)
{
    // Instance 0 lives in the data folder itself: deleting its folder would
    // delete every instance.
    if (id <= 0 || id > kMaxCollectionId)
        return CollectionDeletion::Refused;
    // Both refusals come before the save, so the file is still untouched then. RemoveCollection
    // relies on this when it restores its buffer without saving.
    XStr folder = GetCollectionFolder(id);
    StripTrailingBackslashes(folder);
    if (folder.IsEmpty())
        return CollectionDeletion::Refused;
    if (!SaveCollections(buffer))
        return CollectionDeletion::ListNotSaved;
    // The supervisor lets go of the lock once the instance's children are
    // reaped, after it has read the list without the instance.
    platform::RuntimeFileLock running;
    // The list must be saved before this wait: the message is what makes the supervisor stop the
    // children and let go of its shared hold. Waiting first could only time out for a running
    // instance. The lock object is declared outside the switch so that it lives on through the
    // deletion rounds.
    switch (platform::RuntimeFileLock::Acquire(InstanceRunLockName(id), platform::RuntimeFileLock::Mode::Exclusive,
                                               stopWaitMs, running)) {
    case platform::RuntimeFileLock::WaitResult::acquired:
        break;
    case platform::RuntimeFileLock::WaitResult::timeout:
        return CollectionDeletion::StillRunning;
    case platform::RuntimeFileLock::WaitResult::failed:
        return CollectionDeletion::LockUnavailable;
    }
    for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(kDeleteRetryPause);
        (void)DeleteFolderTree(folder, true);
        // Success is judged by the folder being gone, not by what DeleteFolderTree returns, so a
        // folder that something else removed counts as deleted too.
        if (!PathExists(folder))
            return CollectionDeletion::Deleted;
    }
    return CollectionDeletion::FolderKept;
}

CollectionDeletion RemoveCollection(XBuffer& buffer, int32_t id, int stopWaitMs)
{
    if (id <= 0 || id > kMaxCollectionId)
        return CollectionDeletion::Refused;
    // Stays -1 when no record matches; the loop condition ends the search at the first match, so a
    // later duplicate of the id is left in the list.
    int64_t index = -1;
    for (int64_t i = 0; i < GetCollectionCount(buffer) && index < 0; ++i) {
        if (GetCollectionRecord(buffer, i).id == id)
            index = i;
    }
    if (index < 0)
        return CollectionDeletion::NotListed;
    // A full copy of the list, which every outcome but Deleted puts back. It also keeps index
    // valid for the record that is then disabled.
    XBuffer before;
    if (!before.Assign(buffer.GetData(), buffer.GetSize()))
        throw std::bad_alloc();
    // Joins the bytes before and after the record. Removing index 1 from 3 records (36 bytes)
    // keeps bytes 0 to 11 and 24 to 35, so 24 bytes remain in their old order.
    const uint64_t at = static_cast<uint64_t>(index) * kCollectionRecordSize;
    std::vector<uint8_t> kept(buffer.GetData(), buffer.GetData() + at);
    kept.insert(kept.end(), buffer.GetData() + at + kCollectionRecordSize, buffer.GetData() + buffer.GetSize());
    if (!buffer.Assign(kept.data(), kept.size()))
        throw std::bad_alloc();

    const CollectionDeletion result = DeleteCollectionFolder(buffer, id, stopWaitMs);
    switch (result) {
    case CollectionDeletion::Deleted:
        return result;
    case CollectionDeletion::Refused:
    case CollectionDeletion::NotListed:
    case CollectionDeletion::ListNotSaved:
        // The file still lists the instance as it was.
        buffer = std::move(before);
        return result;
    // In these cases the shortened list has already been saved, so restoring the buffer is not
    // enough and the file has to be written again below.
    case CollectionDeletion::StillRunning:
    case CollectionDeletion::LockUnavailable:
    case CollectionDeletion::FolderKept:
        break;
    }
    // Disabled, so the supervisor stops what may still run of it.
    buffer = std::move(before);
    SetCollectionRecord(buffer, index, {id, 1, 0});
    (void)SaveCollections(buffer);
    return result;
}

XStr DescribeCollectionDeletion(CollectionDeletion result, int32_t id)
{
    switch (result) {
    case CollectionDeletion::Deleted:
        return XStr();
    case CollectionDeletion::Refused:
        return XStr(u"this instance cannot be deleted");
    case CollectionDeletion::NotListed:
        return XStr(u"no such instance");
    case CollectionDeletion::ListNotSaved:
        return XStr(u"the list of instances could not be saved");
    case CollectionDeletion::StillRunning:
        return XStr::Formatted(u"its programs did not stop within %i seconds", kInstanceStopWaitMs / 1000);
    case CollectionDeletion::LockUnavailable:
        return XStr(u"its programs could not be checked (the runtime folder cannot be used)");
    case CollectionDeletion::FolderKept:
        return XStr::Formatted(u"its folder %s could not be removed", GetCollectionFolder(id));
    }
    return XStr();
}

void SetCollectionEnabled(XBuffer& buffer, int32_t id, bool enabled)
{
    if (!IsValidId(id))
        return;
    // The stored flag is the reverse of the parameter: enabled is written as 0, disabled as 1.
    const int32_t wanted = enabled ? 0 : 1;
    for (int64_t i = 0; i < GetCollectionCount(buffer); ++i) {
        const CollectionRecord record = GetCollectionRecord(buffer, i);
        if (record.id != id)
            continue;
        // Leaves without a save, which spares the supervisor a needless re-read. A reserved word
        // other than 0 counts as a change and is reset by the write below.
        if (record.disabled == wanted && record.reserved == 0)
            return;
        SetCollectionRecord(buffer, i, {id, wanted, 0});
        (void)SaveCollections(buffer);
        return;
    }
}

XStr GetCollectionName(int32_t id)
{
    XBuffer content;
    XStr name;
    const XStr folder = GetCollectionFolder(id);
    if (!folder.IsEmpty() && ReadWholeFile(folder.JoinPath(u"TundoConfigV2.bin"), content) &&
        content.dataLength > 0) {
        XTagList settings;
        ParseTagListUtf8(settings, content.GetData(), static_cast<int64_t>(content.dataLength));
        name = settings.GetValue(SettingKey(Setting::TundoName));
    }
    // Covers a missing or empty settings file as well as a TundoName that is absent or blank, so a
    // nameless instance still gets a name.
    if (name.IsEmpty())
        name = DefaultServerName(id);
    return name;
}
