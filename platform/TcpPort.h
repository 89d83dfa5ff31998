#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>

namespace platform {

// Binds a TCP socket to port on every IPv4 address without listening, which
// holds the port for this process in out: connections to it are refused
// meanwhile. False (errno set; EADDRINUSE when another process has it) when
// the port cannot be bound.
[[nodiscard]] bool ReserveTcpPort(uint16_t port, UniqueFd& out);

} // namespace platform
