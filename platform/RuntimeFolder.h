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

// Creates the folder (mode 0700) when it is missing and opens it, then checks
// that it is a real folder, not a symbolic link, owned by the effective user,
// with no access for group or others. Throws std::system_error, with the path
// in its text, when it cannot be made or a check fails.
UniqueFd OpenPrivateFolder(const std::filesystem::path& path);

// The runtime folder of this process: made, checked and opened on first use
// and kept open (as RuntimeFolderFd) for the life of the process. Throws as
// OpenPrivateFolder; a failed first use is tried again on the next call.
const std::filesystem::path& RuntimeFolder();
int RuntimeFolderFd();

// True when name may name an object in the runtime folder: 1 to 100
// characters of A-Z a-z 0-9 and "-_.{}", not starting with a dot.
bool IsValidObjectName(const std::string& name);

} // namespace platform
