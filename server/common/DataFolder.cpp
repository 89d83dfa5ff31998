/*
 * Builds each path by joining names onto the system's application-data folder, and hands an empty
 * root straight back so that the emptiness reaches the caller. The root kept under appDataLock is
 * a separate copy that GetDataFolder does not consult.
 */
#include "server/common/DataFolder.h"

#include "foundation/files/XPath.h"
#include "foundation/files/XSystemFolders.h"

#include <mutex>

std::atomic<int32_t> CurrentCollection {0};

namespace {

std::mutex appDataLock;
XStr appDataFolder;

// The folder of instance n, or empty when the data folder has no name.
XStr InstanceFolder(int32_t n)
{
    XStr folder = GetDataFolder();
    if (folder.IsEmpty() || n == 0)
        return folder;
    return folder.JoinPath(XStr::FromInt64(n).GetText());
}

} // namespace

XStr GetAppDataRoot()
{
    XStr root = GetSystemFolderPath(CSIDL_APPDATA);
    if (root.IsEmpty())
        return root;
    root.Append(u"Tonewright");
    return root;
}

void SetTonewrightAppDataFolder(const XStr& root)
{
    std::lock_guard guard(appDataLock);
    appDataFolder = root;
}

XStr GetTonewrightAppDataFolder()
{
    std::lock_guard guard(appDataLock);
    return appDataFolder;
}

XStr GetDataFolder()
{
    XStr root = GetAppDataRoot();
    if (root.IsEmpty())
        return root;
    return root.JoinPath(u"Ferndex-r8");
}

XStr GetCollectionFolder(int32_t n)
{
    return InstanceFolder(n);
}

XStr GetCollectionFilePath(const char16_t* name)
{
    // The instance number is read once, so the whole path belongs to one instance even when
    // CurrentCollection changes meanwhile.
    XStr folder = InstanceFolder(CurrentCollection.load());
    if (folder.IsEmpty())
        return folder;
    return folder.JoinPath(name);
}
