#include "platform/PluginModule.h"

#include "platform/UniqueDir.h"
#include "platform/UniqueFd.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace platform {

namespace {

// Code may come only from what root or we ourselves could have written.
bool IsTrusted(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool OpenCheckedFolder(const std::string& folder, UniqueFd& out)
{
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A link opened without following reads as "not a folder".
        if (errno == ENOTDIR) {
            struct stat st {};
            if (lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                errno = ELOOP;
        }
        return false;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0)
        return false;
    if (!IsTrusted(st)) {
        errno = EPERM;
        return false;
    }
    out = std::move(fd);
    return true;
}

bool HasModuleSuffix(const char* name)
{
    const size_t n = strlen(name);
    return n > 3 && strcasecmp(name + n - 3, ".so") == 0;
}

std::string DescriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// The system loader knows a module by the path it was loaded from and finds
// an already loaded one by that path before it looks at the file. Every
// module here is loaded as /proc/self/fd/N, a name that later stands for
// other files; so each name is kept with the file it was first used for, and
// a file is never loaded under a name another file used (a module that cannot
// be unloaded keeps its name for good).
struct LoadedName {
    dev_t device;
    ino_t inode;
    std::string name;
};

std::atomic<uint64_t> loads{0};

// Never destroyed: a call that a request gave up on may still be loading a
// plug-in on its detached thread while the process ends, after exit() has
// run the destructors of objects with static storage.
std::mutex& NamesLock()
{
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

std::vector<LoadedName>& Names()
{
    static std::vector<LoadedName>* const names = new std::vector<LoadedName>;
    return *names;
}

bool NameUsedByOtherFile(const std::string& name, const struct stat& st)
{
    for (const LoadedName& entry : Names()) {
        if (entry.name == name && (entry.device != st.st_dev || entry.inode != st.st_ino))
            return true;
    }
    return false;
}

} // namespace

SharedModule::SharedModule(SharedModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedModule& SharedModule::operator=(SharedModule&& other) noexcept
{
    if (this != &other) {
        Reset();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void* SharedModule::Symbol(const char* name) const
{
    return handle_ ? dlsym(handle_, name) : nullptr;
}

void SharedModule::Reset()
{
    if (handle_) {
        const int saved = errno;
        dlclose(handle_);
        errno = saved;
        handle_ = nullptr;
    }
}

bool ListPluginFiles(const std::string& folder, std::vector<std::string>& names)
{
    names.clear();
    UniqueFd folderFd;
    if (!OpenCheckedFolder(folder, folderFd))
        return false;
    UniqueFd listingFd;
    if (!DuplicateFd(folderFd.Get(), listingFd))
        return false;
    UniqueDir listing(fdopendir(listingFd.Get()));
    if (!listing)
        return false;
    listingFd.Release();
    while (const dirent* entry = readdir(listing.Get())) {
        if (!HasModuleSuffix(entry->d_name))
            continue;
        struct stat st {};
        if (fstatat(folderFd.Get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        names.emplace_back(entry->d_name);
    }
    return true;
}

bool LoadPluginModule(const std::string& folder, const std::string& fileName, SharedModule& out,
    std::string* moduleError)
{
    out.Reset();
    if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    UniqueFd folderFd;
    if (!OpenCheckedFolder(folder, folderFd))
        return false;
    UniqueFd fd(openat(folderFd.Get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return false;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (!IsTrusted(st)) {
        errno = EPERM;
        return false;
    }

    std::lock_guard<std::mutex> guard(NamesLock());
    // A file that is still loaded is taken again under the name it has.
    for (const LoadedName& entry : Names()) {
        if (entry.device != st.st_dev || entry.inode != st.st_ino)
            continue;
        if (void* handle = dlopen(entry.name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
            out.handle_ = handle;
            ++loads;
            return true;
        }
    }
    UniqueFd spare;
    int loadFd = fd.Get();
    while (NameUsedByOtherFile(DescriptorPath(loadFd), st)) {
        UniqueFd next(fcntl(fd.Get(), F_DUPFD_CLOEXEC, loadFd + 1));
        if (!next)
            return false;
        loadFd = next.Get();
        spare = std::move(next);
    }
    const std::string name = DescriptorPath(loadFd);
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        if (moduleError) {
            const char* reason = dlerror();
            *moduleError = reason ? reason : "";
        }
        errno = ENOEXEC;
        return false;
    }
    bool known = false;
    for (const LoadedName& entry : Names())
        known = known || entry.name == name;
    if (!known)
        Names().push_back({st.st_dev, st.st_ino, name});
    out.handle_ = handle;
    ++loads;
    return true;
}

uint64_t PluginLoadCount()
{
    return loads.load();
}

} // namespace platform
