/*
 * Holds the shared pool in a function-local static, constructed once even under concurrent first
 * calls.
 */
#include "foundation/StartupObjects.h"

#include "foundation/KTThread.h"

KT::threadPool& GlobalThreadPool()
{
    static KT::threadPool pool(1, KT::threadPriorityLowest, KT::threadPool::abortPolicy::ownAborter);
    return pool;
}
