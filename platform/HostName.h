#pragma once

#include <string>

namespace platform {

// The machine's host name as the system reports it (UTF-8); empty when it
// cannot be read.
std::string HostName();

} // namespace platform
