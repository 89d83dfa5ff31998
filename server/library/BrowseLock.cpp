#include "server/library/BrowseLock.h"

#include "foundation/formats/XSqlite.h"
#include "server/common/UserFileCalls.h"

#include <cstdio>
#include <cstdlib>

void BrowseLock::lock()
{
    if (!IsHeldByThisThread()) {
        // A thread that reads the media database outside the lock must end
        // its read before it waits here: the holder may be waiting for the
        // database's write lock, whose holder's commit waits for that read.
        AssertNoMediaReadLock("BrowseMutex");
    }
    mutex_.lock();
    Entered();
}

bool BrowseLock::try_lock()
{
    if (!mutex_.try_lock())
        return false;
    Entered();
    return true;
}

void BrowseLock::unlock()
{
    if (--depth_ == 0) {
        // A read transaction left open on the guarded connection would keep
        // its read lock after the lock is given back, holding up every
        // commit of the scanner until some later request ends it.
#ifndef NDEBUG
        if (guarded_ && IsInTransaction(*guarded_)) {
            std::fprintf(stderr, "BrowseMutex released with a transaction open on the media database\n");
            std::abort();
        }
#endif
        guardedUse_.reset();
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        NoteBrowseMutexHeld(false);
    }
    mutex_.unlock();
}

void BrowseLock::Entered()
{
    if (depth_++ == 0) {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        NoteBrowseMutexHeld(true);
        if (guarded_)
            guardedUse_.emplace(*guarded_);
    }
}
