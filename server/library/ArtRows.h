#pragma once

#include "foundation/core/XStr.h"
#include "foundation/formats/XSqlite.h"
#include "server/library/ArtStore.h"

#include <cstdint>
#include <memory>
#include <mutex>

// The Art rows of the media database, read for the album-art requests on a
// read-only connection of their own: the requests run on the HTTP connection
// threads, apart from the browse requests and their connection. The
// connection opens at the first request that finds the database and is
// shared, one request at a time.
class ArtRowReader {
public:
    ArtRowReader() = default;
    ArtRowReader(const ArtRowReader&) = delete;
    ArtRowReader& operator=(const ArtRowReader&) = delete;

    // The media database file; set once, before the first look-up.
    void SetDatabasePath(const XStr& path) { path_ = path; }
    // Where the image of key is: its offset in the art store, or (when the
    // offset is NULL) the outside file its Path names. False when there is no
    // row, the row has neither, or the database cannot be read.
    bool Find(int64_t key, ArtLocation& location);

private:
    std::mutex lock_;
    XStr path_;
    XSqlDatabase db_;
    // Ends before the connection.
    std::unique_ptr<XSqlStatementCache> statements_;
};
