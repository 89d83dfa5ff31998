// tundo-quit: asks the running Tundo-UPnP supervisor of this user to stop, by
// setting its quit event "GlobalTundoQuit". The supervisor then stops its
// children in order and exits. Exit code 0 when the event was set.
#include "platform/Event.h"

#include <cstdio>
#include <exception>

int main()
{
    try {
        platform::Event::Create("GlobalTundoQuit").Set();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tundo-quit: cannot reach the quit event: %s\n", e.what());
        return 1;
    }
    return 0;
}
