/*
 * Reads a file's modification time, inode and device into one comparable value, giving the
 * all-zero stamp for an empty path, a failed stat or anything but a regular file.
 */
#include "platform/FileStamp.h"

#include <sys/stat.h>

namespace platform {

FileStamp GetFileStamp(const std::string& path)
{
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    FileStamp stamp;
    // The seconds are widened before the multiplication; 2 s and 5 ns become 2000000005.
    stamp.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.inode = static_cast<uint64_t>(info.st_ino);
    stamp.device = static_cast<uint64_t>(info.st_dev);
    return stamp;
}

} // namespace platform
