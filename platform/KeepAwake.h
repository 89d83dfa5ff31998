#pragma once

#include "platform/UniqueFd.h"

namespace platform {

// Asks the login manager to keep the machine from going idle (and so from
// suspending on idle) while the returned descriptor stays open. Without a
// login manager on the system bus nothing is held and the descriptor is
// invalid; that is not an error.
UniqueFd InhibitIdle(const char* who, const char* why);

} // namespace platform
