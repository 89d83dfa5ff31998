#pragma once

#include "foundation/core/XStr.h"
#include "platform/FolderTreeWatch.h"

#include <cstdint>
#include <exception>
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

// The watcher of a root folder's whole tree through the kernel's change
// notification (inotify): one watch per folder, kept as folders come and go
// (see platform::FolderTreeWatch). Names come relative to the root with '/'.
// A root on a file system that reports no changes (NFS, SMB/CIFS, 9p, FUSE;
// also a folder of such a mount below the root), or a kernel limit reached,
// makes it throw KT::exception_folder_watcher_unavailable, whose why() names
// the mount or the limit.
class DirectoryFolderWatcher : public FolderWatcher {
public:
    // Watches the folder (UTF-8, without trailing '/'). Throws
    // KT::exception_folder_watcher_unavailable, or the KT error of the
    // system's error (a missing folder: KT::file_not_found).
    explicit DirectoryFolderWatcher(const std::string& folder);

    // Throws KT::file_not_found once the root itself is gone (deleted, moved
    // away or replaced).
    void check() override;
    // Waits up to seconds for the kernel to report changes (cancellable
    // through the thread's KT aborter).
    bool wait(double seconds) override;
    // The changes reported since the last call. After the poll that found the
    // root gone (reported as a rescan) it throws as check does. When the
    // watch fails (a new folder beyond the watch limit, for one), the changes
    // read so far go out with a rescan, and the next call throws as the
    // constructor does.
    std::vector<FolderChangeEvent> getEvents() override;

    // The number of folders watched.
    size_t WatchCount() const { return watch_.WatchCount(); }

private:
    // Throws for a result other than ok.
    void ThrowFor(platform::FolderTreeWatchResult result) const;

    std::string folder_;
    platform::FolderTreeWatch watch_;
    bool rootGoneReported_ = false;
    std::exception_ptr failure_;
};

// Makes the watcher of a root folder (its path without trailing '/'); throws
// when the system cannot watch it.
using FolderWatcherFactory = std::function<std::unique_ptr<FolderWatcher>(const XStr& folder)>;

// Logs that a root folder cannot be watched (the debug line that names it,
// then "Reason: " and the error's text, and what stands in the way when the
// error tells) and shows the user that changes there are found only by the
// hourly rescans of unwatched roots.
void ReportUnwatchedRoot(LibraryContext& context, const XStr& debugLine, const XStr& root, const std::exception& error);

// Rebuilds the context's root folders and watchers from the instance's
// "MediaFoldersWatch.txt": its non-empty lines, without repeated folders and
// folders inside another listed one (compared as the file system does, case
// kept), each root as listed. With watch set, every root gets a watcher from
// the context's factory; a root whose watcher cannot be made is logged, shown
// to the user and gets an inert watcher, as does every root when watch is
// clear or no factory is given. Runs under the pending lock.
void StartFolderWatchers(LibraryContext& context, bool watch);
