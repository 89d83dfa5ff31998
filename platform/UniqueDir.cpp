#include "platform/UniqueDir.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>

namespace platform {

bool OpenFolderForListing(const char* path, UniqueDir& out)
{
    UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    DIR* dir = fdopendir(fd.Get());
    if (!dir)
        return false;
    fd.Release();
    out.Reset(dir);
    return true;
}

} // namespace platform
