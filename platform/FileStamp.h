#pragma once

#include <cstdint>
#include <string>

namespace platform {

// What identifies one version of a file for change detection: its
// modification time in nanoseconds and its inode and device. A file replaced
// through a temporary file and a rename gets a new inode, so two saves within
// the file system's time granularity still give two different stamps.
struct FileStamp {
    int64_t modifiedNs = 0;
    uint64_t inode = 0;
    uint64_t device = 0;

    bool IsZero() const { return modifiedNs == 0 && inode == 0 && device == 0; }
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at path; all zero when there is none.
FileStamp GetFileStamp(const std::string& path);

} // namespace platform
