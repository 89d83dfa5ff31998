#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A log file that every write appends to (O_APPEND), so lines of several
// writers never overwrite each other. Created 0600 when missing; never
// inherited by child processes. Other processes may read, write, rename and
// delete it while it is open.
class AppendFile {
public:
    // Opens path for reading and appending, creating it when missing; closes
    // what was open before. False when the file cannot be opened.
    bool Open(const std::string& path);
    bool IsOpen() const { return fd_.IsValid(); }
    void Close() { fd_.Reset(); }
    // The descriptor, -1 when closed; it stays owned by this object.
    int Get() const { return fd_.Get(); }
    // The current size in bytes, -1 when closed or the system fails.
    int64_t Size() const;
    // Cuts the file to length 0; the next write lands at its start.
    bool Truncate();

private:
    UniqueFd fd_;
};

// Writes all bytes to a descriptor (retrying short writes and EINTR); false on
// any failure or for a descriptor below 0.
bool WriteAll(int fd, const void* bytes, size_t length);

} // namespace platform
