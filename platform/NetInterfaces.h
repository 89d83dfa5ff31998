#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// The IPv4 addresses (host byte order, first octet highest) of the interfaces
// that are up, in the order the system lists them. Empty when the system
// cannot be asked.
std::vector<uint32_t> ListUpIPv4Addresses();

} // namespace platform
