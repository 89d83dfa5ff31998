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
    // what was open before. False (errno set) when the file cannot be opened.
    [[nodiscard]] bool Open(const std::string& path);
    bool IsOpen() const { return fd_.IsValid(); }
    void Close() { fd_.Reset(); }
    // The descriptor, -1 when closed; it stays owned by this object.
    int Get() const { return fd_.Get(); }
    // The current size in bytes. False (errno set) when closed or the system fails.
    [[nodiscard]] bool Size(int64_t& bytes) const;
    // Cuts the file to length 0; the next write lands at its start. False
    // (errno set) on failure.
    [[nodiscard]] bool Truncate();

private:
    UniqueFd fd_;
};

} // namespace platform
