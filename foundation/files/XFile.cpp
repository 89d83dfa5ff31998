/*
 * Wraps one Linux descriptor in calls that report success by return value, and builds whole-file
 * reading and replacing on top. The public opens go through OpenFile, which fills handle_ only
 * after the file has passed its checks; the other methods work on that descriptor and, except for
 * ReadAt and GetSize, on its shared file position. A rewrite must run in order: Begin creates a
 * temporary file, Write fills it, Finish renames it over the target or deletes it. ReadOnce makes
 * a single attempt to load a file, and the two whole-file readers differ in whether they repeat
 * it.
 */
#include "foundation/files/XFile.h"

#include "foundation/core/XBuffer.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/files/XPath.h"
#include "platform/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

// Takes effect only when an open creates the file; the process umask may clear further bits.
constexpr mode_t kFileMode = 0600;
// Must fit in 32 bits, because the block lengths derived from it are cast to uint32_t for Read and
// Write.
constexpr int64_t kBlockSize = 65536;

void Pause50ms()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// ENOTDIR counts as missing too: it comes back when a parent in the path is a plain file, as for
// "a.txt/b".
bool IsMissingError(int err)
{
    return err == ENOENT || err == ENOTDIR;
}

} // namespace

XFile::XFile(const XStr& filePath, uint32_t access, XFileDisposition disposition, bool useShareMode) : path(filePath)
{
    Open(access, disposition, useShareMode);
}

bool XFile::OpenPath(const XStr& filePath, uint32_t access, XFileDisposition disposition)
{
    Close();
    path = filePath;
    // The error travels as a return value and errno is set last, so nothing that runs while
    // OpenFile returns can change what the caller sees. On success errno becomes 0.
    const int err = OpenFile(access, disposition);
    errno = err;
    return err == 0;
}

bool XFile::OpenForReadingNoFollow(const XStr& filePath)
{
    Close();
    path = filePath;
    const int err = OpenFile(kRead, XFileDisposition::OpenExisting, Links::Refuse);
    errno = err;
    return err == 0;
}

void XFile::Open(uint32_t access, XFileDisposition disposition, bool useShareMode)
{
    (void)OpenFile(access, disposition);
}

int XFile::OpenFile(uint32_t access, XFileDisposition disposition, Links links)
{
    // The old descriptor goes first, so a failed open leaves the object closed rather than still
    // on the earlier file.
    handle_.Reset();
    if (path.IsEmpty())
        return ENOENT;
    int flags = O_CLOEXEC;
    bool reading = (access & kRead) != 0;
    bool writing = (access & kWrite) != 0;
    // Access with neither bit set opens for reading.
    flags |= reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
    switch (disposition) {
    case XFileDisposition::CreateNew:
        flags |= O_CREAT | O_EXCL;
        break;
    case XFileDisposition::CreateAlways:
        flags |= O_CREAT | O_TRUNC;
        break;
    case XFileDisposition::OpenExisting:
        break;
    case XFileDisposition::OpenAlways:
        flags |= O_CREAT;
        break;
    case XFileDisposition::TruncateExisting:
        flags |= O_TRUNC;
        break;
    }
    // Non-blocking, so that a FIFO met among the files cannot stall the open.
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    platform::UniqueFd fd(open(path.ToUtf8().c_str(), flags | O_NONBLOCK, kFileMode));
    if (!fd)
        return errno;
    struct stat st {};
    // Asks the descriptor, not the path, so the kind tested below is that of the very file opened
    // even if the path is replaced meanwhile.
    if (fstat(fd.Get(), &st) != 0)
        return errno;
    // Needed because Linux lets a folder be opened read-only without an error.
    if (S_ISDIR(st.st_mode))
        return EISDIR; // a folder is never opened as a file
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return ENXIO; // neither holds file content
    // The flag was wanted only for the open. The other status flags are read back and kept, and
    // later reads and writes block as usual.
    if (fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return errno;
    handle_ = std::move(fd);
    return 0;
}

void XFile::Close()
{
    handle_.Reset();
}

namespace {

// Reads until count bytes came, the end of the file or an error; readSome
// reads at most n bytes after done bytes, as read(2) does.
template <typename ReadSome>
uint32_t ReadFully(uint8_t* bytes, uint32_t count, bool* errorOut, ReadSome readSome)
{
    // A read may return fewer bytes than asked before the end of the file, so done accumulates
    // across calls. With count 10 and reads of 6 and then 0, the result is 6 without an error.
    // After a failure the bytes already read are still counted, so a caller must look at errorOut
    // to tell the two apart.
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = readSome(bytes + done, count - done, done);
        if (n < 0) {
            // A signal arrived before any byte was transferred; the same request is repeated.
            if (errno == EINTR)
                continue;
            if (errorOut)
                *errorOut = true;
            break;
        }
        if (n == 0)
            break; // end of file
        done += static_cast<uint32_t>(n);
    }
    return done;
}

} // namespace

uint32_t XFile::Read(void* buffer, uint32_t count, bool* errorOut)
{
    if (errorOut)
        *errorOut = false;
    if (!IsOpen() || (!buffer && count > 0)) {
        if (errorOut)
            *errorOut = true;
        return 0;
    }
    const int fd = handle_.Get();
    return ReadFully(static_cast<uint8_t*>(buffer), count, errorOut,
                     [fd](uint8_t* to, uint32_t n, uint32_t) { return read(fd, to, n); });
}

uint32_t XFile::ReadAt(int64_t offset, void* buffer, uint32_t count, bool* errorOut) const
{
    if (errorOut)
        *errorOut = false;
    if (!IsOpen() || offset < 0 || (!buffer && count > 0)) {
        if (errorOut)
            *errorOut = true;
        return 0;
    }
    const int fd = handle_.Get();
    return ReadFully(static_cast<uint8_t*>(buffer), count, errorOut,
                     [fd, offset](uint8_t* to, uint32_t n, uint32_t done) {
                         // pread leaves the position alone, so the bytes already read are added to
                         // the offset here; Read can ignore that argument because read advances by
                         // itself.
                         return pread(fd, to, n, static_cast<off_t>(offset) + done);
                     });
}

bool XFile::Write(const void* buffer, uint32_t count, int where)
{
    if (!IsOpen())
        return false;
    // Decided before the seek, so a null buffer never moves the position.
    if (!buffer)
        return count == 0;
    if (where != kCurrent && !Seek(0, where))
        return false;
    return platform::WriteAll(handle_.Get(), buffer, count);
}

bool XFile::Seek(int64_t offset, int origin)
{
    if (!IsOpen())
        return false;
    // The class's origin numbers differ from the system's (kEnd is 1, as SEEK_CUR is on Linux), so
    // they must be mapped and not passed through.
    int whence = origin == kEnd ? SEEK_END : origin == kCurrent ? SEEK_CUR : SEEK_SET;
    return lseek(handle_.Get(), offset, whence) >= 0;
}

int64_t XFile::GetPosition()
{
    if (!IsOpen())
        return -1;
    off_t at = lseek(handle_.Get(), 0, SEEK_CUR);
    return at < 0 ? -1 : static_cast<int64_t>(at);
}

int64_t XFile::GetSize()
{
    struct stat st {};
    if (!IsOpen() || fstat(handle_.Get(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool XFile::SetLength(int64_t length)
{
    int64_t size = GetSize();
    if (size < 0 || length < 0)
        return false;
    // ftruncate does not move the position, so the seek puts it at the new end. An equal length
    // also comes this way and only moves the position.
    if (length <= size) {
        if (!Seek(length, kStart))
            return false;
        while (ftruncate(handle_.Get(), length) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
    // Zeros are written rather than a sparse extension, so a full disk is
    // reported here and not at some later write.
    if (!Seek(0, kEnd))
        return false;
    static const uint8_t zeros[kBlockSize] = {};
    // Growing from 100 to 70000 bytes writes 65536 zeros and then 4364. Blocks written before a
    // failure stay in the file.
    for (int64_t left = length - size; left > 0;) {
        auto n = static_cast<uint32_t>(std::min(left, kBlockSize));
        if (!Write(zeros, n, kCurrent))
            return false;
        left -= n;
    }
    return true;
}

bool XFile::HasUnicodeBom()
{
    int64_t at = GetPosition();
    if (at < 0 || !Seek(0, kStart))
        return false;
    uint8_t mark[2] = {};
    // A file shorter than two bytes fails the count test and has no mark.
    bool found = Read(mark, 2) == 2 && mark[0] == 0xFF && mark[1] == 0xFE;
    (void)Seek(at == 0 && found ? 2 : at, kStart);
    return found;
}

bool XFile::ReadLine(XStr& line, bool wide, bool utf8)
{
    line.Set(nullptr, 0);
    const uint32_t unit = wide ? 2 : 1;
    std::u16string units;
    std::string bytes;
    // Each unit is a separate Read, so the position always lies just after the last unit taken;
    // the steps back below depend on that. An odd last byte in wide mode counts as the end of the
    // file.
    auto readUnit = [&](char16_t& c) {
        uint8_t b[2] = {};
        if (Read(b, unit) < unit)
            return false;
        c = wide ? static_cast<char16_t>(ReadUInt16LE(b)) : b[0];
        return true;
    };
    auto lineEmpty = [&] { return wide ? units.empty() : bytes.empty(); };
    bool terminated = false;
    char16_t c = 0;
    while (readUnit(c)) {
        if (c == 13) {
            char16_t next = 0;
            if (!readUnit(next))
                break; // the end of the file right after the CR
            // Not the second half of a CR LF, so the unit belongs to the next line: "a", CR, "b"
            // yields "a" and leaves the position at "b".
            if (next != 10)
                (void)Seek(-static_cast<int64_t>(unit), kCurrent);
            terminated = true;
            break;
        }
        if (c == 10) {
            terminated = true;
            break;
        }
        if (c == 0)
            continue;
        if (wide) {
            // Dropped only while the line has no text yet; later in the line U+FEFF is kept as a
            // character.
            if (!(c == 0xFEFF && units.empty()))
                units += c;
            continue;
        }
        if (c == 0xEF && bytes.empty()) {
            // A UTF-8 mark at the start of a line; anything else is given back.
            uint8_t rest[2] = {};
            uint32_t got = Read(rest, 2);
            // For EF BC 81 (U+FF01) the two bytes after EF do not match, so the position goes back
            // by 2, EF is stored, and BC and 81 are read again as ordinary bytes.
            if (got == 2 && rest[0] == 0xBB && rest[1] == 0xBF)
                continue;
            if (got > 0)
                (void)Seek(-static_cast<int64_t>(got), kCurrent);
        }
        bytes += static_cast<char>(c);
    }
    // NULs were skipped above, so the C string passed on below holds the whole byte line.
    bool gotText = !lineEmpty();
    if (wide)
        line = XStr(std::u16string_view(units));
    else if (!bytes.empty())
        line = XStr(bytes.c_str(), utf8);
    // A blank line returns true through terminated, which tells it from the end of the file.
    return terminated || gotText;
}

// Needs a file open for both reading and writing. With size 100 and position 40, a distance of 5
// moves 60 bytes to 45 and gives length 105; a distance of -5 moves them to 35 and gives length
// 95. The file position is not kept.
bool XFile::ShiftData(int64_t position, int64_t distance)
{
    int64_t size = GetSize();
    if (size < 0)
        return false;
    if (distance == 0 || position < 0)
        return true;
    auto block = std::make_unique<uint8_t[]>(kBlockSize);
    // A position at or past the end leaves nothing to copy, and only the length changes.
    int64_t left = std::max<int64_t>(size - position, 0);
    bool ok = true;
    if (distance > 0) {
        // Opening a gap: copy from the end backwards so no byte is overwritten
        // before it has moved.
        int64_t source = size;
        while (left > 0 && ok) {
            int64_t n = std::min(left, kBlockSize);
            source -= n;
            ok = Seek(source, kStart) && Read(block.get(), static_cast<uint32_t>(n)) == n
                && Seek(source + distance, kStart) && Write(block.get(), static_cast<uint32_t>(n), kCurrent);
            left -= n;
        }
    } else {
        // Closing a gap: the destination lies below the source, so copying forwards overwrites
        // only bytes that have already moved.
        int64_t source = position;
        int64_t destination = std::max<int64_t>(position + distance, 0);
        while (left > 0 && ok) {
            int64_t n = std::min(left, kBlockSize);
            ok = Seek(source, kStart) && Read(block.get(), static_cast<uint32_t>(n)) == n
                && Seek(destination, kStart) && Write(block.get(), static_cast<uint32_t>(n), kCurrent);
            source += n;
            destination += n;
            left -= n;
        }
    }
    // After a gap was closed this cuts off the stale tail; after bytes were moved up the file
    // already reaches the new length.
    bool lengthSet = SetLength(std::max<int64_t>(size + distance, 0));
    return ok && lengthSet;
}

// Target "/d/a.txt" in process 812 gives "/d/a.txt.p812.rewrite.tmp", and attempt 3 gives
// "/d/a.txt.p812.3.rewrite.tmp". The name stays in the target's folder because rename cannot cross
// file systems, and its ending must match the one Begin passes to the clean-up.
XStr MakeRewriteTempName(const XStr& target, int attempt)
{
    XStr name = target;
    name.Append(u".p");
    name += XStr::FromInt64(getpid());
    if (attempt > 0) {
        name.AppendChar(u'.');
        name += XStr::FromInt64(attempt);
    }
    name.Append(u".rewrite.tmp");
    return name;
}

// As commit starts out true, a rewrite that goes out of scope while open replaces the target. A
// caller that gives up must clear commit first; after an explicit Finish this does nothing.
XFileRewrite::~XFileRewrite()
{
    (void)Finish();
}

bool XFileRewrite::Begin(const XStr& targetPath)
{
    target = targetPath;
    const std::string destination = target.ToUtf8();
    // Temporary files of writers that were killed before they finished go
    // now; they are never reused, so nothing else would remove them.
    platform::RemoveAbandonedTempFiles(destination, ".rewrite.tmp");
    for (int attempt = 0; attempt < 100; ++attempt) {
        Close();
        path = MakeRewriteTempName(target, attempt);
        // Exclusive creation means two writers never share a temporary file; a name already taken
        // gives EEXIST and the next attempt number is tried.
        int err = OpenFile(kWrite, XFileDisposition::CreateNew);
        if (err == 0) {
            // The new file takes over the permissions of the file it
            // replaces, never of what a link in its place points to: the
            // rename replaces the link itself, and the new file keeps the
            // private mode of a new file.
            struct stat st {};
            // fchmod is used because the umask does not affect it. The mask 0777 drops the
            // set-user, set-group and sticky bits.
            if (lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                (void)fchmod(handle_.Get(), st.st_mode & 0777);
            return true;
        }
        if (err != EEXIST)
            break; // another name would fail the same way
    }
    return false;
}

bool XFileRewrite::Finish()
{
    if (!IsOpen())
        return true;
    std::string temp = path.ToUtf8();
    if (!commit) {
        Close();
        return DeleteFileByPath(path);
    }
    std::string destination = target.ToUtf8();
    // Flush the content and the new name to disk before the rename, so a
    // crash after it can never leave the target empty or partial.
    bool flushed = platform::SyncFile(handle_.Get());
    // The descriptor is released so that the result of close can be tested, since a write error
    // may surface only there. close stands first in the expression so that it runs even when the
    // flush failed.
    flushed = close(handle_.Release()) == 0 && flushed;
    flushed = flushed && platform::SyncParentFolder(destination);
    if (flushed) {
        // Pauses fall only between attempts, so the tries wait about 450 ms in total at most.
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (attempt > 0)
                Pause50ms();
            if (rename(temp.c_str(), destination.c_str()) == 0) {
                (void)platform::SyncParentFolder(destination);
                return true;
            }
        }
    }
    // Reached after a failed flush, close or folder sync, or when each rename failed; the target
    // has not been touched.
    unlink(temp.c_str());
    return false;
}

namespace {

// Three results, because both readers accept a missing file as empty content and only Failed is
// worth another try.
enum class ReadOutcome { Read, Missing, Failed };

ReadOutcome ReadOnce(const XStr& path, XBuffer& buffer)
{
    buffer = XBuffer();
    XFile file(path, XFile::kRead, XFileDisposition::OpenExisting);
    if (!file.IsOpen()) {
        // Whether the path exists at all decides between empty content and
        // an unreadable file.
        struct stat st {};
        // The constructor does not pass on its error, so the path is asked again. A folder exists
        // and therefore gives Failed, while a dangling symlink gives Missing because stat follows
        // it.
        bool missing = stat(path.ToUtf8().c_str(), &st) != 0 && IsMissingError(errno);
        return missing ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    int64_t size = file.GetSize();
    // Read takes a 32-bit count, so a file of 4294967295 bytes or more is refused instead of
    // having its size cut down by the cast.
    if (size < 0 || size >= 4294967295LL)
        return ReadOutcome::Failed;
    if (!buffer.Resize(static_cast<uint64_t>(size), XBuffer::Keep::No, XBuffer::Zero::No))
        return ReadOutcome::Failed;
    bool error = false;
    uint32_t got = file.Read(buffer.GetData(), static_cast<uint32_t>(size), &error);
    // Fewer bytes than the size means the file shrank after GetSize; the partial content is not
    // accepted.
    if (error || got != static_cast<uint64_t>(size))
        return ReadOutcome::Failed;
    buffer.dataLength = std::min<uint64_t>(static_cast<uint64_t>(size), buffer.GetSize());
    return ReadOutcome::Read;
}

} // namespace

bool ReadFileToBuffer(const XStr& path, XBuffer& buffer)
{
    return ReadOnce(path, buffer) != ReadOutcome::Failed;
}

bool ReadWholeFile(const XStr& path, XBuffer& buffer)
{
    if (path.IsEmpty()) {
        buffer = XBuffer();
        return true;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (ReadOnce(path, buffer) != ReadOutcome::Failed)
            return true;
        Pause50ms();
    }
    // Drops whatever the last failed attempt left in the buffer.
    buffer = XBuffer();
    return false;
}

bool WriteWholeFile(const XStr& path, const void* data, uint64_t size)
{
    XFileRewrite rewrite;
    if (!rewrite.Begin(path))
        return false;
    auto* bytes = static_cast<const uint8_t*>(data);
    for (uint64_t done = 0; done < size;) {
        // Write takes a 32-bit count, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three writes. With size 0 the loop is skipped and the target becomes an empty
        // file.
        auto n = static_cast<uint32_t>(std::min<uint64_t>(size - done, 1u << 30));
        if (!rewrite.Write(bytes + done, n, XFile::kCurrent)) {
            // Must come before Finish, which would otherwise rename the incomplete file over the
            // target.
            rewrite.commit = false;
            (void)rewrite.Finish();
            return false;
        }
        done += n;
    }
    return rewrite.Finish();
}
