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

// The stored name of an entry of folder that matches fileName without regard
// to ASCII case (the exact name first). 0, ENOENT, or another errno value.
int FindEntry(const std::string& folder, const std::string& fileName, EntryKind kind, std::string& found)
{
    UniqueDir dir;
    if (!OpenFolderForListing(folder.c_str(), dir))
        return errno;
    int folderFd = dirfd(dir.Get());
    if (IsKind(folderFd, fileName.c_str(), kind)) {
        found = fileName;
        return 0;
    }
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
    int Acquire(const std::string& root, RegistryScope scope)
    {
        fd_ = UniqueFd(open((root + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FileMode(scope)));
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

// Walks the components from the root; with create, makes the missing ones.
int ResolveKey(const std::string& root, RegistryScope scope, const std::vector<std::string>& components,
    bool create, std::string& folder)
{
    folder = root;
    struct stat st {};
    if (stat(root.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    for (const std::string& component : components) {
        std::string wanted = EncodeRegistryName(component);
        std::string found;
        int err = FindEntry(folder, wanted, EntryKind::Folder, found);
        if (err == ENOENT && create) {
            if (mkdir((folder + "/" + wanted).c_str(), FolderMode(scope)) != 0 && errno != EEXIST)
                return errno;
            found = wanted;
            err = 0;
        }
        if (err != 0)
            return err;
        folder += "/" + found;
    }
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
    std::string folder;
    int err = ResolveKey(rootFolder, scope, components, false, folder);
    if (err == ENOENT) {
        if (!MayWrite(scope))
            return Succeeded(EACCES);
        err = MakeFolderTree(rootFolder, FolderMode(scope));
        StoreLock lock;
        if (err == 0)
            err = lock.Acquire(rootFolder, scope);
        if (err == 0)
            err = ResolveKey(rootFolder, scope, components, true, folder);
    }
    if (err != 0)
        return Succeeded(err);
    out.root_ = rootFolder;
    out.folder_ = folder;
    out.scope_ = scope;
    return true;
}

namespace {

// Checks that the key may be written, takes the store's lock and finds the
// stored file name of a value: 0 when it exists, ENOENT (with the name a new
// value gets) when it does not, another errno value on failure.
int LockValue(const std::string& root, const std::string& folder, RegistryScope scope, const std::string& name,
    StoreLock& lock, std::string& fileName)
{
    if (folder.empty())
        return EBADF;
    if (!MayWrite(scope))
        return EACCES;
    int err = lock.Acquire(root, scope);
    if (err != 0)
        return err;
    fileName = ValueFileName(name);
    std::string found;
    err = FindEntry(folder, fileName, EntryKind::File, found);
    if (err == 0)
        fileName = found;
    return err;
}

} // namespace

bool RegistryKey::SetValue(const std::string& name, uint32_t type, std::string_view data) const
{
    StoreLock lock;
    std::string fileName;
    int err = LockValue(root_, folder_, scope_, name, lock, fileName);
    if (err != 0 && err != ENOENT)
        return Succeeded(err);
    std::string bytes;
    bytes.reserve(4 + data.size());
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>((type >> (8 * i)) & 0xFF);
    bytes.append(data);
    return ReplaceFileContents(folder_ + "/" + fileName, bytes, FileMode(scope_));
}

bool RegistryKey::DeleteValue(const std::string& name) const
{
    StoreLock lock;
    std::string fileName;
    int err = LockValue(root_, folder_, scope_, name, lock, fileName);
    if (err != 0)
        return Succeeded(err);
    std::string path = folder_ + "/" + fileName;
    if (unlink(path.c_str()) != 0)
        return false;
    (void)SyncParentFolder(path);
    return true;
}

bool RegistryKey::QueryValue(const std::string& name, uint32_t& type, std::string& data) const
{
    type = 0;
    data.clear();
    if (folder_.empty())
        return Succeeded(EBADF);
    std::string fileName;
    int err = FindEntry(folder_, ValueFileName(name), EntryKind::File, fileName);
    if (err != 0)
        return Succeeded(err);
    UniqueFd fd(open((folder_ + "/" + fileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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
