/*
 * Opens a folder by descriptor and wraps it in a directory stream, with both entry points sharing
 * one path.
 */
#include "platform/UniqueDir.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>

namespace platform {

bool OpenFolderForListing(const char* path, UniqueDir& out)
{
    return OpenFolderForListingAt(AT_FDCWD, path, out);
}

bool OpenFolderForListingAt(int folderFd, const char* path, UniqueDir& out)
{
    UniqueFd fd(openat(folderFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    DIR* dir = fdopendir(fd.Get());
    if (!dir)
        return false;
    // The stream owns the descriptor from here; keeping it would close it twice.
    fd.Release();
    out.Reset(dir);
    return true;
}

} // namespace platform
