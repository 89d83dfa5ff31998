// A small program that the kernel-object tests start as a separate process:
//   hold-mutex NAME        acquire the named mutex, print "held", wait to be killed
//   set-event NAME         set the named event and exit 0
//   wait-event NAME MS     print "waiting", exit 0 when the event is set within MS, else 1
//   idle                   print "ready", wait to be killed
#include "platform/Event.h"
#include "platform/Mutex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

void Say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string command = argv[1];
    try {
        if (command == "hold-mutex" && argc == 3) {
            platform::Mutex mutex = platform::Mutex::Create(argv[2]);
            mutex.Acquire();
            Say("held");
            for (;;)
                ::pause();
        }
        if (command == "set-event" && argc == 3) {
            platform::Event event = platform::Event::Create(argv[2]);
            event.Set();
            return 0;
        }
        if (command == "wait-event" && argc == 4) {
            platform::Event event = platform::Event::Create(argv[2]);
            Say("waiting");
            return event.Wait(std::atoi(argv[3])) ? 0 : 1;
        }
        if (command == "idle" && argc == 2) {
            Say("ready");
            for (;;)
                ::pause();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "helper: %s\n", e.what());
        return 3;
    }
    return 2;
}
