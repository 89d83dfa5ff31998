#include "foundation/threads/KTRequestContext.h"

namespace KT {

namespace {

thread_local const requestContext* tRequest = nullptr;

} // namespace

bool heldTaskPlaces::tryTake()
{
    size_t now = taken_.load();
    do {
        if (now >= ceiling_.load())
            return false;
    } while (!taken_.compare_exchange_weak(now, now + 1));
    return true;
}

const requestContext* currentRequest()
{
    return tRequest;
}

requestScope::requestScope(const requestContext& context) : previous_(tRequest)
{
    tRequest = &context;
}

requestScope::~requestScope()
{
    tRequest = previous_;
}

} // namespace KT
