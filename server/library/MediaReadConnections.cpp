// The read connections to the media database for work done outside
// BrowseMutex, and the connection settings every connection of the library
// object takes.
#include "server/library/MediaReadConnections.h"

#include "foundation/files/XPath.h"

#include <cassert>
#include <utility>

namespace {

// How long a read outside BrowseMutex waits while the scanner commits.
constexpr int kReadBusyTimeoutMs = 60000;

} // namespace

void ApplyConnectionPragmas(XSqlDatabase& db)
{
    // Each connection sets its own page cache. The persistent form of that
    // setting ("PRAGMA default_cache_size") writes the database header: on
    // the media database that is a write of the server child outside the
    // write lock, which waits for the scanner's commits and then holds the
    // scanner up in turn. None of these writes anything.
    for (const char16_t* pragma : {u"PRAGMA temp_store = MEMORY;", u"PRAGMA PAGE_SIZE = 4096;", u"PRAGMA cache_size=5000;"})
        (void)ExecSQLIgnoreText(db, pragma);
}

std::unique_ptr<MediaReadConnection> MediaReadConnections::Take(const XStr& path)
{
    uint64_t generation = 0;
    {
        std::lock_guard lock(lock_);
        generation = generation_;
        while (!idle_.empty()) {
            std::unique_ptr<MediaReadConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            if (connection->Path == path)
                return connection;
        }
    }
    // Sized without opening the file: closing a descriptor of it would drop
    // every read lock this process holds on it, those of the pages being
    // read on other connections too, and the scanner could then commit into
    // the middle of their reads.
    if (path.IsEmpty() || GetFileSizeWithoutOpening(path) == 0)
        return nullptr;
    auto connection = std::make_unique<MediaReadConnection>();
    connection->Path = path;
    connection->Generation = generation;
    if (OpenDatabase(connection->Database, path, kReadBusyTimeoutMs, XSqlOpen::ExistingOnly) != 0)
        return nullptr;
    // A connection that could write is not handed out.
    if (!ExecSQLIgnoreText(connection->Database, u"PRAGMA query_only = 1;"))
        return nullptr;
    ApplyConnectionPragmas(connection->Database);
    (void)ExecSQLIgnoreText(connection->Database, kPageCachePragma);
    return connection;
}

void MediaReadConnections::Give(std::unique_ptr<MediaReadConnection> connection)
{
    if (!connection)
        return;
    // A connection kept with a read lock would hold up the scanner's commits
    // until its next use.
    if (HoldsReadLock(connection->Database)) {
        assert(!"a media database read connection was given back with a read lock");
        return;
    }
    std::lock_guard lock(lock_);
    if (idle_.size() < kMaxIdle && connection->Generation == generation_)
        idle_.push_back(std::move(connection));
}

void MediaReadConnections::DropIdle()
{
    std::vector<std::unique_ptr<MediaReadConnection>> dropped;
    {
        std::lock_guard lock(lock_);
        dropped.swap(idle_);
        ++generation_;
    }
    // Closed once the pool's lock is let go.
}
