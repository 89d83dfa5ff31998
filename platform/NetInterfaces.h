#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One IPv4 address of an interface that is up (addresses in host byte order,
// first octet highest).
struct IPv4Interface {
    uint32_t index = 0;   // the system's interface index
    std::string name;     // such as "lo" or "eth0"
    uint32_t address = 0;
    uint32_t netmask = 0;
    bool loopback = false;
    bool multicast = false; // the interface carries multicast
};

// The IPv4 addresses of the interfaces that are up, in the order the system
// lists them (an interface with two addresses gives two entries). False
// (errno set, out empty) when the system cannot be asked.
[[nodiscard]] bool ListIPv4Interfaces(std::vector<IPv4Interface>& out);

// The addresses alone, in the same order. False (errno set, out empty) when
// the system cannot be asked.
[[nodiscard]] bool ListUpIPv4Addresses(std::vector<uint32_t>& out);

} // namespace platform
