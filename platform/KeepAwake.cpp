/*
 * Asks logind over the system bus for a blocking idle inhibitor and returns the descriptor that
 * holds it. Any failure on the way yields an invalid descriptor.
 */
#include "platform/KeepAwake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

namespace platform {

UniqueFd InhibitIdle(const char* who, const char* why)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return UniqueFd();
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    UniqueFd held;
    int rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "idle", who, why,
                                "block");
    if (rc >= 0) {
        int fd = -1;
        // The reply's descriptor belongs to the message: keep a copy of it.
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
            held.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return held;
}

} // namespace platform
