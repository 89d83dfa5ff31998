/*
 * Implements waiting on file descriptors with a time limit and cancellation. An aborterScope makes
 * an aborter current for its thread, and checkAbort, waitAny and pollAbortable look it up there
 * and throw user_abort once it is signalled. Both waits turn their limit into a fixed end time and
 * poll in a loop, so early wake-ups don't lengthen the wait.
 */
#include "foundation/KTThread.h"

#include "foundation/KTException.h"

#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>

namespace KT {

namespace {

thread_local aborter* current = nullptr;

// poll() that restarts after a signal with the time still left.
int pollUntil(pollfd* fds, std::size_t count, const deadline& until)
{
    for (;;) {
        int n = ::poll(fds, count, until.remainingMs());
        if (n >= 0)
            return n;
        if (errno != EINTR)
            throwErrno(errno);
    }
}

} // namespace

bool waitable::isSignalled() const
{
    return platform::WaitReadable(fd(), 0);
}

aborter::aborter()
{
    try {
        own_.emplace();
    } catch (const std::system_error& e) {
        throwErrno(e.code().value());
    }
    fd_ = own_->Fd();
}

// Shares the other aborter's descriptor and leaves own_ empty, so the other must outlive this one.
// A reset through either clears the signal for both.
aborter::aborter(borrow_t, const aborter& other)
    : fd_(other.fd_)
{
}

void aborter::reset() const
{
    platform::EventFd::Reset(fd_);
}

bool aborter::isSignalled() const
{
    return platform::WaitReadable(fd_, 0);
}

aborter* currentAborter()
{
    return current;
}

void checkAbort()
{
    if (current && current->isSignalled())
        throw user_abort();
}

aborterScope::aborterScope(aborter& a)
    : previous_(current)
{
    // Throwing before the assignment leaves the previous aborter current, which matters because
    // the destructor doesn't run for a constructor that throws.
    if (a.isSignalled())
        throw user_abort();
    current = &a;
}

aborterScope::~aborterScope()
{
    current = previous_;
}

deadline deadline::afterSeconds(double seconds)
{
    // A negative time means no limit. Others round to whole milliseconds: 0.25 gives 250, and
    // 0.0004 gives 0, which is due at once.
    if (seconds < 0)
        return never();
    auto ms = std::llround(seconds * 1000.0);
    return after(std::chrono::milliseconds(ms));
}

deadline deadline::after(std::chrono::milliseconds ms)
{
    deadline d;
    d.at_ = std::chrono::steady_clock::now() + ms;
    return d;
}

int deadline::remainingMs() const
{
    // poll() takes -1 as waiting without limit.
    if (!at_)
        return -1;
    auto left = *at_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    auto ms = std::chrono::round<std::chrono::milliseconds>(left).count();
    // A wait shorter than the rounding would end early; never wait 0 while
    // time is still left, or a caller would spin.
    if (ms == 0)
        ms = 1;
    // The cap is about 24.8 days. A longer wait comes back early from poll(), and the callers'
    // loops then go on until the deadline has expired.
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Returns the index of the first object that is signalled and accepts, so lower indexes win, or -1
// on timeout. The objects are checked before the time, so a timeout of 0 still tests each one
// once.
int waitAny(std::span<waitable* const> waitables, double timeoutSeconds)
{
    const deadline until = deadline::afterSeconds(timeoutSeconds);
    aborter* abort = current;

    if (waitables.empty() && !abort) {
        if (until.isNever()) {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(24));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(until.remainingMs()));
        return -1;
    }

    std::vector<pollfd> fds;
    fds.reserve(waitables.size() + 1);
    if (abort)
        fds.push_back({abort->fd(), POLLIN, 0});
    for (waitable* w : waitables)
        fds.push_back({w->fd(), POLLIN, 0});

    for (;;) {
        // The aborter comes first: cancellation wins over a signalled object.
        if (abort && abort->isSignalled() && abort->accept())
            throw user_abort();
        for (std::size_t i = 0; i < waitables.size(); ++i) {
            // An object that is signalled but whose accept() returns false is passed over, and the
            // wait goes on.
            if (waitables[i]->isSignalled() && waitables[i]->accept())
                return static_cast<int>(i);
        }
        if (until.expired())
            return -1;
        if (pollUntil(fds.data(), fds.size(), until) == 0 && until.expired())
            return -1;
    }
}

// Returns the events poll() reported for fd, or 0 on timeout. These can include POLLERR or
// POLLHUP, which poll() reports unasked, so callers must not assume a requested event occurred.
short pollAbortable(int fd, short events, const deadline& until)
{
    aborter* abort = current;
    pollfd fds[2] = {{fd, events, 0}, {abort ? abort->fd() : -1, POLLIN, 0}};
    for (;;) {
        checkAbort();
        fds[0].revents = 0;
        int n = pollUntil(fds, abort ? 2 : 1, until);
        // Tested before fd, so cancellation wins when both become ready in the same poll.
        if (abort && fds[1].revents != 0)
            throw user_abort();
        if (n > 0 && fds[0].revents != 0)
            return fds[0].revents;
        if (until.expired())
            return 0;
    }
}

} // namespace KT
