#pragma once

#include "platform/EventFd.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// The X layer's worker threads. A body is handed its stop event explicitly
// and ends when it sees the event set; it either waits on the event or tests
// it between steps. Nothing here throws.

// A thread's stop event as the thread sees it: a manual-reset event this
// object holds its own descriptor of (so the thread's record may close its
// descriptor while an abandoned thread still runs).
class XEvent {
public:
    explicit XEvent(platform::EventFd event) : event_(std::move(event)) {}

    // True when set; never waits.
    bool IsSet() const { return event_.IsSignalled(); }
    // Waits until set (timeoutMs < 0: without limit). True when set.
    bool Wait(int timeoutMs) const { return platform::WaitReadable(event_.Fd(), timeoutMs); }
    void Set() const { event_.Signal(); }
    // For a poll() set: readable while the event is set.
    int Fd() const { return event_.Fd(); }

private:
    platform::EventFd event_;
};

// A thread record with a stop event and a stop time limit.
//
// Stop sets the stop event and waits for the thread: without limit when the
// limit is 0, else at most the limit. A thread that has not ended by then is
// abandoned: detached and left to run (never suspended, which could freeze it
// while it holds a lock); the record is empty again and the process can still
// exit.
class XThread {
public:
    using Body = void (*)(XEvent& stop, void* argument);

    XThread() = default;
    // Stop.
    ~XThread();
    XThread(const XThread&) = delete;
    XThread& operator=(const XThread&) = delete;

    // Stops any previous thread, then runs body(stop event, argument) on a new
    // thread with a new stop event. False when the thread cannot be created;
    // the record then stays empty.
    [[nodiscard]] bool Start(Body body, void* argument, std::uint32_t stopTimeoutMs);
    // The same for a callable; whatever it throws is swallowed and the thread
    // ends normally.
    [[nodiscard]] bool StartFunction(std::function<void(XEvent&)> function, std::uint32_t stopTimeoutMs);

    // Sets the stop event without waiting.
    void RequestStop();
    // Sets the stop event and waits as described above. Nothing without a thread.
    void Stop();

    bool IsRunning() const { return thread_.joinable(); }
    // True when the last Stop abandoned a thread that missed its limit.
    bool WasAbandoned() const { return abandoned_; }

private:
    struct Run;

    std::optional<platform::EventFd> stopEvent_;
    std::shared_ptr<Run> run_;
    std::thread thread_;
    std::uint32_t stopTimeoutMs_ = 0;
    bool abandoned_ = false;
};

// The base of a job queued on an XThreadPool.
class _XThreadPoolThunk {
public:
    virtual ~_XThreadPoolThunk() = default;
    // Runs the job on a worker; stop is the worker's stop event.
    virtual void Run(XEvent& stop) = 0;
};

// A job that calls a method of an object with an argument record it owns.
template <typename Object, typename Argument>
class _XThreadPoolThunkArg : public _XThreadPoolThunk {
public:
    using Method = void (Object::*)(Argument& argument, XEvent& stop);
    _XThreadPoolThunkArg(Object* object, Method method, Argument argument)
        : object_(object), method_(method), argument_(std::move(argument))
    {
    }
    void Run(XEvent& stop) override { (object_->*method_)(argument_, stop); }

private:
    Object* object_;
    Method method_;
    Argument argument_;
};

// A pool of XThread workers that runs queued jobs first in, first out. Workers
// start on demand up to a maximum and end only through StopAll (or their
// stop events).
class XThreadPool {
public:
    explicit XThreadPool(std::uint32_t maxWorkers);
    // StopAll.
    ~XThreadPool();
    XThreadPool(const XThreadPool&) = delete;
    XThreadPool& operator=(const XThreadPool&) = delete;

    // Queues a job; the queue owns it until it has run, then deletes it. A
    // worker is started when fewer than the maximum run and either none runs
    // yet or jobs were already waiting. False when no worker runs and none
    // could be started: the job stays queued for the next Post that starts
    // one. A worker that could not be started is not counted. Once StopAll
    // has begun the pool takes no more jobs: the job is deleted unrun and
    // the result is false.
    [[nodiscard]] bool Post(_XThreadPoolThunk* job);

    // Stops every worker (all stop events set first, then each waited for),
    // then deletes the queued jobs without running them. The pool refuses
    // jobs from then on.
    void StopAll();
    // Empties the queue without deleting the jobs (for jobs owned elsewhere).
    void FreeQueueNodes();

    // Waits until every started worker is idle (timeoutMs < 0: no limit).
    bool WaitAllIdle(int timeoutMs) const { return platform::WaitReadable(allIdleEvent_.Fd(), timeoutMs); }
    std::uint32_t StartedWorkers() const;

private:
    static void WorkerLoop(XEvent& stop, void* pool);
    void Work(XEvent& stop);

    platform::EventFd workEvent_;    // set while jobs are queued
    platform::EventFd allIdleEvent_; // set when every started worker is idle
    mutable std::mutex queueMutex_;
    std::vector<std::unique_ptr<XThread>> workers_;
    bool eventsMade_ = false;
    bool stopped_ = false; // StopAll began: no more jobs are taken
    std::uint32_t maxWorkers_;
    std::uint32_t startedWorkers_ = 0;
    std::uint32_t idleWorkers_ = 0;
    std::deque<_XThreadPoolThunk*> queue_;
};
