#include "platform/internal/NamedObjectFiles.h"

#include "platform/RuntimeFolder.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform::internal {

namespace {

// flock() that restarts after signals. False with errno set on failure;
// EWOULDBLOCK when a non-blocking request finds the lock taken.
bool Flock(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// The runtime folder's descriptor, or -1 with errno set.
int OpenFolderFd()
{
    int fd = -1;
    std::filesystem::path path;
    return OpenRuntimeFolder(fd, path) ? fd : -1;
}

UniqueFd OpenFile(int folder, const std::string& file)
{
    return UniqueFd(::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Removes the files of every named object that no live handle holds any
// more: those of handles whose process died, which never closed them.
// Called under the folder lock.
void RemoveAbandonedObjects(int folder)
{
    UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing)
        return;
    DIR* dir = ::fdopendir(listing.Get());
    if (!dir)
        return;
    listing.Release(); // closedir closes it
    std::vector<std::string> abandoned;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string suffix = ".open";
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        if (!StartsWith(name, "mutex.") && !StartsWith(name, "event."))
            continue;
        UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (fd && Flock(fd.Get(), LOCK_EX | LOCK_NB))
            abandoned.push_back(name.substr(0, name.size() - suffix.size()));
    }
    ::closedir(dir);
    for (const std::string& base : abandoned) {
        ::unlinkat(folder, base.c_str(), 0);
        ::unlinkat(folder, (base + ".open").c_str(), 0);
    }
}

} // namespace

bool NamedObjectFiles::FolderLock::Take()
{
    const int folder = OpenFolderFd();
    if (folder < 0)
        return false;
    // A descriptor of its own: flock excludes other descriptors, so the
    // threads of this process exclude each other as other processes do.
    fd_ = UniqueFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd_ && Flock(fd_.Get(), LOCK_EX);
}

NamedObjectFiles::~NamedObjectFiles()
{
    Close();
}

NamedObjectFiles& NamedObjectFiles::operator=(NamedObjectFiles&& other) noexcept
{
    if (this != &other) {
        Close();
        base_ = std::move(other.base_);
        openFd_ = std::move(other.openFd_);
        objectFd_ = std::move(other.objectFd_);
    }
    return *this;
}

bool NamedObjectFiles::OpenLocked(const std::string& base, bool& first)
{
    const int folder = OpenFolderFd();
    if (folder < 0)
        return false;
    UniqueFd openFd = OpenFile(folder, base + ".open");
    if (!openFd)
        return false;
    // Under the folder lock nobody else is opening or closing; the lock is
    // free exactly when no live handle holds its shared lock.
    if (Flock(openFd.Get(), LOCK_EX | LOCK_NB)) {
        first = true;
    } else if (errno == EWOULDBLOCK && Flock(openFd.Get(), LOCK_SH)) {
        first = false;
    } else {
        return false;
    }
    UniqueFd objectFd = OpenFile(folder, base);
    if (!objectFd) {
        const int saved = errno;
        if (first)
            ::unlinkat(folder, (base + ".open").c_str(), 0);
        errno = saved;
        return false;
    }
    base_ = base;
    openFd_ = std::move(openFd);
    objectFd_ = std::move(objectFd);
    return true;
}

void NamedObjectFiles::Downgrade()
{
    // Still under the folder lock: no opener or closer can slip into the
    // moment between the exclusive and the shared lock.
    const int saved = errno;
    (void)Flock(openFd_.Get(), LOCK_SH);
    errno = saved;
}

void NamedObjectFiles::Close()
{
    if (!openFd_)
        return;
    const int saved = errno;
    FolderLock lock;
    if (lock.Take()) {
        // The last handle anywhere gets the exclusive lock; a failed try
        // drops this handle's shared lock, which is given up anyway.
        const bool last = Flock(openFd_.Get(), LOCK_EX | LOCK_NB);
        const int folder = OpenFolderFd();
        if (folder >= 0) {
            if (last) {
                ::unlinkat(folder, base_.c_str(), 0);
                ::unlinkat(folder, (base_ + ".open").c_str(), 0);
            }
            RemoveAbandonedObjects(folder);
        }
    }
    objectFd_.Reset();
    openFd_.Reset();
    errno = saved;
}

} // namespace platform::internal
