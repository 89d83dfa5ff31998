/*
 * Implements a manual-reset event over two backings: an eventfd within one process, and a one-byte
 * state file watched by inotify between processes. Setting or resetting a named event writes that
 * byte, which makes the watch descriptors of its handles readable; a waiter then reads the byte
 * again to learn the state. Termination signals reach an event through a duplicated descriptor
 * held in globals that the handler reads.
 */
#include "platform/Event.h"

#include "platform/RuntimeFolder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

namespace {

void WriteState(int fd, char state)
{
    // One byte at offset 0: a single pwrite is atomic for readers.
    while (::pwrite(fd, &state, 1, 0) < 0 && errno == EINTR) {
    }
}

// The descriptor the termination signals set; named events write their state
// file, unnamed ones signal their eventfd.
std::atomic<int> terminationFd{-1};
std::atomic<bool> terminationNamed{false};

void OnTerminationSignal(int)
{
    // A handler can run between a failed call and the check of its errno, so the value is put back
    // at the end.
    int saved = errno;
    int fd = terminationFd.load();
    if (fd >= 0) {
        if (terminationNamed.load())
            WriteState(fd, '1');
        else
            EventFd::Signal(fd);
    }
    errno = saved;
}

} // namespace

bool Event::Create(const std::string& name, Event& out, bool initiallySet, Origin* origin)
{
    // Built in a local and moved out last, so a failure leaves the caller's event as it was.
    Event event;
    if (name.empty()) {
        event.unnamed_.emplace();
        if (!EventFd::Create(*event.unnamed_))
            return false;
        if (initiallySet)
            event.unnamed_->Signal();
        if (origin)
            *origin = Origin::created;
        out = std::move(event);
        return true;
    }
    if (!IsValidObjectName(name)) {
        errno = EINVAL;
        return false;
    }

    const std::string stateFile = "event." + name;
    bool first = false;
    // The first live handle decides the state; a file left by processes that
    // have ended means nothing.
    if (!internal::NamedObjectFiles::Open(stateFile, event.files_, first,
            [&](int stateFd) { WriteState(stateFd, initiallySet ? '1' : '0'); }))
        return false;
    // Changes from here on wake a waiter; IsSet reads the state itself, so one
    // made before the watch is not missed either.
    event.watchFd_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!event.watchFd_)
        return false;
    int folder = -1;
    std::filesystem::path folderPath;
    if (!OpenRuntimeFolder(folder, folderPath))
        return false;
    // inotify_add_watch takes a path rather than a descriptor, so the state file is named in full
    // here.
    const std::string path = (folderPath / stateFile).string();
    if (::inotify_add_watch(event.watchFd_.Get(), path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DONT_FOLLOW) < 0)
        return false;
    if (origin)
        *origin = first ? Origin::created : Origin::existed;
    out = std::move(event);
    return true;
}

void Event::Set() const
{
    if (unnamed_)
        unnamed_->Signal();
    else if (files_.IsOpen())
        WriteState(StateFd(), '1');
}

void Event::Reset() const
{
    if (unnamed_)
        unnamed_->Reset();
    else if (files_.IsOpen())
        WriteState(StateFd(), '0');
}

bool Event::IsSet() const
{
    if (unnamed_)
        return unnamed_->IsSignalled();
    if (!files_.IsOpen())
        return false;
    // The reports are drained before the state is read. The other way round, a change between the
    // two steps would lose its report while the old state is returned, and Wait would sleep
    // through it.
    char reports[4096];
    while (::read(watchFd_.Get(), reports, sizeof reports) > 0) {
    }
    char state = '0';
    ssize_t got;
    do
        got = ::pread(StateFd(), &state, 1, 0);
    while (got < 0 && errno == EINTR);
    // An empty file or a failed read counts as not set.
    return got == 1 && state == '1';
}

int Event::WaitFd() const
{
    return unnamed_ ? unnamed_->Fd() : watchFd_.Get();
}

bool Event::Wait(int timeoutMs) const
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so wake-ups that do not find the event set cannot prolong the
    // wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (IsSet())
            return true;
        int wait = -1;
        if (timeoutMs >= 0) {
            // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with 0. A timeout of 0
            // checks the state once and returns without polling.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            wait = static_cast<int>(left);
        }
        pollfd p{WaitFd(), POLLIN, 0};
        // A wake-up or an interruption only leads back to IsSet; another error ends the wait with
        // the state as it is now.
        if (::poll(&p, 1, wait) < 0 && errno != EINTR)
            return IsSet();
    }
}

bool Event::SetOnTerminationSignals() const
{
    int source = unnamed_ ? unnamed_->Fd() : StateFd();
    // The handler needs a descriptor of its own, since this Event may be closed before a signal
    // arrives.
    int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    terminationNamed.store(!unnamed_.has_value());
    int old = terminationFd.exchange(fd);
    if (old >= 0)
        ::close(old);
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    // Interrupted reads and writes resume by themselves, but poll still returns EINTR, which is
    // what lets Wait look at the state again.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace platform
