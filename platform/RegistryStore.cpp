#include "platform/RegistryStore.h"

#include "platform/DurableFile.h"
#include "platform/UniqueDir.h"
#include "platform/UniqueFd.h"
#include "platform/XdgFolders.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr const char* kValueSuffix = ".value";
constexpr const char* kLockName = ".lock";
// The default (unnamed) value of a key.
constexpr const char* kDefaultValueFile = "(default)"; // '(' is never stored plain

bool IsMachine(RegistryScope scope)
{
    return scope == RegistryScope::Machine;
}

mode_t FolderMode(RegistryScope scope)
{
    return IsMachine(scope) ? 0755 : 0700;
}

mode_t FileMode(RegistryScope scope)
{
    return IsMachine(scope) ? 0644 : 0600;
}

bool MayWrite(RegistryScope scope)
{
    return !IsMachine(scope) || geteuid() == 0;
}

enum class EntryKind { Folder, File };

bool IsKind(int folderFd, const char* name, EntryKind kind)
{
    struct stat st {};
    if (fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return kind == EntryKind::Folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// The stored name of an entry of the open folder folderFd that matches
// fileName without regard to ASCII case (the exact name first). 0, ENOENT, or
// another errno value.
int FindEntry(int folderFd, const std::string& fileName, EntryKind kind, std::string& found)
{
    if (IsKind(folderFd, fileName.c_str(), kind)) {
        found = fileName;
        return 0;
    }
    UniqueDir dir;
    if (!OpenFolderForListingAt(folderFd, ".", dir))
        return errno;
    errno = 0;
    while (dirent* entry = readdir(dir.Get())) {
        if (strcasecmp(entry->d_name, fileName.c_str()) == 0 && IsKind(folderFd, entry->d_name, kind)) {
            found = entry->d_name;
            return 0;
        }
    }
    return errno != 0 ? errno : ENOENT;
}

std::string ValueFileName(const std::string& name)
{
    return (name.empty() ? std::string(kDefaultValueFile) : EncodeRegistryName(name)) + kValueSuffix;
}

int MakeFolderTree(const std::string& folder, mode_t mode)
{
    if (folder.empty())
        return ENOENT;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        std::string part = folder.substr(0, pos);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Holds the store's lock file for the life of the object.
class StoreLock {
public:
    int Acquire(int rootFd, RegistryScope scope)
    {
        fd_ = UniqueFd(openat(rootFd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FileMode(scope)));
        if (!fd_)
            return errno;
        while (flock(fd_.Get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return errno;
        }
        return 0;
    }

private:
    UniqueFd fd_;
};

// Opens a key folder below the open folder parentFd. A symbolic link is
// refused (ELOOP), never followed: a link planted in the store would send
// the values written to the key somewhere else.
int OpenKeyFolder(int parentFd, const std::string& name, UniqueFd& out)
{
    UniqueFd fd(openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        const bool link = fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        return link ? ELOOP : err;
    }
    out = std::move(fd);
    return 0;
}

// Walks the components from the root folder, each opened relative to the
// one before; with create, makes the missing ones. keyFd is the key's folder,
// path where it lies.
int ResolveKey(int rootFd, const std::string& root, RegistryScope scope, const std::vector<std::string>& components,
    bool create, UniqueFd& keyFd, std::string& path)
{
    UniqueFd current(openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return errno;
    path = root;
    for (const std::string& component : components) {
        std::string wanted = EncodeRegistryName(component);
        std::string found;
        int err = FindEntry(current.Get(), wanted, EntryKind::Folder, found);
        if (err == ENOENT && create) {
            if (mkdirat(current.Get(), wanted.c_str(), FolderMode(scope)) != 0 && errno != EEXIST)
                return errno;
            found = wanted;
            err = 0;
        }
        if (err != 0)
            return err;
        UniqueFd next;
        err = OpenKeyFolder(current.Get(), found, next);
        if (err != 0)
            return err;
        current = std::move(next);
        path += "/" + found;
    }
    keyFd = std::move(current);
    return 0;
}

} // namespace

std::string EncodeRegistryName(std::string_view name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == ' ' || c == '{' || c == '}' || c == '+' || c == ',' || c == '=' || c == '@'
            || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.empty())
        out.push_back('%'); // never produced otherwise: a lone '%' stands for the empty name
    return out;
}

std::string RegistryRootFolder(RegistryScope scope)
{
    if (IsMachine(scope))
        return "/etc/Vellumbra/Tonewright";
    std::string config = ConfigHomeFolder();
    if (config.empty())
        return {};
    return (config == "/" ? "" : config) + "/Vellumbra/Tonewright";
}

namespace {

// The one way the public functions report: true for 0, else false with errno.
bool Succeeded(int err)
{
    if (err == 0)
        return true;
    errno = err;
    return false;
}

} // namespace

bool RegistryKey::Open(RegistryScope scope, const std::vector<std::string>& components, RegistryKey& out)
{
    return OpenIn(RegistryRootFolder(scope), scope, components, out);
}

bool RegistryKey::OpenIn(const std::string& rootFolder, RegistryScope scope,
    const std::vector<std::string>& components, RegistryKey& out)
{
    if (rootFolder.empty() || rootFolder.front() != '/')
        return Succeeded(ENOENT);
    UniqueFd rootFd(open(rootFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int err = rootFd ? 0 : errno;
    UniqueFd keyFd;
    std::string path;
    if (err == 0)
        err = ResolveKey(rootFd.Get(), rootFolder, scope, components, false, keyFd, path);
    if (err == ENOENT) {
        if (!MayWrite(scope))
            return Succeeded(EACCES);
        err = MakeFolderTree(rootFolder, FolderMode(scope));
        if (err == 0 && !rootFd) {
            rootFd.Reset(open(rootFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            err = rootFd ? 0 : errno;
        }
        StoreLock lock;
        if (err == 0)
            err = lock.Acquire(rootFd.Get(), scope);
        if (err == 0)
            err = ResolveKey(rootFd.Get(), rootFolder, scope, components, true, keyFd, path);
    }
    if (err != 0)
        return Succeeded(err);
    out.root_ = std::move(rootFd);
    out.key_ = std::move(keyFd);
    out.folder_ = path;
    out.scope_ = scope;
    return true;
}

namespace {

// Checks that the key may be written, takes the store's lock and finds the
// stored file name of a value: 0 when it exists, ENOENT (with the name a new
// value gets) when it does not, another errno value on failure.
int LockValue(int rootFd, int keyFd, RegistryScope scope, const std::string& name, StoreLock& lock,
    std::string& fileName)
{
    if (rootFd < 0 || keyFd < 0)
        return EBADF;
    if (!MayWrite(scope))
        return EACCES;
    int err = lock.Acquire(rootFd, scope);
    if (err != 0)
        return err;
    fileName = ValueFileName(name);
    std::string found;
    err = FindEntry(keyFd, fileName, EntryKind::File, found);
    if (err == 0)
        fileName = found;
    return err;
}

} // namespace

bool RegistryKey::SetValue(const std::string& name, uint32_t type, std::string_view data) const
{
    StoreLock lock;
    std::string fileName;
    int err = LockValue(root_.Get(), key_.Get(), scope_, name, lock, fileName);
    if (err != 0 && err != ENOENT)
        return Succeeded(err);
    std::string bytes;
    bytes.reserve(4 + data.size());
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>((type >> (8 * i)) & 0xFF);
    bytes.append(data);
    return ReplaceFileContentsAt(key_.Get(), fileName, bytes, FileMode(scope_));
}

bool RegistryKey::DeleteValue(const std::string& name) const
{
    StoreLock lock;
    std::string fileName;
    int err = LockValue(root_.Get(), key_.Get(), scope_, name, lock, fileName);
    if (err != 0)
        return Succeeded(err);
    if (unlinkat(key_.Get(), fileName.c_str(), 0) != 0)
        return false;
    (void)SyncFile(key_.Get());
    return true;
}

bool RegistryKey::QueryValue(const std::string& name, uint32_t& type, std::string& data) const
{
    type = 0;
    data.clear();
    if (!key_)
        return Succeeded(EBADF);
    std::string fileName;
    int err = FindEntry(key_.Get(), ValueFileName(name), EntryKind::File, fileName);
    if (err != 0)
        return Succeeded(err);
    UniqueFd fd(openat(key_.Get(), fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    std::string bytes;
    if (!ReadAll(fd.Get(), bytes))
        return false;
    if (bytes.size() < 4)
        return Succeeded(EINVAL);
    for (int i = 0; i < 4; ++i)
        type |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    data = bytes.substr(4);
    return true;
}

} // namespace platform
