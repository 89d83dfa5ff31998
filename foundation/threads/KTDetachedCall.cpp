#include "foundation/threads/KTDetachedCall.h"

#include "foundation/core/KTException.h"
#include "foundation/threads/KTThread.h"
#include "foundation/threads/KTRequestContext.h"
#include "platform/EventFd.h"
#include "platform/NetSockets.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace KT {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Ticks(Clock::time_point t)
{
    return t.time_since_epoch().count();
}

Clock::time_point FromTicks(int64_t ticks)
{
    return Clock::time_point(Clock::duration(ticks));
}

} // namespace

// What the caller and the thread share; the last of the two to let go frees
// it (the limit's list of calls given up only looks at it).
struct detail::detachedCallState {
    std::mutex lock;
    bool finished = false;       // under lock
    bool leftBehind = false;     // under lock: counted among its limit's calls left behind
    bool givenUp = false;        // under lock: given up, and counted among its limit's givenUp instead
    std::exception_ptr error;    // under lock
    platform::EventFd done;      // signalled once finished is set
    aborter stop;                // the thread's current aborter
    std::atomic<int64_t> lastSign{0}; // when the work last got on (Ticks)
    Clock::duration leftBehindAfter{}; // see detachedWait::leftBehindAfter
    std::shared_ptr<detachedCallLimit::counts> counts;
};

namespace {

using DetachedCall = detail::detachedCallState;

// The call whose work the calling thread runs, for noteDetachedProgress.
thread_local DetachedCall* tCall = nullptr;

std::atomic<size_t> requestWaits{0};

// Gives a call's place in its limit back when its thread ends.
class LimitPlace {
public:
    explicit LimitPlace(std::shared_ptr<detachedCallLimit::counts> counts) : counts_(std::move(counts)) {}
    ~LimitPlace() { GiveBack(); }
    void GiveBack()
    {
        if (counts_)
            counts_->running.fetch_sub(1);
        counts_.reset();
    }
    LimitPlace(LimitPlace&& other) noexcept = default;
    LimitPlace(const LimitPlace&) = delete;
    LimitPlace& operator=(const LimitPlace&) = delete;
    LimitPlace& operator=(LimitPlace&&) = delete;

private:
    std::shared_ptr<detachedCallLimit::counts> counts_;
};

// The place is given back as the call finishes, before its caller hears of
// it: a caller that makes its next call on the same limit at once (a look-up,
// then the work on what it found) never finds its own finished call still
// counted, which at the ceiling would refuse it.
void RunOnThread(const std::shared_ptr<DetachedCall>& call, const std::function<void()>& work, LimitPlace& place)
{
    std::exception_ptr error;
    tCall = call.get();
    try {
        aborterScope scope(call->stop);
        work();
    } catch (...) {
        error = std::current_exception();
    }
    tCall = nullptr;
    {
        std::lock_guard guard(call->lock);
        call->finished = true;
        call->error = error;
        if (call->leftBehind)
            call->counts->leftBehind.fetch_sub(1);
        else if (call->givenUp)
            call->counts->givenUp.fetch_sub(1);
        place.GiveBack();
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

// Counts a request's wait as in progress for its life.
class RequestWaitCount {
public:
    explicit RequestWaitCount(bool counted) : counted_(counted)
    {
        if (counted_)
            requestWaits.fetch_add(1);
    }
    ~RequestWaitCount()
    {
        if (counted_)
            requestWaits.fetch_sub(1);
    }
    RequestWaitCount(const RequestWaitCount&) = delete;
    RequestWaitCount& operator=(const RequestWaitCount&) = delete;

private:
    bool counted_;
};

// Milliseconds from now until t for poll(): at least 0, rounded up so that a
// wake-up is never early; -1 for max().
int MillisecondsUntil(Clock::time_point t, Clock::time_point now)
{
    if (t == Clock::time_point::max())
        return -1;
    if (t <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 24 * 60 * 60 * 1000));
}

// t + d, without passing max().
Clock::time_point After(Clock::time_point t, Clock::duration d)
{
    if (d == Clock::duration::max() || t > Clock::time_point::max() - d)
        return Clock::time_point::max();
    return t + d;
}

// Counts among the calls left behind those of counts' calls given up that
// are due (see detachedCallLimit::leftBehind), and forgets those that ended.
// Takes the limit's lock, then each call's, as GiveUp does.
void CountDueCalls(detachedCallLimit::counts& counts)
{
    if (counts.givenUp.load() == 0)
        return;
    const Clock::time_point now = Clock::now();
    if (Ticks(now) < counts.firstDue.load())
        return;
    std::lock_guard listGuard(counts.lock);
    int64_t firstDue = Ticks(Clock::time_point::max());
    std::erase_if(counts.givenUpCalls, [&](const std::weak_ptr<DetachedCall>& given) {
        const std::shared_ptr<DetachedCall> call = given.lock();
        if (!call)
            return true;
        std::lock_guard guard(call->lock);
        if (call->finished || !call->givenUp)
            return true;
        const Clock::time_point due = After(FromTicks(call->lastSign.load()), call->leftBehindAfter);
        if (due > now) {
            firstDue = std::min(firstDue, Ticks(due));
            return false;
        }
        call->givenUp = false;
        call->leftBehind = true;
        counts.givenUp.fetch_sub(1);
        counts.leftBehind.fetch_add(1);
        return true;
    });
    counts.firstDue.store(firstDue);
}

// Notes that the caller gave up on call, which has not finished (checked
// under its lock: false when it has, and its result is the caller's): it
// counts among its limit's calls left behind at once when it has given no
// sign for its leftBehindAfter, else once it has (CountDueCalls).
bool GiveUp(const std::shared_ptr<DetachedCall>& call)
{
    detachedCallLimit::counts& counts = *call->counts;
    std::lock_guard listGuard(counts.lock);
    std::lock_guard guard(call->lock);
    if (call->finished)
        return false;
    const Clock::time_point due = After(FromTicks(call->lastSign.load()), call->leftBehindAfter);
    if (due <= Clock::now()) {
        call->leftBehind = true;
        counts.leftBehind.fetch_add(1);
        return true;
    }
    call->givenUp = true;
    counts.givenUp.fetch_add(1);
    std::erase_if(counts.givenUpCalls, [](const std::weak_ptr<DetachedCall>& given) { return given.expired(); });
    // A stale firstDue is never later than the calls' own: a look too many
    // at worst.
    if (counts.givenUpCalls.empty() || Ticks(due) < counts.firstDue.load())
        counts.firstDue.store(Ticks(due));
    counts.givenUpCalls.push_back(call);
    return true;
}

} // namespace

detachedCallLimit::detachedCallLimit(size_t ceiling) : ceiling_(ceiling), counts_(std::make_shared<counts>()) {}

size_t detachedCallLimit::leftBehind() const
{
    CountDueCalls(*counts_);
    return counts_->leftBehind.load();
}

bool detachedCallLimit::tryTake() const
{
    size_t now = counts_->running.load();
    do {
        if (now >= ceiling_)
            return false;
    } while (!counts_->running.compare_exchange_weak(now, now + 1));
    return true;
}

detachedCallLimit& defaultDetachedCalls()
{
    // Never destroyed: a thread left behind may still count itself out while
    // the process ends (the count itself is co-owned, see LimitPlace).
    static detachedCallLimit* const limit = new detachedCallLimit(32);
    return *limit;
}

void noteDetachedProgress()
{
    if (DetachedCall* call = tCall)
        call->lastSign.store(Ticks(Clock::now()));
}

size_t requestWaitsInProgress()
{
    return requestWaits.load();
}

namespace detail {

detachedEnd runDetached(std::function<void()> work, const detachedWait& wait, const detachedCallLimit& limit)
{
    if (wait.until <= Clock::now())
        return detachedEnd::Late;
    requestContext* request = wait.requestGrace ? currentRequest() : nullptr;
    // The server stops: its requests are answered now.
    const int serverStop = request ? request->stopFd : -1;
    if (serverStop >= 0 && platform::WaitReadable(serverStop, 0))
        return detachedEnd::Stopped;
    const Clock::duration grace = request ? *wait.requestGrace : Clock::duration::max();
    const RequestWaitCount counted(request != nullptr);
    if (!limit.tryTake())
        return detachedEnd::AtCeiling;
    LimitPlace place(limit.shared());
    auto call = std::make_shared<DetachedCall>();
    call->counts = limit.shared();
    call->leftBehindAfter = wait.leftBehindAfter;
    const Clock::time_point started = Clock::now();
    call->lastSign.store(Ticks(started));
    if (!platform::EventFd::Create(call->done))
        throwLastError();
    try {
        std::thread([call, work = std::move(work), place = std::move(place)]() mutable { RunOnThread(call, work, place); })
            .detach();
    } catch (const std::system_error&) {
        throw bug_check();
    }

    const StopOnLeaving stopOnLeaving(call->stop);
    const aborter* abort = currentAborter();
    const int socket = request ? request->clientSocket : -1;
    bool clientEnded = false;
    // Whether the call has given no sign for the grace once: the request is
    // held from then on (or the wait ended).
    bool held = false;
    // Every way out but the call's own end leaves the call behind, unless it
    // ended just then. It counts among its limit's calls left behind (what
    // it calls on stopped answering) once it has given no sign for
    // leftBehindAfter, whatever ended the wait: a call given up sooner (at
    // the grace of a wait that asks no more, because its client left or its
    // request could not be held) that still gets on says nothing of that.
    const auto leave = [&](detachedEnd why) {
        if (GiveUp(call))
            return why;
        std::lock_guard guard(call->lock);
        if (call->error)
            std::rethrow_exception(call->error);
        return detachedEnd::Answered;
    };
    for (;;) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point sign = FromTicks(call->lastSign.load());
        const Clock::time_point quiet = After(sign, grace);
        const Clock::time_point end = std::min(wait.until, After(sign, wait.silence));
        if (now >= end)
            return leave(detachedEnd::Late);
        if (now >= quiet) {
            if (clientEnded)
                return leave(detachedEnd::ClientLeft);
            if (!held && request && request->held) {
                // A request whose limit has a call left behind (one silent
                // for its whole wait) is not held for this one: what it
                // calls on stopped answering.
                if (limit.leftBehind() > 0)
                    return leave(detachedEnd::NotAnswering);
                if (!request->hold())
                    return leave(detachedEnd::NoHeldPlace);
            }
            held = true;
        }
        Clock::time_point next = end;
        if (clientEnded || (request && !held))
            next = std::min(next, quiet);
        int fds[3];
        size_t count = 0;
        fds[count++] = call->done.Fd();
        const size_t abortAt = count;
        if (abort)
            fds[count++] = abort->fd();
        const size_t stopAt = count;
        if (serverStop >= 0)
            fds[count++] = serverStop;
        size_t which = 0;
        switch (platform::WaitReadableOrPeer(fds, count, socket, !clientEnded, MillisecondsUntil(next, now), which)) {
        case platform::PeerWait::Readable:
            if (abort && which == abortAt && abort->isSignalled())
                throw user_abort();
            if (serverStop >= 0 && which == stopAt)
                return leave(detachedEnd::Stopped);
            if (which == 0) {
                std::lock_guard guard(call->lock);
                if (call->finished) {
                    if (call->error)
                        std::rethrow_exception(call->error);
                    return detachedEnd::Answered;
                }
            }
            break;
        case platform::PeerWait::PeerEnded:
            clientEnded = true;
            break;
        case platform::PeerWait::PeerGone:
            return leave(detachedEnd::ClientLeft);
        case platform::PeerWait::TimedOut:
            break;
        case platform::PeerWait::Failed:
            throwLastError();
        }
    }
}

} // namespace detail

} // namespace KT
