/*
 * Runs bodies on threads that are asked to end through an event, and builds a job pool out of such
 * threads. A record and its thread share no memory: each has its own descriptors for two events,
 * one that asks the body to end and one that the thread raises when the body is over. In the pool,
 * Post queues a job under queueMutex_ and signals workEvent_, and each worker loops in Work,
 * taking jobs from the front. StopAll first bars new jobs, then ends the workers, and only then
 * touches the jobs left in the queue.
 */
#include "foundation/threads/XThread.h"

#include "platform/Thread.h"

#include <cerrno>

#include <poll.h>

// What a started thread shares with its record: the end of the body.
struct XThread::Run {
    platform::EventFd ended;
};

XThread::~XThread()
{
    Stop();
}

bool XThread::Start(Body body, void* argument, std::uint32_t stopTimeoutMs)
{
    // The argument is captured as a bare pointer, so it must outlive the thread, even an abandoned
    // one.
    return StartFunction([body, argument](XEvent& stop) { body(stop, argument); }, stopTimeoutMs);
}

bool XThread::StartFunction(std::function<void(XEvent&)> function, std::uint32_t stopTimeoutMs)
{
    // Stop comes first because it still needs the old time limit and may set abandoned_; assigning
    // over a joinable std::thread would also terminate the process.
    Stop();
    abandoned_ = false;
    stopTimeoutMs_ = stopTimeoutMs;
    try {
        platform::EventFd stop;
        auto run = std::make_shared<Run>();
        // The thread holds its own descriptors, so an abandoned thread never
        // touches this record again.
        platform::EventFd threadStop;
        platform::EventFd threadEnded;
        if (!platform::EventFd::Create(stop) || !platform::EventFd::Create(run->ended) || !stop.Duplicate(threadStop)
            || !run->ended.Duplicate(threadEnded))
            return false;
        stopEvent_.emplace(std::move(stop));
        struct Launch {
            std::function<void(XEvent&)> function;
            XEvent stop;
            platform::EventFd ended;
        };
        // The closure holds only a shared pointer, so copying it copies neither the function nor
        // the descriptors.
        auto launch = std::make_shared<Launch>(
            Launch{std::move(function), XEvent(std::move(threadStop)), std::move(threadEnded)});
        auto entry = [launch] {
            try {
                if (launch->function)
                    launch->function(launch->stop);
            } catch (...) {
                // A body's exception ends only the body.
            }
            // Placed after the catch so that it is reached on a throw too; otherwise a Stop
            // without limit would wait forever.
            launch->ended.Signal();
        };
        if (!platform::StartThread(thread_, std::move(entry))) {
            stopEvent_.reset();
            return false;
        }
        run_ = std::move(run);
        return true;
    } catch (const std::exception&) {
        stopEvent_.reset();
        return false;
    }
}

void XThread::RequestStop()
{
    if (thread_.joinable() && stopEvent_)
        stopEvent_->Signal();
}

void XThread::Stop()
{
    if (!thread_.joinable())
        return;
    stopEvent_->Signal();
    int limit = stopTimeoutMs_ == 0 ? -1 : static_cast<int>(stopTimeoutMs_);
    // join has no time limit, so the wait is on the ended event; once that is set the thread has
    // nothing left to run and join returns quickly. A body must not call Stop on its own record,
    // since its end cannot come during that call.
    if (platform::WaitReadable(run_->ended.Fd(), limit)) {
        thread_.join();
    } else {
        thread_.detach();
        abandoned_ = true;
    }
    run_.reset();
    stopEvent_.reset();
}

XThreadPool::XThreadPool(std::uint32_t maxWorkers)
    : maxWorkers_(maxWorkers)
{
    // Without its two events no worker can wait for jobs: Post then starts
    // none and reports false.
    eventsMade_ = platform::EventFd::Create(workEvent_) && platform::EventFd::Create(allIdleEvent_);
    workers_.resize(maxWorkers);
}

XThreadPool::~XThreadPool()
{
    StopAll();
}

bool XThreadPool::Post(_XThreadPoolThunk* job)
{
    std::unique_lock lock(queueMutex_);
    if (stopped_) {
        // Nothing would ever run it: the owner is tearing the pool down.
        lock.unlock();
        delete job;
        return false;
    }
    // Tells whether the workers are falling behind. With a maximum of 4, the first Post starts a
    // worker, a second Post to a drained queue starts none, and a third made while job two still
    // waits starts another.
    bool hadJobs = !queue_.empty();
    queue_.push_back(job);
    workEvent_.Signal();
    allIdleEvent_.Reset();
    if (eventsMade_ && startedWorkers_ < maxWorkers_ && (startedWorkers_ == 0 || hadJobs)) {
        auto& worker = workers_[startedWorkers_];
        worker = std::make_unique<XThread>();
        // The new worker blocks on queueMutex_ until Post returns, so it sees itself counted in
        // startedWorkers_. Limit 0 means it is never abandoned and cannot outlive the pool it
        // points to.
        if (worker->Start(&XThreadPool::WorkerLoop, this, 0))
            ++startedWorkers_;
        else
            worker.reset();
    }
    return startedWorkers_ > 0;
}

void XThreadPool::WorkerLoop(XEvent& stop, void* pool)
{
    static_cast<XThreadPool*>(pool)->Work(stop);
}

void XThreadPool::Work(XEvent& stop)
{
    // Records whether this worker is in idleWorkers_, so that waking without a job does not count
    // it twice.
    bool countedIdle = false;
    for (;;) {
        if (stop.IsSet())
            return;
        _XThreadPoolThunk* job = nullptr;
        {
            std::lock_guard lock(queueMutex_);
            if (!queue_.empty()) {
                job = queue_.front();
                queue_.pop_front();
            }
            if (queue_.empty())
                workEvent_.Reset();
            if (!job && !countedIdle) {
                countedIdle = true;
                if (++idleWorkers_ >= startedWorkers_)
                    allIdleEvent_.Signal();
            } else if (job && countedIdle) {
                countedIdle = false;
                --idleWorkers_;
                allIdleEvent_.Reset();
            }
        }
        if (!job) {
            // A Post made after the lock was released leaves workEvent_ set, so poll returns at
            // once and no wakeup is lost.
            pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {workEvent_.Fd(), POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno != EINTR)
                return;
            continue; // the stop event is tested at the top
        }
        try {
            job->Run(stop);
        } catch (...) {
            // A failed job must not end the worker.
        }
        delete job;
    }
}

void XThreadPool::StopAll()
{
    std::vector<std::unique_ptr<XThread>> workers;
    {
        std::lock_guard lock(queueMutex_);
        // The workers are moved out so that they can be waited for without the lock, which they
        // need to get back to their stop test. A second call finds none.
        workers.swap(workers_);
        maxWorkers_ = 0;
        stopped_ = true;
    }
    // All stop together, then each is waited for.
    for (auto& worker : workers) {
        if (worker)
            worker->RequestStop();
    }
    for (auto& worker : workers) {
        if (worker)
            worker->Stop();
    }
    std::lock_guard lock(queueMutex_);
    startedWorkers_ = 0;
    idleWorkers_ = 0;
    // Releases callers of WaitAllIdle, as no worker is left to do it.
    allIdleEvent_.Signal();
    for (auto* job : queue_)
        delete job;
    queue_.clear();
    workEvent_.Reset();
}

void XThreadPool::FreeQueueNodes()
{
    std::lock_guard lock(queueMutex_);
    queue_.clear();
}

std::uint32_t XThreadPool::StartedWorkers() const
{
    std::lock_guard lock(queueMutex_);
    return startedWorkers_;
}
