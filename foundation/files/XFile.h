#pragma once

#include "foundation/core/XStr.h"
#include "platform/UniqueFd.h"

#include <cstdint>

class XBuffer;

// How an open treats an existing or missing file (the numbers of the
// creation dispositions that stored callers pass).
enum class XFileDisposition : uint32_t {
    CreateNew = 1,        // fails when the file exists
    CreateAlways = 2,     // creates or empties
    OpenExisting = 3,     // fails when the file is missing
    OpenAlways = 4,       // opens or creates
    TruncateExisting = 5, // empties an existing file
};

// The success-flag file class: one open descriptor of a file (a symlink is
// opened as its file; a folder, a FIFO or a socket never opens). Files are created
// with mode 0600. Nothing here throws or reports to the user.
//
// Sharing modes do not exist on Linux: a reader keeps the content it opened
// while a rewrite renames a new file over the path, so useShareMode has no
// effect and is kept for the callers that pass it.
class XFile {
public:
    static constexpr uint32_t kRead = 0x80000000;
    static constexpr uint32_t kWrite = 0x40000000;
    // Origins of Seek and places of Write.
    static constexpr int kStart = 0;
    static constexpr int kEnd = 1;
    static constexpr int kCurrent = 2;

    XFile() = default;
    // Takes path and opens it at once; test IsOpen.
    XFile(const XStr& path, uint32_t access, XFileDisposition disposition, bool useShareMode = true);
    ~XFile() = default;
    XFile(const XFile&) = delete;
    XFile& operator=(const XFile&) = delete;

    // Closes any open file, takes path and opens it. True when open; false
    // with errno set to the failure (EISDIR for a folder, ENXIO for a FIFO or
    // socket).
    [[nodiscard]] bool OpenPath(const XStr& path, uint32_t access, XFileDisposition disposition);
    // Opens path for reading like OpenPath, but refuses a symbolic link as the
    // last component of the path, for files whose path a request names. False
    // with errno set: ENOENT when it is missing, ELOOP for a link.
    [[nodiscard]] bool OpenForReadingNoFollow(const XStr& filePath);
    // Opens path (nothing for an empty path); test IsOpen.
    void Open(uint32_t access, XFileDisposition disposition, bool useShareMode = true);
    void Close();
    bool IsOpen() const { return handle_.IsValid(); }

    // Reads up to count bytes at the current position. *errorOut (optional)
    // is false when all bytes came or the end of the file cut the read short,
    // true when the file is not open or the system failed.
    uint32_t Read(void* buffer, uint32_t count, bool* errorOut = nullptr);
    // Reads up to count bytes at offset without moving the position, so that
    // several threads may read one open file at once. Short only at the end
    // of the file; *errorOut (optional) as for Read. A negative offset reads
    // nothing and is an error.
    uint32_t ReadAt(int64_t offset, void* buffer, uint32_t count, bool* errorOut = nullptr) const;
    // Writes count bytes at the start (kStart), the end (kEnd) or the current
    // position (kCurrent). True only when every byte was written; a null
    // buffer with count 0 succeeds without writing.
    [[nodiscard]] bool Write(const void* buffer, uint32_t count, int where);
    // Origin kStart, kEnd or kCurrent; any other value counts as kStart.
    [[nodiscard]] bool Seek(int64_t offset, int origin);
    // The position, or -1 when closed or on failure.
    int64_t GetPosition();
    // The file's size, or -1 when closed or on failure.
    int64_t GetSize();
    // Grows the file with zeros (position at the new end) or cuts it
    // (position at length).
    [[nodiscard]] bool SetLength(int64_t length);
    // True when the file starts with FF FE. The position is kept, except
    // that position 0 on a file with the mark becomes 2.
    bool HasUnicodeBom();
    // Reads one line into line (emptied first). wide: UTF-16LE units, a
    // leading U+FEFF dropped. Otherwise bytes: a leading EF BB BF is dropped,
    // and the line is decoded as UTF-8 (utf8 set), or as UTF-8 when valid and
    // else Windows-1252. CR LF, a lone CR and a lone LF end a line; NULs are
    // dropped. False only at the end of the file with nothing read.
    [[nodiscard]] bool ReadLine(XStr& line, bool wide, bool utf8);
    // Moves everything from position to the end by distance bytes (a gap
    // opens for a positive distance, closes for a negative one) and sets the
    // new length. Bytes in an opened gap keep their old values.
    [[nodiscard]] bool ShiftData(int64_t position, int64_t distance);

    const XStr& GetPath() const { return path; }
    int GetHandle() const { return handle_.Get(); }

protected:
    enum class Links { Follow, Refuse };
    // Opens path; 0 or the errno value of the failure.
    int OpenFile(uint32_t access, XFileDisposition disposition, Links links = Links::Follow);

    XStr path;
    platform::UniqueFd handle_;
};

// The name of the temporary file of a rewrite: the target, ".p", the process
// id, for attempt n > 0 "." and n, then ".rewrite.tmp".
XStr MakeRewriteTempName(const XStr& target, int attempt);

// A whole-file rewrite: the new content goes to a temporary file beside the
// target; Finish with commit set flushes it (file and folder) and renames it
// over the target, so the target holds the old or the new content at every
// moment, even across a crash. Finish with commit clear discards it.
class XFileRewrite : public XFile {
public:
    XFileRewrite() = default;
    // Finishes an open rewrite according to commit.
    ~XFileRewrite();

    // Creates the temporary file for target (create-new; the first of 100
    // names that is free). False when none can be created.
    [[nodiscard]] bool Begin(const XStr& target);
    // Commits or discards; true when nothing was open. A failed flush or
    // rename (tried 10 times 50 ms apart) removes the temporary file, leaves
    // the target as it was and gives false.
    [[nodiscard]] bool Finish();

    XStr target;
    bool commit = true;
};

// Reads a whole file into buffer (emptied first; dataLength = size). A
// missing file reads as empty content (true); a file that exists but cannot
// be read gives false.
[[nodiscard]] bool ReadFileToBuffer(const XStr& path, XBuffer& buffer);
// The same, tried up to 10 times 50 ms apart while the file exists but
// cannot be read.
[[nodiscard]] bool ReadWholeFile(const XStr& path, XBuffer& buffer);
// Replaces the file's content with size bytes through an XFileRewrite. On
// failure the target keeps its old content and no temporary file remains.
[[nodiscard]] bool WriteWholeFile(const XStr& path, const void* data, uint64_t size);
