#pragma once

#include "platform/UniqueFd.h"

#include <filesystem>
#include <string>

// The per-user runtime folder that holds the named mutexes and events and the
// control socket. Every file in it is opened O_NOFOLLOW | O_CLOEXEC.
namespace platform {

// Where the runtime folder lies: "$XDG_RUNTIME_DIR/Tundo" when XDG_RUNTIME_DIR
// is an absolute path, else "/tmp/Tundo-<uid>". Reads the environment each time.
std::filesystem::path RuntimeFolderPath();

// What OpenPrivateFolder does with a folder of the effective user that
// group or others may use.
enum class WiderAccess {
    Refuse,     // EPERM
    NarrowToOwn // set to 0700 and used
};

// Creates the folder (mode 0700) when it is missing and opens it into out,
// then checks that it is a real folder, not a symbolic link, owned by the
// effective user, with no access for group or others (or narrows it to 0700,
// as wider says). False with errno set when it cannot be made or opened (the
// system's reason), is not a real folder (ENOTDIR), or belongs to another
// user or is open to others (EPERM).
[[nodiscard]] bool OpenPrivateFolder(const std::filesystem::path& path, UniqueFd& out,
    WiderAccess wider = WiderAccess::Refuse);

// The runtime folder of this process: made, checked and opened on the first
// call that succeeds, then kept open for the life of the process, so every
// later call gives the same folder. fd is its descriptor (the process keeps
// it; never close it) and path where it lies. False (errno set) as
// OpenPrivateFolder; a failed call is tried again on the next.
[[nodiscard]] bool OpenRuntimeFolder(int& fd, std::filesystem::path& path);

// True when name may name an object in the runtime folder: 1 to 100
// characters of A-Z a-z 0-9 and "-_.{}", not starting with a dot.
bool IsValidObjectName(const std::string& name);

} // namespace platform
