#pragma once

#include "foundation/core/XStr.h"
#include "server/common/DefaultFiles.h"

#include <cstdint>
#include <string>

class XBuffer;

// The list of library instances: "TundoUPnPCollections.bin" in the data
// folder, a packed array of 12-byte records {id, disabled flag, reserved},
// each a little-endian signed 32-bit word, no header. In memory the records
// stand in an XBuffer exactly as in the file (its size is 12 times the count).
// Every change that is written tells the supervisor to re-read the list
// (control command "I").

struct CollectionRecord {
    int32_t id = 0;       // 0 for the first instance, 1 to 65534 for added ones
    int32_t disabled = 0; // 0 enabled, 1 disabled
    int32_t reserved = 0; // always written 0

    bool operator==(const CollectionRecord&) const = default;
};

inline constexpr int32_t kMaxCollectionId = 65534;
inline constexpr uint64_t kCollectionRecordSize = 12;

XStr GetCollectionsFilePath();
int64_t GetCollectionCount(const XBuffer& buffer);
// The record at a 0-based index (within the count).
CollectionRecord GetCollectionRecord(const XBuffer& buffer, int64_t index);
void SetCollectionRecord(XBuffer& buffer, int64_t index, const CollectionRecord& record);
// Appends a record; false when the buffer cannot grow.
[[nodiscard]] bool AppendCollectionRecord(XBuffer& buffer, const CollectionRecord& record);
// Replaces the content by the default list: instance 0, enabled.
void SetDefaultCollections(XBuffer& buffer);

// Fills buffer with the records of the file. A missing or empty file becomes
// the default list and is written. A malformed file (a size that is not a
// multiple of 12, or ids outside 0..65534) keeps its whole records with valid
// ids; the original is saved beside it as "TundoUPnPCollections.bin.bad" and
// only then replaced. When the file cannot be read in 10 tries 10 ms apart,
// the buffer holds the default list and the file is left alone.
void LoadCollections(XBuffer& buffer);
// Writes the buffer as the whole file and, when written, posts "I".
[[nodiscard]] bool SaveCollections(const XBuffer& buffer);
// Adds a disabled instance with the lowest free id from 1, writes its default
// files and returns the id; 0 (and no change) when every id is taken.
int32_t AddCollection(XBuffer& buffer, DefaultBrowseTreeSource defaultBrowseTree);
// The lock that stands for the running children of an instance:
// "instance.<n>" in the runtime folder. The supervisor holds it shared from
// before it prepares and starts an instance's children until they have been
// stopped and reaped; whoever deletes the instance's folder holds it
// exclusively, so no child of the instance can still be using the folder.
std::string InstanceRunLockName(int32_t id);

// How long a deletion waits for the supervisor to stop the instance.
inline constexpr int kInstanceStopWaitMs = 10000;

enum class CollectionDeletion {
    Deleted,
    Refused,         // instance 0, an id outside 1..65534, or no data folder: nothing changed
    NotListed,       // RemoveCollection: no record of the id
    ListNotSaved,    // the instances file kept its old content; nothing was deleted
    StillRunning,    // the instance's children did not stop in time
    LockUnavailable, // the run lock could not be used (the runtime folder)
    FolderKept,      // the folder, or part of it, could not be deleted
};

// For a record the caller has taken out of the buffer: saves the list (which
// posts "I", so the supervisor stops the instance), waits up to stopWaitMs
// for the instance's run lock, then deletes the instance's folder without
// following symbolic links, trying 100 times 50 ms apart. Instance 0 (whose
// folder is the whole data folder) and ids outside 1..65534 are refused.
[[nodiscard]] CollectionDeletion DeleteCollectionFolder(XBuffer& buffer, int32_t id,
                                                        int stopWaitMs = kInstanceStopWaitMs);
// Takes the first record of id out of the buffer and deletes the instance
// (DeleteCollectionFolder). When the list could not be saved the buffer is as
// it was; when the wait or the deletion fails, the record returns to its
// place, disabled, and the list is saved again.
[[nodiscard]] CollectionDeletion RemoveCollection(XBuffer& buffer, int32_t id, int stopWaitMs = kInstanceStopWaitMs);
// Why a deletion failed, for the user ("its programs did not stop ...").
XStr DescribeCollectionDeletion(CollectionDeletion result, int32_t id);
// Enables or disables the first record of id; writes and posts "I" only when
// the record changes. Ids outside 0..65534 change nothing.
void SetCollectionEnabled(XBuffer& buffer, int32_t id, bool enabled);
// The TundoName setting of the instance, else its default server name.
XStr GetCollectionName(int32_t id);
