#pragma once

#include "platform/Event.h"
#include "platform/EventFd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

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
    // True when the object is signalled exactly while its descriptor is
    // readable (POLLIN, POLLHUP or POLLERR), so that one poll() answers for
    // it; waitAny then asks nothing more of it. False (the default) keeps the
    // question with isSignalled().
    virtual bool signalledWhileReadable() const { return false; }
};

// Any descriptor as a waitable that counts as signalled while it is readable
// (an eventfd, the read end of a pipe, a pidfd).
class fdWaitable final : public waitable {
public:
    explicit fdWaitable(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }
    bool signalledWhileReadable() const override { return true; }

private:
    int fd_;
};

// A manual-reset event (named or not, platform/Event.h) as a waitable; the
// event is not owned and must outlive this object.
class eventWaitable : public waitable {
public:
    explicit eventWaitable(const platform::Event& event) : event_(event) {}
    int fd() const override { return event_.WaitFd(); }
    bool isSignalled() const override { return event_.IsSet(); }

private:
    const platform::Event& event_;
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
    // current one throws KT::user_abort, now and until reset(). An aborter is
    // signalled only through here (checkAbort counts on it).
    void signal() const;
    void reset() const;
    bool isSignalled() const override;
    int fd() const override { return fd_; }
    bool signalledWhileReadable() const override { return true; }
    bool isBorrowed() const { return !own_.has_value(); }

private:
    std::optional<platform::EventFd> own_;
    int fd_;
};

// The calling thread's current aborter, or null when it has none.
aborter* currentAborter();

// Throws KT::user_abort when the calling thread's current aborter is signalled.
// Cheap enough for every item of a long loop: it asks the system only when an
// aborter of the process was signalled since the thread last asked.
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

// Names the calling thread for debuggers (UTF-8; the system keeps the first
// 15 bytes). Never fails visibly.
void setThreadName(const std::string& name);

// Thread priorities on the system's scale: -2 lowest, -1 below normal, 0
// normal, 1 above normal, 2 highest (-15 idle, 15 time critical). They map to
// nice values and are best effort: a priority above what the process may take
// is silently not applied.
constexpr int threadPriorityIdle = -15;
constexpr int threadPriorityLowest = -2;
constexpr int threadPriorityNormal = 0;

// A joinable thread with an optional abort event of its own.
//
// The thread starts gated: it applies its priority and name and waits until
// start() has recorded it before the body runs. With ownAborter the thread
// runs with its own aborter installed as the current one, so every KT wait of
// the body ends with KT::user_abort once that aborter is signalled.
class thread {
public:
    enum flags : unsigned {
        noFlags = 0,
        ownAborter = 1,     // the thread gets an abort event of its own
        abortOnDestroy = 2, // destroying the object signals that event first
    };

    explicit thread(std::string name = {}, unsigned flags = noFlags);
    // Signals the own aborter when abortOnDestroy is set, then joins.
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Runs body on a new thread. A running thread is first asked to stop
    // through its own aborter (when it has one) and joined. Exceptions that
    // leave body are swallowed: the thread ends quietly. Throws KT::bug_check
    // when the system cannot create the thread.
    void start(std::function<void()> body, int priority = threadPriorityNormal);
    // Waits without limit for the thread to end, after raising its priority to
    // the caller's when it is lower. Does nothing when not joinable.
    void join();
    bool joinable() const { return joinable_; }
    // The own aborter, null without ownAborter (or before the first start).
    aborter* getAborter() { return aborter_ ? &*aborter_ : nullptr; }

private:
    struct launch;

    std::string name_;
    std::thread handle_;
    bool joinable_ = false;
    std::optional<aborter> aborter_;
    unsigned flags_;
    std::shared_ptr<std::atomic<int>> tid_;
};

// A pool of workers that run posted tasks first in, first out. Workers are
// added on demand up to a maximum and live until the pool shuts down. A task
// that throws is caught and its worker goes on with the next task.
class threadPool {
public:
    enum class abortPolicy { none, ownAborter };

    // priority: of the worker threads; ownAborter: an aborter that every
    // worker runs under, signalled at shut-down so that a task blocked in a KT
    // wait ends; name: the workers' thread name (may be empty).
    threadPool(std::size_t maxWorkers, int priority, abortPolicy policy, std::string name = {});
    // Shuts down: drops queued tasks, signals the aborter, joins every worker.
    virtual ~threadPool();
    threadPool(const threadPool&) = delete;
    threadPool& operator=(const threadPool&) = delete;

    // Queues the tasks in order and adds workers as needed. Returns false, and
    // drops the tasks, after shut-down. When no worker exists and none can be
    // started, the tasks are taken back and KT::bug_check is thrown; a worker
    // that cannot be added beside running ones is simply not added.
    bool post(std::vector<std::function<void()>> tasks);
    bool post(std::function<void()> task);

    void shutDown();
    // The pool's aborter, null when it has none.
    aborter* getAborter() { return aborter_ ? &*aborter_ : nullptr; }

protected:
    // The body of every worker.
    virtual void workerLoop();

private:
    int priority_;
    std::optional<aborter> aborter_;
    std::vector<std::unique_ptr<thread>> workers_;
    std::condition_variable cv_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t maxWorkers_;
    bool shutDown_ = false;
    std::string name_;
};

} // namespace KT
