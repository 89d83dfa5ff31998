#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace testsupport {

namespace {

// The ThreadSanitizer runtime starts a background thread of its own when the
// program makes its first thread (and again in a forked child); it takes no
// lock of ours. Being made first, it has the lowest id after the main thread.
constexpr bool kSanitizerKeepsAThread =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

} // namespace

int ThreadsAlive()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    const long self = ::getpid();
    long lowestOther = 0;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const long id = std::strtol(entry->d_name, nullptr, 10);
        if (id != self && (lowestOther == 0 || id < lowestOther))
            lowestOther = id;
        ++count;
    }
    ::closedir(tasks);
    if (kSanitizerKeepsAThread && lowestOther != 0)
        --count;
    return count;
}

pid_t ForkWithOneThread(const char* who)
{
    const int threads = ThreadsAlive();
    if (threads != 1) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                                 : std::string("(no test running)");
        ADD_FAILURE() << who << " in " << name << ": refused to fork with " << threads
                      << " threads alive; a child that runs more than async-signal-safe code can wait for ever on "
                         "a lock another thread held at the fork. Start the other threads inside the child.";
        errno = EDEADLK;
        return -1;
    }
    return ::fork();
}

} // namespace testsupport
