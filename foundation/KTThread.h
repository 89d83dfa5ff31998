#pragma once

#include "platform/EventFd.h"

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>

// Threads and cancellation of the KT layer.
//
// Cancellation: every thread may have a current aborter, a manual-reset event
// that another thread signals to cancel whatever the thread is blocked in.
// Every blocking KT operation watches it and throws KT::user_abort once it is
// signalled. A blocking call built on poll() takes part like this:
//
//     // waits for the socket, or throws KT::user_abort when cancelled
//     short revents = KT::pollAbortable(socketFd, POLLIN, timeoutMs);
//     if (revents == 0) ... the time ran out ...
//
// or, with its own poll set, by adding KT::currentAborter()->fd() (when the
// thread has an aborter) and calling KT::checkAbort() after every wake-up.
// The aborter's descriptor stays readable for as long as it is signalled, so
// every later wait of the cancelled thread sees it too, until reset().
namespace KT {

// An object that KT::waitAny can wait for: it exposes a descriptor that poll()
// watches. The descriptor must be readable whenever the object may have become
// signalled (for an eventfd: exactly while signalled).
class waitable {
public:
    virtual ~waitable() = default;

    // The descriptor poll() watches (POLLIN).
    virtual int fd() const = 0;
    // True when the object is signalled now; never waits. The default asks
    // poll() whether fd() is readable. Objects whose descriptor only reports
    // changes (inotify) override it and consume those reports here.
    virtual bool isSignalled() const;
    // Called by waitAny when the object is signalled: false means "not ready
    // after all" and the wait goes on. Every class of this system answers true.
    virtual bool accept() { return true; }
};

// Any descriptor as a waitable that counts as signalled while it is readable
// (an eventfd, the read end of a pipe, a pidfd).
class fdWaitable : public waitable {
public:
    explicit fdWaitable(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }

private:
    int fd_;
};

// A manual-reset event used to cancel a thread's blocking operations. It owns
// an eventfd, or borrows the event of another aborter and never closes it.
// Not copyable or movable, since a thread may hold a pointer to it as its
// current aborter; keep it in a std::optional where it is optional.
class aborter : public waitable {
public:
    struct borrow_t {};
    static constexpr borrow_t borrow{};

    // A new event, not signalled. Throws a KT exception when the system has
    // no descriptor to give.
    aborter();
    // Shares the event of other without owning it; other must outlive this.
    aborter(borrow_t, const aborter& other);

    aborter(const aborter&) = delete;
    aborter& operator=(const aborter&) = delete;

    // Signals the event: every wait of a thread that has this aborter as its
    // current one throws KT::user_abort, now and until reset().
    void signal() const { platform::EventFd::Signal(fd_); }
    void reset() const;
    bool isSignalled() const override;
    int fd() const override { return fd_; }
    bool isBorrowed() const { return !own_.has_value(); }

private:
    std::optional<platform::EventFd> own_;
    int fd_;
};

// The calling thread's current aborter, or null when it has none.
aborter* currentAborter();

// Throws KT::user_abort when the calling thread's current aborter is signalled.
void checkAbort();

// Makes an aborter the calling thread's current one for the life of the scope
// and puts the previous one back at its end. When the aborter is already
// signalled the constructor throws KT::user_abort and changes nothing.
class aborterScope {
public:
    explicit aborterScope(aborter& a);
    ~aborterScope();
    aborterScope(const aborterScope&) = delete;
    aborterScope& operator=(const aborterScope&) = delete;

private:
    aborter* previous_;
};

// One point in time that several waits share, so that a loop of waits keeps
// one overall limit (steady clock).
class deadline {
public:
    // No limit.
    static deadline never() { return deadline(); }
    // After the given seconds; a negative value means no limit.
    static deadline afterSeconds(double seconds);
    static deadline after(std::chrono::milliseconds ms);

    bool isNever() const { return !at_.has_value(); }
    // Milliseconds left for poll(): -1 without limit, else at least 0,
    // rounded to the nearest millisecond.
    int remainingMs() const;
    bool expired() const { return at_ && std::chrono::steady_clock::now() >= *at_; }

private:
    deadline() = default;
    std::optional<std::chrono::steady_clock::time_point> at_;
};

// Waits until one of the waitables is signalled and accepts, and returns its
// index (0-based), or -1 when the time runs out. timeoutSeconds < 0 waits
// without limit; the limit covers the whole call, however often a waitable
// declines. The calling thread's current aborter is watched first: when it is
// signalled the call throws KT::user_abort, even when a waitable is signalled
// too. With no waitable and no aborter the call sleeps for the limit.
int waitAny(std::span<waitable* const> waitables, double timeoutSeconds);
inline int waitAny(std::initializer_list<waitable*> waitables, double timeoutSeconds)
{
    return waitAny(std::span<waitable* const>(waitables.begin(), waitables.size()), timeoutSeconds);
}

// Waits until fd reports one of events (POLLIN, POLLOUT) or the deadline
// passes, while watching the calling thread's current aborter. Returns fd's
// revents (POLLHUP and POLLERR included), 0 when the time ran out. Throws
// KT::user_abort when the aborter is signalled, checked before waiting too.
short pollAbortable(int fd, short events, const deadline& until);
inline short pollAbortable(int fd, short events, int timeoutMs)
{
    return pollAbortable(fd, events, timeoutMs < 0 ? deadline::never() : deadline::after(std::chrono::milliseconds(timeoutMs)));
}

} // namespace KT
