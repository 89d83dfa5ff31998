#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <vector>

class XDbFieldList;
class XMutex;
class XSqlDatabase;

// The media database of an instance as both the scanner, which creates and
// writes it, and the server child, which reads it, know it: its files, its
// schema, its configuration table and its cross-process write lock.

inline constexpr const char16_t* kMediaDatabaseFileName = u"FerndexMainDBv8.bin";
inline constexpr const char16_t* kArtStoreFileName = u"ArtStorev7.bin";
// The field list the user edits: one field a line, "name" for a browse field,
// "name,TYPE" for a column of the main table.
inline constexpr const char16_t* kDatabaseFieldListFileName = u"MediaDatabaseFieldsv7a.txt";
// The schema revision kept under "Revision" in FdxConfig; a database of any
// other revision is rebuilt by the scanner.
inline constexpr const char16_t* kMediaDatabaseRevision = u"20230829";
// Serialises the writes of the scanner and the server child's play counts.
inline constexpr const char16_t* kMediaDatabaseWriteMutexName = u"{823BFBCE-8AEC-4BF8-B502-2057041E9BB2}";

// The art key of an image stored in the art store: the image's length in
// bytes in the upper 32 bits, the CRC-32 of its bytes (zlib's) in the lower
// 32. The database keeps it as a signed 64-bit integer of the same bits. 0
// stands for no art; an image of 4 GiB or more has no key (0).
uint64_t SizeCRC(const void* bytes, uint64_t length);
// The length of the image an art key names.
inline uint32_t ArtKeyLength(uint64_t key)
{
    return static_cast<uint32_t>(key >> 32);
}

struct SchemaStatementFailure {
    XStr statement;
    XStr error; // SQLite's message
};

// Runs the creation statements of the media database for a field list, in
// their fixed order: FdxDBColumns with one row holding the columns text;
// QuarnTable with a column for every typed field; its two indexes; Art;
// UpStreamArt with its index; for every browse field its value table (when it
// owns one, with the three album columns for "album") and its link table, each
// with its indexes; FdxConfig with the row "Revision". Names that come from the
// field list are always double-quoted. Every statement runs even when one
// before it failed; the failures come back in order. The caller owns the
// transaction around them.
std::vector<SchemaStatementFailure> CreateMediaDatabaseSchema(XSqlDatabase& db, const XDbFieldList& fields);

// The value of a key of FdxConfig; the empty text when the key, the table or
// the connection is missing.
XStr ReadConfigValue(XSqlDatabase& db, const char16_t* key);
// Inserts or replaces a key of FdxConfig; false when the write failed.
[[nodiscard]] bool WriteConfigValue(XSqlDatabase& db, const char16_t* key, const XStr& value);
// The columns text of the first FdxDBColumns row; "_noresults_" when there is
// no row or no table.
XStr ReadStoredColumnsText(XSqlDatabase& db);

// The cross-process write lock of the media database: the named mutex
// kMediaDatabaseWriteMutexName, opened without taking it. Whoever holds it may
// write; reads take no lock.
class MediaDatabaseWriteLock {
public:
    MediaDatabaseWriteLock();
    // Releases the lock when held.
    ~MediaDatabaseWriteLock();
    MediaDatabaseWriteLock(const MediaDatabaseWriteLock&) = delete;
    MediaDatabaseWriteLock& operator=(const MediaDatabaseWriteLock&) = delete;

    // False when the named mutex could not be made (the runtime folder is
    // unusable); the lock then holds nothing.
    bool IsAvailable() const;
    // Waits without limit until this object holds the lock; the caller holds
    // no read lock on the media database (MediaReadLocks.h). The wait watches
    // the calling thread's KT aborter and throws KT::user_abort once it is
    // signalled. A lock that could not be made is made now; false when that
    // fails again (nothing is held then).
    [[nodiscard]] bool Acquire();
    void Release();
    bool IsHeld() const;

private:
    std::unique_ptr<XMutex> mutex_;
};
