#pragma once

#include "server/common/MediaReadLocks.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

class XSqlDatabase;

// The type of BrowseMutex (clsDBInterface.h): a recursive mutex that knows
// which thread holds it. Its holder uses the media database connection the
// lock guards (the library object's own) and names it as used while it holds
// the lock (MediaConnectionUse), so that its own lock waits check that
// connection too. Before a thread that does not hold the lock yet waits for
// it, the lock checks (in debug builds) that the thread holds no media
// database read lock: see the lock order at BrowseMutex. When its holder
// lets it go, the lock checks (in debug builds) that the guarded connection
// is in no transaction: one left open there would keep its read lock.
class BrowseLock {
public:
    BrowseLock() = default;
    BrowseLock(const BrowseLock&) = delete;
    BrowseLock& operator=(const BrowseLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Whether the calling thread holds the lock.
    bool IsHeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // How many times the calling thread holds it (0: not at all).
    int HeldCountOfThisThread() const { return IsHeldByThisThread() ? depth_ : 0; }

    // The connection the lock guards (null: none), set by the library object
    // that owns it, under the lock; its next holder names it.
    void SetGuardedConnection(const XSqlDatabase* db) { guarded_ = db; }
    const XSqlDatabase* GetGuardedConnection() const { return guarded_; }

private:
    // The calling thread has just taken the lock.
    void Entered();

    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    // The holder's: how often it holds the lock, and its naming of the
    // guarded connection.
    int depth_ = 0;
    std::optional<MediaConnectionUse> guardedUse_;
    const XSqlDatabase* guarded_ = nullptr;
};
