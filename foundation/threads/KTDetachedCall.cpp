#include "foundation/threads/KTDetachedCall.h"

#include "foundation/core/KTException.h"
#include "foundation/threads/KTThread.h"
#include "platform/EventFd.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace KT {

namespace {

// What the caller and the thread share; the last of the two to let go frees
// it.
struct DetachedCall {
    std::mutex lock;
    bool finished = false;       // under lock
    std::exception_ptr error;    // under lock
    platform::EventFd done;      // signalled once finished is set
    aborter stop;                // the thread's current aborter
};

// Gives a call's place in its limit back when its thread ends.
class LimitPlace {
public:
    explicit LimitPlace(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {}
    ~LimitPlace()
    {
        if (count_)
            count_->fetch_sub(1);
    }
    LimitPlace(LimitPlace&& other) noexcept = default;
    LimitPlace(const LimitPlace&) = delete;
    LimitPlace& operator=(const LimitPlace&) = delete;
    LimitPlace& operator=(LimitPlace&&) = delete;

private:
    std::shared_ptr<std::atomic<size_t>> count_;
};

void RunOnThread(const std::shared_ptr<DetachedCall>& call, const std::function<void()>& work)
{
    std::exception_ptr error;
    try {
        aborterScope scope(call->stop);
        work();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard guard(call->lock);
        call->finished = true;
        call->error = error;
    }
    call->done.Signal();
}

// Signals the thread's aborter on every way out of the caller's wait, so a
// thread left behind stops at its next KT wait or check.
class StopOnLeaving {
public:
    explicit StopOnLeaving(const aborter& stop) : stop_(stop) {}
    ~StopOnLeaving() { stop_.signal(); }
    StopOnLeaving(const StopOnLeaving&) = delete;
    StopOnLeaving& operator=(const StopOnLeaving&) = delete;

private:
    const aborter& stop_;
};

} // namespace

detachedCallLimit::detachedCallLimit(size_t ceiling)
    : ceiling_(ceiling), count_(std::make_shared<std::atomic<size_t>>(0))
{
}

bool detachedCallLimit::tryTake() const
{
    size_t now = count_->load();
    do {
        if (now >= ceiling_)
            return false;
    } while (!count_->compare_exchange_weak(now, now + 1));
    return true;
}

detachedCallLimit& defaultDetachedCalls()
{
    // Never destroyed: a thread left behind may still count itself out while
    // the process ends (the count itself is co-owned, see LimitPlace).
    static detachedCallLimit* const limit = new detachedCallLimit(32);
    return *limit;
}

namespace detail {

bool runDetached(std::function<void()> work, std::chrono::steady_clock::time_point until,
                 const detachedCallLimit& limit)
{
    if (until <= std::chrono::steady_clock::now())
        return false;
    if (!limit.tryTake())
        return false;
    LimitPlace place(limit.count());
    auto call = std::make_shared<DetachedCall>();
    if (!platform::EventFd::Create(call->done))
        throwLastError();
    try {
        std::thread([call, work = std::move(work), place = std::move(place)] { RunOnThread(call, work); })
            .detach();
    } catch (const std::system_error&) {
        throw bug_check();
    }

    const StopOnLeaving stopOnLeaving(call->stop);
    fdWaitable done(call->done.Fd());
    waitable* const waitables[] = {&done};
    const bool withoutEnd = until == std::chrono::steady_clock::time_point::max();
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        // Throws KT::user_abort when the calling thread's aborter is
        // signalled.
        if (waitAny(waitables, withoutEnd ? -1.0 : std::chrono::duration<double>(left).count()) < 0)
            continue;
        std::lock_guard guard(call->lock);
        if (!call->finished)
            continue;
        if (call->error)
            std::rethrow_exception(call->error);
        return true;
    }
}

} // namespace detail

} // namespace KT
