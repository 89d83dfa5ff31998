/*
 * Replaces a file as a whole by writing a temporary one beside it, flushing it and renaming it
 * over the target. The path-based functions open the parent folder and pass its descriptor to the
 * At variants, so the later steps stay in that folder even if its path changes meanwhile. Each
 * replacement first sweeps away temporary files whose names carry the id of a process that has
 * ended.
 */
#include "platform/DurableFile.h"

#include "platform/UniqueDir.h"
#include "platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

namespace platform {

// "a/b" gives "a", "/b" gives "/" and "b" gives "."; with a trailing slash, "a/b/" gives "a/b".
std::string ParentFolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool SyncFile(int fd)
{
    while (fsync(fd) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool SyncParentFolder(const std::string& path)
{
    UniqueFd folder(open(ParentFolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && SyncFile(folder.Get());
}

namespace {

std::string FileNameOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process id in a name of our temporary-file form for file name with the
// given suffix, or 0 when the name is of another form.
pid_t WriterOf(std::string_view entry, std::string_view name, std::string_view suffix)
{
    // The size check comes first so that the name, ".p" and the suffix cannot overlap and at least
    // one character is left between them. For name "a.txt" and suffix ".tmp", the entry
    // "a.txt.p12.3.tmp" leaves "12.3", so the writer is 12.
    if (entry.size() <= name.size() + 2 + suffix.size() || entry.substr(0, name.size()) != name
        || entry.substr(name.size(), 2) != ".p" || entry.substr(entry.size() - suffix.size()) != suffix)
        return 0;
    std::string_view middle = entry.substr(name.size() + 2, entry.size() - name.size() - 2 - suffix.size());
    // The process id, then optionally "." and an attempt number.
    std::string_view digits = middle.substr(0, middle.find('.'));
    // Without a dot the attempt defaults to "0" and passes; "12." gives an empty attempt and is
    // refused.
    std::string_view attempt = digits.size() < middle.size() ? middle.substr(digits.size() + 1) : std::string_view("0");
    auto allDigits = [](std::string_view text) {
        // Nine digits at most keep the value within a 32-bit pid_t, so the conversion below cannot
        // overflow.
        return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!allDigits(digits) || !allDigits(attempt))
        return 0;
    return static_cast<pid_t>(std::stol(std::string(digits)));
}

bool IsRunning(pid_t pid)
{
    // Signal 0 only tests for existence. EPERM means the process exists under another user, so
    // ESRCH alone counts as ended.
    return pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH;
}

} // namespace

void RemoveAbandonedTempFilesAt(int folderFd, const std::string& name, std::string_view suffix)
{
    const int saved = errno;
    UniqueDir dir;
    if (OpenFolderForListingAt(folderFd, ".", dir)) {
        while (dirent* entry = readdir(dir.Get())) {
            pid_t writer = WriterOf(entry->d_name, name, suffix);
            if (writer > 0 && !IsRunning(writer))
                (void)unlinkat(folderFd, entry->d_name, 0);
        }
    }
    errno = saved;
}

void RemoveAbandonedTempFiles(const std::string& target, std::string_view suffix)
{
    UniqueFd folder(open(ParentFolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        RemoveAbandonedTempFilesAt(folder.Get(), FileNameOf(target), suffix);
}

bool ReplaceFileContents(const std::string& target, std::string_view bytes, mode_t mode)
{
    UniqueFd folder(open(ParentFolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && ReplaceFileContentsAt(folder.Get(), FileNameOf(target), bytes, mode);
}

bool ReplaceFileContentsAt(int folderFd, const std::string& name, std::string_view bytes, mode_t mode)
{
    // Shared by all threads, so two of them replacing the same file get different temporary names;
    // the process id keeps processes apart.
    static std::atomic<unsigned> counter {0};
    RemoveAbandonedTempFilesAt(folderFd, name, ".tmp");
    // A name left by a crashed writer is skipped; a hundred names in a row
    // taken means something else is wrong.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = name + ".p" + std::to_string(getpid()) + "." + std::to_string(++counter) + ".tmp";
        UniqueFd fd(openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        // The order matters: content and folder entry are on disk before the rename, and the chain
        // stops at the first failure with its errno.
        const bool replaced = WriteAll(fd.Get(), bytes.data(), bytes.size())
            && fchmod(fd.Get(), mode) == 0 // not narrowed by the umask
            && SyncFile(fd.Get()) && SyncFile(folderFd) && renameat(folderFd, temp.c_str(), folderFd, name.c_str()) == 0;
        const int saved = errno;
        if (!replaced)
            unlinkat(folderFd, temp.c_str(), 0);
        else
            (void)SyncFile(folderFd);
        errno = saved;
        return replaced;
    }
    errno = EEXIST;
    return false;
}

} // namespace platform
