/*
 * Keeps the calling thread's current request and lets a slow wait move that request onto a held
 * place. requestScope sets and restores the thread's pointer. hold() claims a place, tells the
 * places' owner, then raises a process-wide total under a lock to wake waitForRequestsHeld.
 */
#include "foundation/threads/KTRequestContext.h"

#include <condition_variable>
#include <mutex>

namespace KT {

namespace {

thread_local requestContext* tRequest = nullptr;

// The requests held so far, and who waits for them.
struct HeldSoFar {
    std::mutex lock;
    std::condition_variable changed;
    size_t count = 0;
};

HeldSoFar& TheHeldSoFar()
{
    // Never destroyed: a request may still be held while the process ends.
    static HeldSoFar* const held = new HeldSoFar();
    return *held;
}

} // namespace

bool heldTaskPlaces::tryTake()
{
    size_t now = taken_.load();
    // A failed exchange reloads now, so the ceiling is tested afresh: at ceiling 2 with 1 taken,
    // only one of two racing callers gets in.
    do {
        if (now >= ceiling_.load())
            return false;
    } while (!taken_.compare_exchange_weak(now, now + 1));
    return true;
}

bool requestContext::hold()
{
    if (!held || holdsPlace)
        return true;
    if (!held->tryTake())
        return false;
    // Set before onTaken_ runs, so the place is on record even if the callback throws.
    holdsPlace = true;
    if (held->onTaken_)
        held->onTaken_();
    HeldSoFar& soFar = TheHeldSoFar();
    {
        std::lock_guard guard(soFar.lock);
        ++soFar.count;
    }
    soFar.changed.notify_all();
    return true;
}

size_t requestsHeldSoFar()
{
    HeldSoFar& soFar = TheHeldSoFar();
    std::lock_guard guard(soFar.lock);
    return soFar.count;
}

bool waitForRequestsHeld(size_t count, std::chrono::steady_clock::duration bound)
{
    HeldSoFar& soFar = TheHeldSoFar();
    std::unique_lock guard(soFar.lock);
    return soFar.changed.wait_for(guard, bound, [&] { return soFar.count >= count; });
}

requestContext* currentRequest()
{
    return tRequest;
}

requestScope::requestScope(requestContext& context) : previous_(tRequest)
{
    tRequest = &context;
}

requestScope::~requestScope()
{
    tRequest = previous_;
}

} // namespace KT
