#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

// PF_EXITING in the kernel's flags of a task (the ninth field of its stat
// file). The kernel sets it when the thread enters its exit, after every
// step of its end in user space (its thread-local destructors, the
// sanitizers' own thread end) and before it wakes a thread waiting in
// join: a thread with the flag runs none of our code again and holds no lock
// it could still let go.
constexpr unsigned long kTaskExiting = 0x4;

// How long a joined thread may take to leave /proc/self/task before the
// fork is refused anyway; it takes microseconds unless the machine is
// loaded.
constexpr std::chrono::milliseconds kExitingThreadsWait{1000};

enum class TaskState { Running, Exiting, Gone };

TaskState StateOf(long id)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", id);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? TaskState::Gone : TaskState::Running;
    char text[1024];
    const ssize_t length = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (length <= 0)
        return length == 0 || errno == ESRCH ? TaskState::Gone : TaskState::Running;
    text[length] = '\0';
    // "id (name) state ppid pgrp session tty tpgid flags ...": the name may
    // hold blanks and parentheses, so the fields are read after the last ")".
    const char* fields = std::strrchr(text, ')');
    char state = 0;
    unsigned long flags = 0;
    if (fields == nullptr || std::sscanf(fields + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2)
        return TaskState::Running;
    return (flags & kTaskExiting) != 0 ? TaskState::Exiting : TaskState::Running;
}

// The threads /proc/self/task lists, the sanitizer runtime's own background
// thread, if any, not counted.
struct ThreadCount {
    int running = 0; // may still run code and hold locks
    int exiting = 0; // on their way out (a joined thread, for a moment)
};

// False when /proc/self/task cannot be read.
bool CountThreads(ThreadCount& count)
{
    count = {};
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    const long self = ::getpid();
    std::vector<long> others;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const long id = std::strtol(entry->d_name, nullptr, 10);
        if (id == self)
            ++count.running;
        else
            others.push_back(id);
    }
    ::closedir(tasks);
    if (kSanitizerKeepsAThread && !others.empty())
        others.erase(std::min_element(others.begin(), others.end()));
    for (const long id : others) {
        switch (StateOf(id)) {
        case TaskState::Running:
            ++count.running;
            break;
        case TaskState::Exiting:
            ++count.exiting;
            break;
        case TaskState::Gone:
            break;
        }
    }
    return true;
}

} // namespace

int ThreadsAlive()
{
    ThreadCount count;
    return CountThreads(count) ? count.running : -1;
}

pid_t ForkWithOneThread(const char* who)
{
    ThreadCount count;
    bool read = CountThreads(count);
    // A joined thread stays listed for a moment after join returns: the
    // kernel wakes the joiner before it takes the thread off the list, and
    // tells nobody when it has. So while every other thread listed is on its
    // way out, the list is read again after pauses that grow from 50 us, for
    // about a second at most; a thread still running is refused at once.
    const auto until = std::chrono::steady_clock::now() + kExitingThreadsWait;
    std::chrono::microseconds pause{50};
    while (read && count.running == 1 && count.exiting > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds{20000});
        read = CountThreads(count);
    }
    if (!read || count.running != 1 || count.exiting != 0) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                                 : std::string("(no test running)");
        const int threads = read ? count.running + count.exiting : -1;
        const std::string exiting =
            count.exiting > 0 ? " (" + std::to_string(count.exiting) + " still ending after a second)" : "";
        ADD_FAILURE() << who << " in " << name << ": refused to fork with " << threads << " threads alive" << exiting
                      << "; a child that runs more than async-signal-safe code can wait for ever on a lock another "
                         "thread held at the fork. Start the other threads inside the child.";
        errno = EDEADLK;
        return -1;
    }
    return ::fork();
}

} // namespace testsupport
