// Started by the XThread tests as a separate process:
//   abandon MS   start a thread that ignores its stop event, stop it with a
//                limit of MS, print "stopped" and return 0 from main while the
//                abandoned thread still runs.
#include "foundation/threads/XThread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void IgnoreStop(XEvent&, void*)
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "abandon") != 0)
        return 2;
    XThread thread;
    if (!thread.Start(&IgnoreStop, nullptr, static_cast<std::uint32_t>(std::atoi(argv[2]))))
        return 3;
    thread.Stop();
    std::printf(thread.WasAbandoned() ? "stopped\n" : "not abandoned\n");
    std::fflush(stdout);
    return 0;
}
