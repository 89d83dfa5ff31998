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

// How long the start of the scanner waits for the watchers' set-ups, which
// run side by side: each reads its root's whole tree, and a root on a share
// that stopped answering may hold its set-up until the share answers.
inline constexpr int kWatchSetUpWaitMs = 2000;

// The watcher of a root while the set-up of its real watcher goes on by
// itself, on a thread of its own, past the wait of the scanner's start. It
// reports nothing; once the set-up has ended, the main loop puts what it made
// in its place and has the root scanned again, for the changes no watcher saw
// meanwhile. A set-up that never ends (a share gone for good) leaves its
// thread behind until the process ends.
class PendingFolderWatcher : public FolderWatcher {
public:
    // What the set-up's thread and the watcher share.
    struct SetUp;

    explicit PendingFolderWatcher(std::shared_ptr<SetUp> setUp);
    // A cancellable sleep; never ready.
    bool wait(double seconds) override;
    std::vector<FolderChangeEvent> getEvents() override { return {}; }

    // Whether the set-up has ended.
    bool IsDone() const;
    // Once done: the watcher the set-up made; throws what it threw.
    std::unique_ptr<FolderWatcher> TakeWatcher();

private:
    std::shared_ptr<SetUp> setUp_;
};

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
// clear or no factory is given. The factory runs for every root at once, each
// on a thread of its own and without the pending lock, and is waited for up
// to the context's watch set-up wait in all: a root whose set-up has not
// ended by then gets a PendingFolderWatcher, and its set-up is noted as a
// call left behind on that root (LibraryContext::shareCalls), so the scans
// leave the root alone until it answers. The watchers and root folders are
// put in place under the pending lock.
void StartFolderWatchers(LibraryContext& context, bool watch);

// Puts what the set-up of a PendingFolderWatcher made in its place once the
// set-up has ended (an inert watcher, logged and shown to the user, when it
// failed). True when it did: the root is then to be scanned again. Main
// thread only.
bool FinishPendingWatcher(LibraryContext& context, size_t index);
