#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace KT {

// A ceiling on the detached calls of one kind that run at once. A call's
// thread holds its place from its start until it ends, also when its caller
// stopped waiting long before: a name service or a file system that hangs
// otherwise piles up a thread (and its descriptors) for every call made
// meanwhile. Copies share one count, which the threads co-own, so a thread
// left behind may outlive the object it was counted by.
class detachedCallLimit {
public:
    explicit detachedCallLimit(size_t ceiling);

    // The calls whose threads are still running.
    size_t running() const { return count_->load(); }
    size_t ceiling() const { return ceiling_; }

    // A place for one more call, or false at the ceiling. The place is given
    // back by the thread's end (see detail::runDetached).
    bool tryTake() const;
    std::shared_ptr<std::atomic<size_t>> count() const { return count_; }

private:
    size_t ceiling_;
    std::shared_ptr<std::atomic<size_t>> count_;
};

// The limit of the calls that name none: the name look-ups of the sockets and
// the radio directories. A look-up holds about three descriptors while the
// name service keeps it waiting; 32 of them keep a process well clear of the
// usual 1,024.
detachedCallLimit& defaultDetachedCalls();

namespace detail {
// Runs work on a detached thread and waits for it until the deadline: true
// when it ended in time (its exception, if any, is thrown here), false when
// the deadline passed first, when it had passed already (no thread is
// started then) or when limit has no place left (nor then). See
// callDetached.
bool runDetached(std::function<void()> work, std::chrono::steady_clock::time_point until,
                 const detachedCallLimit& limit);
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
// Returns work's result, or std::nullopt when the deadline passed first
// (time_point::max(): no deadline) or the limit had no place.
// Throws what work threw; KT::user_abort when the calling thread's aborter
// is signalled while it waits; KT::bug_check when no thread can be started.
template <typename T>
std::optional<T> callDetached(std::function<T()> work, std::chrono::steady_clock::time_point until,
                              const detachedCallLimit& limit = defaultDetachedCalls())
{
    // The result belongs to the thread as much as to the caller: a thread
    // left behind writes it after the caller has gone.
    auto result = std::make_shared<std::optional<T>>();
    if (!detail::runDetached([result, work = std::move(work)] { result->emplace(work()); }, until, limit))
        return std::nullopt;
    return std::move(*result);
}

} // namespace KT
