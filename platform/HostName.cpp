/*
 * Asks the system for the host name, giving an empty string on failure.
 */
#include "platform/HostName.h"

#include <climits>
#include <unistd.h>

namespace platform {

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, which ends the string.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace platform
