#include "foundation/threads/KTRequestContext.h"

namespace KT {

namespace {

thread_local requestContext* tRequest = nullptr;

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

bool requestContext::hold()
{
    if (!held || holdsPlace)
        return true;
    if (!held->tryTake())
        return false;
    holdsPlace = true;
    if (held->onTaken_)
        held->onTaken_();
    return true;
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
