#include "foundation/threads/KTThread.h"

#include "foundation/core/KTException.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <future>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>

namespace KT {

namespace {

thread_local aborter* current = nullptr;

// How many times any aborter of the process was signalled. A thread that
// found its current aborter clear when the count was n knows it is still
// clear while the count stays n: a signal raises the count only after it
// has made the descriptor readable, and the count is read before the
// descriptor is asked.
std::atomic<uint64_t> signalCount{0};
constexpr uint64_t kNotChecked = ~uint64_t{0};
// The count at which the calling thread last found its current aborter
// clear; kNotChecked after the current aborter changed.
thread_local uint64_t clearAtCount = kNotChecked;

void setCurrent(aborter* a)
{
    current = a;
    clearAtCount = kNotChecked;
}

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

// What platform::WaitReadable calls readable.
bool isReadable(const pollfd& p)
{
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

} // namespace

bool waitable::isSignalled() const
{
    return platform::WaitReadable(fd(), 0);
}

aborter::aborter()
{
    own_.emplace();
    if (!platform::EventFd::Create(*own_))
        throwLastError();
    fd_ = own_->Fd();
}

aborter::aborter(borrow_t, const aborter& other)
    : fd_(other.fd_)
{
}

void aborter::signal() const
{
    platform::EventFd::Signal(fd_);
    signalCount.fetch_add(1, std::memory_order_release);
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
    if (!current)
        return;
    const uint64_t count = signalCount.load(std::memory_order_acquire);
    if (count == clearAtCount)
        return;
    if (current->isSignalled())
        throw user_abort();
    clearAtCount = count;
}

aborterScope::aborterScope(aborter& a)
    : previous_(current)
{
    if (a.isSignalled())
        throw user_abort();
    setCurrent(&a);
}

aborterScope::~aborterScope()
{
    setCurrent(previous_);
}

deadline deadline::afterSeconds(double seconds)
{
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
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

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

    // When every object's state is its descriptor's readiness, one poll()
    // per wake-up answers for all of them, in the same order of precedence.
    const bool byPollAlone =
        (!abort || abort->signalledWhileReadable()) &&
        std::all_of(waitables.begin(), waitables.end(), [](const waitable* w) { return w->signalledWhileReadable(); });
    if (byPollAlone) {
        const std::size_t first = abort ? 1 : 0;
        for (;;) {
            for (pollfd& p : fds)
                p.revents = 0;
            (void)pollUntil(fds.data(), fds.size(), until);
            if (abort && isReadable(fds[0]) && abort->accept())
                throw user_abort();
            for (std::size_t i = 0; i < waitables.size(); ++i) {
                if (isReadable(fds[first + i]) && waitables[i]->accept())
                    return static_cast<int>(i);
            }
            if (until.expired())
                return -1;
        }
    }

    for (;;) {
        // The aborter comes first: cancellation wins over a signalled object.
        if (abort && abort->isSignalled() && abort->accept())
            throw user_abort();
        for (std::size_t i = 0; i < waitables.size(); ++i) {
            if (waitables[i]->isSignalled() && waitables[i]->accept())
                return static_cast<int>(i);
        }
        if (until.expired())
            return -1;
        if (pollUntil(fds.data(), fds.size(), until) == 0 && until.expired())
            return -1;
    }
}

short pollAbortable(int fd, short events, const deadline& until)
{
    aborter* abort = current;
    pollfd fds[2] = {{fd, events, 0}, {abort ? abort->fd() : -1, POLLIN, 0}};
    for (;;) {
        checkAbort();
        fds[0].revents = 0;
        int n = pollUntil(fds, abort ? 2 : 1, until);
        if (abort && fds[1].revents != 0)
            throw user_abort();
        if (n > 0 && fds[0].revents != 0)
            return fds[0].revents;
        if (until.expired())
            return 0;
    }
}

void setThreadName(const std::string& name)
{
    platform::SetCurrentThreadName(name);
}

namespace {

int niceForPriority(int priority)
{
    if (priority <= -15)
        return 19;
    if (priority >= 15)
        return -20;
    int nice = -5 * priority;
    return nice < -20 ? -20 : (nice > 19 ? 19 : nice);
}

} // namespace

thread::thread(std::string name, unsigned flags)
    : name_(std::move(name))
    , flags_(flags)
    , tid_(std::make_shared<std::atomic<int>>(0))
{
}

thread::~thread()
{
    if ((flags_ & abortOnDestroy) && aborter_)
        aborter_->signal();
    join();
}

void thread::start(std::function<void()> body, int priority)
{
    if (aborter_)
        aborter_->signal();
    join();

    if (flags_ & ownAborter) {
        if (aborter_)
            aborter_->reset();
        else
            aborter_.emplace();
    } else {
        aborter_.reset();
    }

    // The gate: the body runs only once this object has recorded the thread.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    aborter* own = getAborter();
    std::string name = name_;
    int nice = niceForPriority(priority);
    auto tid = tid_;
    tid->store(0);

    auto entry = [body = std::move(body), opened, own, name, nice, tid]() {
        tid->store(platform::CurrentThreadId());
        platform::SetThreadNice(platform::CurrentThreadId(), nice);
        if (!name.empty())
            setThreadName(name);
        opened.wait();
        try {
            std::optional<aborterScope> scope;
            if (own)
                scope.emplace(*own);
            body();
        } catch (...) {
            // A thread body ends quietly, whatever it throws.
        }
    };
    if (!platform::StartThread(handle_, std::move(entry)))
        throw bug_check();
    joinable_ = true;
    gate->set_value();
}

void thread::join()
{
    if (!joinable_)
        return;
    int tid = tid_->load();
    if (tid != 0) {
        int mine = platform::GetThreadNice(platform::CurrentThreadId());
        if (platform::GetThreadNice(tid) > mine)
            platform::SetThreadNice(tid, mine);
    }
    handle_.join();
    joinable_ = false;
}

threadPool::threadPool(std::size_t maxWorkers, int priority, abortPolicy policy, std::string name)
    : priority_(priority)
    , maxWorkers_(maxWorkers)
    , name_(std::move(name))
{
    if (policy == abortPolicy::ownAborter)
        aborter_.emplace();
}

threadPool::~threadPool()
{
    shutDown();
}

bool threadPool::post(std::function<void()> task)
{
    std::vector<std::function<void()>> tasks;
    tasks.push_back(std::move(task));
    return post(std::move(tasks));
}

bool threadPool::post(std::vector<std::function<void()>> tasks)
{
    std::lock_guard lock(mutex_);
    if (shutDown_)
        return false;
    std::size_t queuedBefore = queue_.size();
    for (auto& task : tasks) {
        queue_.push_back(std::move(task));
        cv_.notify_one();
        if (idle_ >= queue_.size() || workers_.size() >= maxWorkers_)
            continue;
        // The new worker counts as idle from the start, so that the next task
        // of this call does not start another one for the same work.
        workers_.push_back(std::make_unique<thread>());
        ++idle_;
        try {
            workers_.back()->start([this] { workerLoop(); }, priority_);
        } catch (const bug_check&) {
            // A worker that never ran is neither counted nor idle.
            workers_.pop_back();
            --idle_;
            if (!workers_.empty())
                continue; // the running workers will take the tasks
            queue_.resize(queuedBefore);
            throw;
        }
    }
    return true;
}

void threadPool::workerLoop()
{
    std::optional<aborterScope> scope;
    if (aborter_)
        scope.emplace(*aborter_);
    if (!name_.empty())
        setThreadName(name_);

    bool idle = true; // counted idle when it was added
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (!idle) {
                idle = true;
                ++idle_;
            }
            cv_.wait(lock, [this] { return shutDown_ || !queue_.empty(); });
            if (queue_.empty())
                break; // shut down
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        if (idle) {
            idle = false;
            --idle_;
        }
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A failed task must not end the worker: later tasks still run.
        }
        lock.lock();
    }
}

void threadPool::shutDown()
{
    {
        std::lock_guard lock(mutex_);
        if (shutDown_)
            return;
        queue_.clear();
        if (aborter_)
            aborter_->signal();
        shutDown_ = true;
        cv_.notify_all();
    }
    for (auto& worker : workers_)
        worker->join();
    workers_.clear();
}

} // namespace KT
