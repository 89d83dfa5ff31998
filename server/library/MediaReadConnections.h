#pragma once

#include "foundation/core/XStr.h"
#include "foundation/formats/XSqlite.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The connection settings of the library object's database connections (the
// media database's and the cache database's), none of which writes to the
// database; failures are ignored.
void ApplyConnectionPragmas(XSqlDatabase& db);

// The statements a connection keeps to read listed tracks back: by row id
// and by item id, for plain and for work listings.
inline constexpr size_t kListedTrackStatements = 4;

// A read connection to the media database with the statements kept on it.
struct MediaReadConnection {
    XStr Path;
    // The pool's generation when it was opened (see DropIdle).
    uint64_t Generation = 0;
    XSqlDatabase Database;
    // The statements that read a listed track back (kListedTrackStatements),
    // prepared at the first read. Declared after Database: finalized before
    // it closes.
    std::unique_ptr<XSqlStatement> ListedTrackStatements[kListedTrackStatements];
};

// Read connections to the media database for work done outside BrowseMutex
// (reading the tracks of a Browse page): a connection is used by one thread
// at a time, taken for the work and given back after it, so that pages of
// several requests read side by side. Idle connections are kept for the
// next pages, at most kMaxIdle of them.
class MediaReadConnections {
public:
    static constexpr size_t kMaxIdle = 8;
    // Each connection keeps a small page cache: a page reads its tracks by
    // row id from all over the table, and the file's pages stay in the
    // system's cache anyway.
    static constexpr const char16_t* kPageCachePragma = u"PRAGMA cache_size=-512;";

    MediaReadConnections() = default;
    MediaReadConnections(const MediaReadConnections&) = delete;
    MediaReadConnections& operator=(const MediaReadConnections&) = delete;

    // An idle connection to the database file at path, else one newly opened
    // on it; null when the file cannot be opened (the scanner makes it: a
    // missing or empty file is never created here). A connection is opened
    // for writing but refuses every statement that would write
    // ("PRAGMA query_only"): so it can roll back the journal that a writer
    // killed in the middle of its transaction left (a read-only one fails
    // every read until another connection has), and never writes itself.
    std::unique_ptr<MediaReadConnection> Take(const XStr& path);
    // Keeps the connection for the next Take (or closes it when enough are
    // idle). A connection given back must not be in a read transaction.
    void Give(std::unique_ptr<MediaReadConnection> connection);
    // Closes the idle connections, and those in use when they are given
    // back: the next Take opens one afresh.
    void DropIdle();

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<MediaReadConnection>> idle_;
    uint64_t generation_ = 0;
};
