#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>

namespace platform {

// Binds a TCP socket to port on every IPv4 address without listening, which
// holds the port for this process: connections to it are refused meanwhile.
// Invalid, with errorNumber set (EADDRINUSE when another process has it),
// when the port cannot be bound.
UniqueFd ReserveTcpPort(uint16_t port, int& errorNumber);

} // namespace platform
