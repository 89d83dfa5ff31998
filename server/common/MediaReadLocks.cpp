#include "server/common/MediaReadLocks.h"

#include "foundation/formats/XSqlite.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace {

// The connections the thread names, in no particular order.
struct NamedConnections {
    const XSqlDatabase* items[MediaConnectionUse::kMaxConnections] = {};
    int count = 0;
};

thread_local NamedConnections tNamed;

} // namespace

MediaConnectionUse::MediaConnectionUse(const XSqlDatabase& db)
    : db_(db)
{
    assert(tNamed.count < kMaxConnections && "a thread names more media database connections than it may");
    if (tNamed.count < kMaxConnections)
        tNamed.items[tNamed.count++] = &db;
}

MediaConnectionUse::~MediaConnectionUse()
{
    // The last naming of this connection goes (one connection may be named
    // twice, by an outer and an inner user).
    for (int i = tNamed.count - 1; i >= 0; --i) {
        if (tNamed.items[i] == &db_) {
            std::copy(tNamed.items + i + 1, tNamed.items + tNamed.count, tNamed.items + i);
            tNamed.items[--tNamed.count] = nullptr;
            return;
        }
    }
}

bool ThreadHoldsMediaReadLock(const XSqlDatabase* except)
{
    for (int i = 0; i < tNamed.count; ++i) {
        if (tNamed.items[i] != except && HoldsReadLock(*tNamed.items[i]))
            return true;
    }
    return false;
}

void AssertNoMediaReadLock([[maybe_unused]] const char* what, [[maybe_unused]] const XSqlDatabase* except)
{
#ifndef NDEBUG
    if (ThreadHoldsMediaReadLock(except)) {
        std::fprintf(stderr, "Lock order broken: waiting for %s while holding a media database read lock\n", what);
        std::abort();
    }
#endif
}
