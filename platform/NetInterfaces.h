#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// The IPv4 addresses (host byte order, first octet highest) of the interfaces
// that are up, in the order the system lists them. False (errno set, out
// empty) when the system cannot be asked.
[[nodiscard]] bool ListUpIPv4Addresses(std::vector<uint32_t>& out);

} // namespace platform
