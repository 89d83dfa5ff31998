// tundo-quit: asks the running Tundo-UPnP supervisor of this user to stop, by
// setting its quit event "GlobalTundoQuit". The supervisor then stops its
// children in order and exits. Exit code 0 when the event was set.
#include "platform/Event.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main()
{
    platform::Event quit;
    if (!platform::Event::Create("GlobalTundoQuit", quit)) {
        std::fprintf(stderr, "tundo-quit: cannot reach the quit event: %s\n", std::strerror(errno));
        return 1;
    }
    quit.Set();
    return 0;
}
