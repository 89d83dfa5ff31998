#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace KT {

namespace detail {
struct detachedCallState;
} // namespace detail

// A ceiling on the detached calls of one kind that run at once. A call's
// thread holds its place from its start until its work ends (given back
// before its caller hears of the end), also when its caller stopped waiting
// long before: a name service or a file system that hangs
// otherwise piles up a thread (and its descriptors) for every call made
// meanwhile. Copies share one count, which the threads co-own, so a thread
// left behind may outlive the object it was counted by.
class detachedCallLimit {
public:
    // What the copies of a limit and their calls' threads share.
    struct counts {
        std::atomic<size_t> running{0};
        // The calls still running that their callers gave up on and that
        // have given no sign for their wait's leftBehindAfter (see
        // detachedWait): what they call on stopped answering.
        std::atomic<size_t> leftBehind{0};
        // The calls still running that their callers gave up on sooner, and
        // that do not count yet (givenUpCalls holds them, and maybe some
        // that ended since).
        std::atomic<size_t> givenUp{0};
        // No call of givenUpCalls is due to count before this time (ticks
        // of the steady clock): until then a look at the count costs no
        // lock.
        std::atomic<int64_t> firstDue{0};
        std::mutex lock;
        std::vector<std::weak_ptr<detail::detachedCallState>> givenUpCalls; // under lock
    };

    explicit detachedCallLimit(size_t ceiling);

    // The calls whose threads are still running.
    size_t running() const { return counts_->running.load(); }
    // The calls still running that their callers gave up on and that count
    // as left behind (see counts::leftBehind): a call given up sooner is
    // counted here once it has given no sign for its wait's leftBehindAfter,
    // by its last sign, when the count is looked at. One atomic load while
    // no such call is due.
    size_t leftBehind() const;
    size_t ceiling() const { return ceiling_; }

    // A place for one more call, or false at the ceiling. The place is given
    // back by the thread's end (see detail::runDetached).
    bool tryTake() const;
    std::shared_ptr<counts> shared() const { return counts_; }

private:
    size_t ceiling_;
    std::shared_ptr<counts> counts_;
};

// The limit of the calls that name none: the name look-ups of the sockets and
// the radio directories. A look-up holds about three descriptors while the
// name service keeps it waiting; 32 of them keep a process well clear of the
// usual 1,024.
detachedCallLimit& defaultDetachedCalls();

// How a caller waits for a detached call.
struct detachedWait {
    // The end of the wait in all; time_point::max(): none.
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    // The wait also ends once the call has given no sign for this long:
    // since it started, or since its work last said it got on
    // (noteDetachedProgress). A call that goes on answering its steps, however
    // slowly, is waited for until `until`.
    std::chrono::steady_clock::duration silence = std::chrono::steady_clock::duration::max();
    // Set: the wait is that of the request the calling thread answers
    // (currentRequest(), when there is one), which a call that gives no sign
    // for this long holds (see callDetached).
    std::optional<std::chrono::steady_clock::duration> requestGrace;
    // A call that its caller gave up on (whatever ended the wait) counts
    // among its limit's calls left behind (detachedCallLimit::leftBehind),
    // until it ends, once it has given no sign for this long, by its last
    // sign: a call given up sooner that still gets on (a slow disk's, or one
    // whose client left) does not count meanwhile. Zero: at once.
    std::chrono::steady_clock::duration leftBehindAfter = std::chrono::steady_clock::duration::zero();
};

// How a wait for a detached call ended.
enum class detachedEnd {
    Answered,     // the call ended in time (its exception, if any, is thrown)
    Late,         // until passed, or the call gave no sign for the silence
    AtCeiling,    // the limit had no place left: no thread was started
    NoHeldPlace,  // the request would be held by the call, and its class of tasks has no held place left
    NotAnswering, // the request would be held by the call, and its limit has a call left behind (leftBehind())
    ClientLeft,   // the request's client went
    Stopped,      // the server that the request came to stops: it answers now
};

// Tells the caller of the detached call that the calling thread runs that its
// work got on (one of its steps answered): its wait's silence and grace count
// from now. Does nothing on any other thread.
void noteDetachedProgress();

// The waits of requests (callDetached with a request grace, on a thread that
// answers a request) in progress in the process (for tests).
size_t requestWaitsInProgress();

namespace detail {
// Runs work on a detached thread and waits for it as wait says. See
// callDetached.
detachedEnd runDetached(std::function<void()> work, const detachedWait& wait, const detachedCallLimit& limit);
} // namespace detail

// Runs a call that nothing can interrupt (the C library's name look-ups,
// getaddrinfo and getnameinfo, wait for the name service as long as it
// likes) on a detached thread of its own, and waits for it only until the
// deadline: then the caller goes on without the result.
//
// A thread left behind is harmless. It touches only work with what work
// captured, and the result and events this call shares with it, which it
// co-owns (shared_ptr) and frees when it ends: nothing of the caller's, which
// may be gone. So work must own everything it uses (capture by value) and use
// no object with static storage that exit() destroys, since a thread left
// behind may still be running while the process ends; LeakSanitizer then
// finds what it holds on its stack and reports no leak.
//
// It also stops: work runs with an aborter of its own as its current one,
// signalled as soon as the caller stops waiting (deadline, the caller's own
// aborter, or the result), so every KT wait and checkAbort() in work throws
// KT::user_abort from then on. A call that cannot be interrupted ends by its
// own time-outs (the name service's), and work should check between such
// calls: the thread then ends after the call it was in, its result dropped.
//
// At most limit's ceiling of calls run at once: past it a call returns at
// once, as when its deadline passed, and so does a call whose deadline has
// passed already; neither starts a thread.
//
// The wait of a request (wait.requestGrace set, on a thread that answers a
// request: KT::currentRequest()) also keeps a slow call from holding up the
// requests that do not wait so, and ends when its client goes:
// - A call that gives no sign for the grace holds its request (a disk
//   spinning up, a busy disk, a share that stopped answering): the request
//   takes one of the held places of its class of tasks, and so leaves the
//   class's count of tasks (the next request in line starts), and waits on
//   as one of the held requests until it ends (requestContext::hold; the
//   place stays taken after the wait, until the request is answered). The
//   wait ends at the grace instead when no held place is left (NoHeldPlace),
//   or when its limit has a call left behind (NotAnswering: a call given up
//   that gave no sign for its leftBehindAfter and has not ended): what it
//   calls on stopped answering, and a request for it is not held again.
//   Calls that answer within the grace never take a place, however many run
//   at once.
// - A server that stops ends the wait at once (Stopped), and a wait that
//   starts after that ends before any thread starts: the request is
//   answered as when the call did not answer in time, before the process
//   ends.
// - A client that resets or breaks its connection ends the wait at once. A
//   client that ends its sending side (as a player that closed its
//   connection does, and as a client does that only half-closed it and still
//   reads the answer) ends it once the call has given no sign for the grace:
//   a call that answers in time is still answered.
// A call whose wait ended before it did, however it ended, counts as left
// behind in its limit until it ends, once it has given no sign for
// wait.leftBehindAfter (see detachedWait).
//
// Returns work's result, or std::nullopt when the wait ended first (end, when
// given, says how it ended). Throws what work threw; KT::user_abort when the
// calling thread's aborter is signalled while it waits; KT::bug_check when no
// thread can be started.
template <typename T>
std::optional<T> callDetached(std::function<T()> work, const detachedWait& wait, const detachedCallLimit& limit,
                              detachedEnd* end = nullptr)
{
    // The result belongs to the thread as much as to the caller: a thread
    // left behind writes it after the caller has gone.
    auto result = std::make_shared<std::optional<T>>();
    const detachedEnd ended =
        detail::runDetached([result, work = std::move(work)] { result->emplace(work()); }, wait, limit);
    if (end)
        *end = ended;
    if (ended != detachedEnd::Answered)
        return std::nullopt;
    return std::move(*result);
}

// The same with a deadline alone (time_point::max(): no deadline).
template <typename T>
std::optional<T> callDetached(std::function<T()> work, std::chrono::steady_clock::time_point until,
                              const detachedCallLimit& limit = defaultDetachedCalls())
{
    detachedWait wait;
    wait.until = until;
    return callDetached<T>(std::move(work), wait, limit);
}

} // namespace KT
