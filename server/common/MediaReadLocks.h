#pragma once

class XSqlDatabase;

// The lock order of the media database's readers, as each thread can check
// it for itself. The media database runs in rollback-journal mode: a writer's
// commit waits until every reader's read lock has ended, and from the moment
// it waits no new read lock is granted. A thread that waits for any lock
// while it holds a read lock can therefore close a cycle: the holder of the
// lock it waits for may itself be waiting for that writer (the media
// database's cross-process write lock), or for a read lock the writer's
// pending commit holds back. So, on the thread that uses them, a media
// database connection is named while it is used (MediaConnectionUse), and
// every wait that must not happen under a read lock asks
// ThreadHoldsMediaReadLock first (in debug builds, an assertion).

// Names a media database connection as used by the calling thread for as
// long as this object lives. Objects of one thread may nest and end in any
// order; one thread names at most kMaxConnections at once.
class MediaConnectionUse {
public:
    static constexpr int kMaxConnections = 8;

    explicit MediaConnectionUse(const XSqlDatabase& db);
    ~MediaConnectionUse();
    MediaConnectionUse(const MediaConnectionUse&) = delete;
    MediaConnectionUse& operator=(const MediaConnectionUse&) = delete;

private:
    const XSqlDatabase& db_;
};

// Whether a connection that the calling thread names (other than except)
// holds a read lock on the media database: a read transaction, or a
// statement stepped and not reset.
bool ThreadHoldsMediaReadLock(const XSqlDatabase* except = nullptr);

// In debug builds, fails an assertion naming what when the calling thread
// holds a media database read lock (except's aside) while it is about to
// wait for what. Nothing in release builds.
void AssertNoMediaReadLock(const char* what, const XSqlDatabase* except = nullptr);
