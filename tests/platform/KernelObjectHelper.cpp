// A small program that the kernel-object tests start as a separate process:
//   hold-mutex NAME        acquire the named mutex, print "held", wait to be killed
//   set-event NAME         set the named event and exit 0
//   wait-event NAME MS     print "waiting", exit 0 when the event is set within MS, else 1
//   open-mutex NAME        open the named mutex without taking it, print "open", wait to be killed
//   churn NAME FILE N      N times: open the named mutex, take it, add 1 to the number in FILE
//                          (read, yield, write back), let it go and close it; exit 0
//   idle                   print "ready", wait to be killed
#include "platform/Event.h"
#include "platform/Mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

void Say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Adds 1 to the decimal number in a file, in two steps with a yield between
// them, so that two processes doing it at once without exclusion lose counts.
bool AddOne(const char* path)
{
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    const long value = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    ::sched_yield();
    const std::string next = std::to_string(value + 1);
    const bool written = ::ftruncate(fd, 0) == 0
        && ::pwrite(fd, next.data(), next.size(), 0) == static_cast<ssize_t>(next.size());
    ::close(fd);
    return got >= 0 && written;
}

// Ends the helper with code 3 and the reason when a kernel object fails.
[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "helper: %s: %s\n", what, std::strerror(errno));
    std::exit(3);
}

platform::Mutex OpenMutex(const char* name)
{
    platform::Mutex mutex;
    if (!platform::Mutex::Create(name, mutex))
        Fail("mutex");
    return mutex;
}

void Take(platform::Mutex& mutex)
{
    if (mutex.Acquire() != platform::Mutex::WaitResult::acquired)
        Fail("acquire");
}

platform::Event OpenEvent(const char* name)
{
    platform::Event event;
    if (!platform::Event::Create(name, event))
        Fail("event");
    return event;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string command = argv[1];
    if (command == "hold-mutex" && argc == 3) {
        platform::Mutex mutex = OpenMutex(argv[2]);
        Take(mutex);
        Say("held");
        for (;;)
            ::pause();
    }
    if (command == "open-mutex" && argc == 3) {
        platform::Mutex mutex = OpenMutex(argv[2]);
        Say("open");
        for (;;)
            ::pause();
    }
    if (command == "churn" && argc == 5) {
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            platform::Mutex mutex = OpenMutex(argv[2]);
            Take(mutex);
            if (!AddOne(argv[3]))
                return 4;
            mutex.Release();
        }
        return 0;
    }
    if (command == "set-event" && argc == 3) {
        OpenEvent(argv[2]).Set();
        return 0;
    }
    if (command == "wait-event" && argc == 4) {
        platform::Event event = OpenEvent(argv[2]);
        Say("waiting");
        return event.Wait(std::atoi(argv[3])) ? 0 : 1;
    }
    if (command == "idle" && argc == 2) {
        Say("ready");
        for (;;)
            ::pause();
    }
    return 2;
}
