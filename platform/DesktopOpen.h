#pragma once

#include <string>

namespace platform {

// Opens a web address, file or folder with the desktop's default application:
// starts "xdg-open" (found in PATH) with the target as its one argument,
// never through a shell, inheriting no descriptor beyond standard input,
// output and error; the child is reaped in the background. A target that is
// empty or begins with '-' (which xdg-open would read as an option) is
// refused (errno EINVAL). False (errno set) when nothing could be started.
[[nodiscard]] bool OpenWithDesktop(const std::string& target);

} // namespace platform
