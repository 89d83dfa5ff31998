#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct LibraryContext;

// One change below a watched root folder. Names are UTF-8, relative to the
// root, with '/' between their parts.
struct FolderChangeEvent {
    enum Kind : int32_t { added = 0, removed = 1, renamed = 2, modified = 3, rescan = 4 };

    int32_t kind = added;
    std::string name;    // for a rename the old name; empty for a rescan
    std::string newName; // for a rename the new name; else empty
};

// The watcher of one root folder's tree, polled by the scanner's main loop.
class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
    // Throws when the watched folder can no longer be reached; the base
    // version checks nothing.
    virtual void check() {}
    // Waits up to seconds for changes (cancellable through the thread's KT
    // aborter); true when changes are ready.
    virtual bool wait(double seconds) = 0;
    // The changes collected since the last call, without waiting. Throws when
    // the folder can no longer be watched.
    virtual std::vector<FolderChangeEvent> getEvents() = 0;
};

// The watcher of a root that is not watched: it never reports anything.
class InertFolderWatcher : public FolderWatcher {
public:
    // A cancellable sleep; never ready.
    bool wait(double seconds) override;
    std::vector<FolderChangeEvent> getEvents() override { return {}; }
};

// Makes the watcher of a root folder (its path without trailing '/'); throws
// when the system cannot watch it.
using FolderWatcherFactory = std::function<std::unique_ptr<FolderWatcher>(const XStr& folder)>;

// Logs that a root folder cannot be watched (the debug line that names it,
// then "Reason: " and the reason) and shows the user that changes there are
// found only by full rescans.
void ReportUnwatchedRoot(LibraryContext& context, const XStr& debugLine, const XStr& root, const char* reason);

// Rebuilds the context's root folders and watchers from the instance's
// "MediaFoldersWatch.txt": its non-empty lines, without repeated folders and
// folders inside another listed one (compared as the file system does, case
// kept), each root as listed. With watch set, every root gets a watcher from
// the context's factory; a root whose watcher cannot be made is logged, shown
// to the user and gets an inert watcher, as does every root when watch is
// clear or no factory is given. Runs under the pending lock.
void StartFolderWatchers(LibraryContext& context, bool watch);
