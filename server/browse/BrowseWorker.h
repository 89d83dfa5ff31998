#pragma once

#include "foundation/core/XStr.h"
#include "foundation/formats/XSqlite.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class clsDBInterface;
struct BrowseRequestContext;
struct BrowseResult;
struct ChildRef;

// The browse worker (clsDBInterface::OnBrowseDirectChildren) and its
// helpers: the record a listing is kept in, the DIDL cache's keys, the output
// window, and the name-path resolver it hands "&+&" containers to.
//
// One request, under BrowseMutex: settings taken in, the control point
// identified and admitted, the media database opened, a guard that flushes
// new short ids on every way out; the object id resolved to a container;
// the answer copied from the cache (same container, Filter and window,
// generation unchanged) or its children taken from the cached listing (same
// container and Filter, another window) or listed anew (GetChildren); the
// window written; the listing kept for the next page unless its Lifetime is
// 0.

// Pages of a kept listing are read side by side, their tracks without
// BrowseMutex. A page that finds tracks gone (a scan under way removed their
// files) fills its window from the tracks after them and drops them from the
// kept listing, which moves every later page: so a page is answered only
// once the pages before it in the same listing that are in flight when it
// has read its window are, and when the listing has moved under its window
// meanwhile it is placed and read again. No item is then written twice
// across a walk, and TotalMatches counts every drop.

// Milliseconds a listing stays cached: folder browsing 120000, live or
// outside content (capture, radio, playlists) and Search answers never,
// everything else 1800000.
inline constexpr uint32_t kListingLifetimeMs = 1800000;
inline constexpr uint32_t kFolderListingLifetimeMs = 120000;

// Makes record a fresh listing of container index for library generation
// updateId and the Browse filter, with the Lifetime its container path (or a
// Search being answered) gives.
void InitBrowseResult(clsDBInterface& db, BrowseResult& record, int32_t index, int32_t updateId, const XStr& filter);

// The key of a control point's dynamic-browse state: its name, or "[noid]".
XStr ControlPointKey(const XStr& name);
// The DIDL cache key of a request: "name :: address :: local address".
XStr DidlCacheKey(const XStr& name, const XStr& address, std::string_view localAddress);

// Whether an object id can name a registered container: "0", or "co" and 1
// to 16 hexadecimal digits.
bool IsContainerObjectId(const XStr& id);

// The start of a Browse, BrowseMetadata or Search request, under BrowseMutex:
// the changed settings taken in and the control point identified and admitted
// (skipped for a Search's internal browse), then the media database opened
// and updateId set. False when the control point is refused.
bool AdmitRequest(clsDBInterface& db, const BrowseRequestContext& context, bool internal, int32_t& updateId);

// After a request (request names it in the log: "Browse", "Search",
// "BrowseMetadata") failed because the media database could not be read
// (kBrowseReadFailed): writes failure, the first SQLite failure the request
// met, to the debug log and puts MainDB right (clsDBInterface::RecoverMainDB)
// under BrowseMutex. The caller holds no read transaction.
void ReportFailedLibraryRead(clsDBInterface& db, const char16_t* request, const XSqlFailure& failure);

// The container that a request's object id names: "0" or a "co" id that
// resolves, or "playliststore" (registered on first use; id becomes its short
// id). -1 for any other text and for an id that names no container.
int32_t ResolveRequestContainer(clsDBInterface& db, XStr& id);

// Writes the children of one answer.
class BrowseWindowWriter {
public:
    virtual ~BrowseWindowWriter() = default;
    // True when the container or item was written (it then counts as
    // returned).
    virtual bool WriteContainer(int32_t index) = 0;
    // child is an item of record's Order, or a track of its run.
    virtual bool WriteItem(const BrowseResult& record, const ChildRef& child) = 0;
    // True once an item could not be read: the window ends there.
    virtual bool Failed() const { return false; }
};

// Writes the window of record's children: positions count the containers
// first, then the items (ItemsBefore of them before Order's first, in a
// record of one window); from position start, as long as returned is below
// count (count 0: no limit), and until the writer has failed. total grows by
// every child, in the window or not; returned by every child written. The
// window is reached by position, so a late page costs what the first one
// does.
void WriteBrowseWindow(const BrowseResult& record, uint32_t start, uint32_t count, uint32_t& returned,
                       uint32_t& total, BrowseWindowWriter& writer);
// The two halves of WriteBrowseWindow, for a caller that writes the items
// later: the containers of the window (total grows by every child), which
// returns the index in Order of the window's first item (Order's size when
// the window holds none); then the items from that index on.
size_t WriteBrowseWindowContainers(const BrowseResult& record, uint32_t start, uint32_t count, uint32_t& returned,
                                   uint32_t& total, BrowseWindowWriter& writer);
void WriteBrowseWindowItems(const BrowseResult& record, size_t item, uint32_t count, uint32_t& returned,
                            BrowseWindowWriter& writer);

// Browses the target of a name-path container ("0\[TOROOT]Genre&+&Jazz"):
// lists the root's children, then the children of the child whose name is
// the first name (A to Z case ignored), and so on; registers a container for
// the target (with "[TOROOT]": the whole tree again, at "0\" and without a
// parent, limited to the target's filter) and returns what the worker answers
// for it, with the request's arguments. -1 when a name finds no container.
int ResolveContainerID(clsDBInterface& db, int32_t namePathIndex, std::string& didl, const char* filter,
                       uint32_t start, uint32_t count, uint32_t& returned, uint32_t& total,
                       const BrowseRequestContext& context);

// Points at which a test can hold a page whose tracks are read without
// BrowseMutex. Each is called, when set, on the request's thread with the
// page's StartingIndex. Set them before the requests start and clear them
// after they end; unset outside tests.
struct BrowsePageHooks {
    // Once the request let go of BrowseMutex, before the window's tracks are
    // read on a read connection.
    std::function<void(uint32_t start)> tracksDeferred;
    // After a track of the window is read, its read lock still held.
    std::function<void(uint32_t start)> trackRead;
    // After the window's tracks are read, before the page is answered.
    std::function<void(uint32_t start)> windowRead;
    // When the page of a kept listing begins to wait for the earlier pages
    // in flight (under BrowseMutex).
    std::function<void(uint32_t start)> waiting;
};
BrowsePageHooks& TestBrowsePageHooks();
