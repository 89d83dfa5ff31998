#include "platform/UniqueDir.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>

namespace platform {

UniqueDir OpenFolderForListing(const char* path)
{
    UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return UniqueDir();
    DIR* dir = fdopendir(fd.Get());
    if (!dir)
        return UniqueDir();
    fd.Release();
    return UniqueDir(dir);
}

} // namespace platform
