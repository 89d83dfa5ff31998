/*
 * Finds a private folder for files that processes of one user exchange, and provides whole-file
 * operations on them. The writing functions share one open-and-write step, and the reading ones
 * share an open that accepts regular files only. Failures come back as false with errno, which is
 * saved across clean-up calls that could overwrite it.
 */
#include "platform/ExchangeFiles.h"

#include "platform/RuntimeFolder.h"
#include "platform/XdgFolders.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool Refuse(int err)
{
    errno = err;
    return false;
}

// The mode applies only when the open creates the file. A failed write leaves the file behind;
// removing it is up to the caller.
bool WriteInto(const std::string& path, int flags, const void* bytes, size_t length)
{
    UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    return WriteAll(fd.Get(), bytes, length);
}

// Opens path with flags and refuses anything but a regular file (EINVAL).
bool OpenRegular(const std::string& path, int flags, UniqueFd& out, off_t& size)
{
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd)
        return false;
    // The type is checked on the open descriptor, not the path, so it describes the very file that
    // will be read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return Refuse(EINVAL);
    size = st.st_size;
    out = std::move(fd);
    return true;
}

} // namespace

bool OpenExchangeFolder(std::filesystem::path& path)
{
    std::vector<std::filesystem::path> candidates;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        candidates.push_back(std::filesystem::path(runtime) / "Tundo");
    // The user id in the name keeps users apart in folders they share.
    const std::string uid = std::to_string(::geteuid());
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode))
        candidates.push_back("/dev/shm/Tundo-" + uid);
    candidates.push_back(std::filesystem::path(TempFolder()) / ("Tundo-tmp-" + uid));
    // Only a start value: the temporary folder is always a candidate, so total failure reports the
    // reason of the last one tried.
    int err = ENOENT;
    for (const auto& candidate : candidates) {
        UniqueFd fd;
        if (OpenPrivateFolder(candidate, fd)) {
            path = candidate;
            return true;
        }
        err = errno;
    }
    return Refuse(err);
}

bool WriteFileNoFollow(const std::string& path, const void* bytes, size_t length)
{
    return WriteInto(path, O_CREAT | O_TRUNC, bytes, length);
}

bool ReplaceFileNoFollow(const std::string& path, const void* bytes, size_t length)
{
    const std::string temp = path + ".new";
    if (!WriteInto(temp, O_CREAT | O_TRUNC, bytes, length)) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Refuse(err);
    }
    // A symbolic link at path is itself replaced; the file it names is not touched.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Refuse(err);
    }
    return true;
}

bool ReadFileNoFollow(const std::string& path, std::string& bytes, size_t limit)
{
    bytes.clear();
    UniqueFd fd;
    off_t size = 0;
    // O_NONBLOCK matters before the type check: opening a FIFO without a writer would otherwise
    // block here and never reach the refusal.
    if (!OpenRegular(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, fd, size))
        return false;
    // Checked before the buffer is sized, so an oversized file costs no memory. A file of exactly
    // limit bytes is accepted.
    if (static_cast<uint64_t>(size) > limit)
        return Refuse(EFBIG);
    // Read straight into place, in one call for most files, and with no
    // further call to find the end: the file's length is known.
    bytes.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            bytes.clear();
            return false;
        }
        if (n == 0)
            break; // cut short since it was opened
        done += static_cast<size_t>(n);
    }
    // Trims the buffer when the file shrank: 10 bytes at the open and 6 at the read leave 6. Bytes
    // added after the open are not read.
    bytes.resize(done);
    return true;
}

bool EmptyFileNoFollow(const std::string& path)
{
    // The O_TRUNC of the open does the cutting; there are no bytes to write.
    return WriteInto(path, O_CREAT | O_TRUNC, nullptr, 0);
}

bool RemoveFileNoFollow(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool OpenRegularFileForReading(const std::string& path, UniqueFd& out)
{
    off_t size = 0;
    // Links are followed here, unlike in ReadFileNoFollow. O_NOCTTY keeps a terminal from becoming
    // the controlling one before it is refused.
    return OpenRegular(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, out, size);
}

} // namespace platform
