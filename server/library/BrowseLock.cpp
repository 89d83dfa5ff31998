#include "server/library/BrowseLock.h"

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
        guardedUse_.reset();
        owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    mutex_.unlock();
}

void BrowseLock::Entered()
{
    if (depth_++ == 0) {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        if (guarded_)
            guardedUse_.emplace(*guarded_);
    }
}
