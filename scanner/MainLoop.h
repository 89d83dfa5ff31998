#pragma once

#include "scanner/LibraryContext.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

// When the library is scanned: the full scan of every start, the first run,
// timed rescans, and folder changes once they have settled; the scan thread
// that runs the scans; and the daily restart rule.

// The scanner ends by itself once it has run for more than 36 hours, at the
// first moment of local hour 3, so that a long-running scanner starts afresh
// at night.
inline constexpr uint64_t kRestartUptimeMs = 36ull * 60 * 60 * 1000;
// Changes of a root go to the scan thread only after this long without a
// further change, so a burst of changes gives one scan.
inline constexpr uint64_t kChangeSettleMs = 2000;
// Scans start at most this often, counted from the end of the last scan.
inline constexpr uint64_t kScanIntervalMs = 5000;
// While folders are watched, a root whose changes cannot be watched (its
// watcher is inert) is rescanned whole this often: its file system reports
// no changes, or it could not be watched at all.
inline constexpr uint64_t kUnwatchedRootRescanMs = 60ull * 60 * 1000;

// True when the restart rule holds: more than kRestartUptimeMs since
// startTick and the local hour is 3.
bool IsRestartTime(uint64_t startTick, ScannerClock& clock);

// Makes every root's entry of the pending changes hold the empty name alone
// (the whole root), under the pending lock.
void QueueFullRescan(LibraryContext& context);
// Takes the pending changes over, leaving none, under the pending lock: the
// snapshot a scan works on while new changes collect for the next one.
PendingChanges TakePendingChanges(LibraryContext& context);
// Holds a root's changes back until call has ended (DeferredChanges), under
// the pending lock; changes already held back for the root wait with them.
void DeferChanges(LibraryContext& context, int64_t rootFolderId, std::set<std::string> names, CallLeftBehind call);
// Makes the changes held back for calls that have ended pending again, under
// the pending lock; true when there were any.
bool RequeueAnsweredChanges(LibraryContext& context);
// Whether a changed name is worth a scan: not empty, and no part of it
// (split at '/') is a name that is never scanned (IsSkippedName).
bool IsWatchablePath(const std::string& name);

// The main loop's state and its steps; RunLibraryMainLoop drives it.
class LibraryMainLoop {
public:
    LibraryMainLoop(LibraryContext& context, uint64_t startTick);

    // Before the first pass: reads TundoScanNewINV and
    // TundoForcedRescanPeriodMinutes, handles the start code ("s" or "S":
    // the status "Scanning Library..." and a full rescan), checks the schema
    // when the database opens, builds the watchers (watching only when scans
    // of new files are on and there is no rescan period), shows
    // "Idle - no media folders specified" without roots, and queues the full
    // scan of every start.
    void Start();
    // One pass, without waiting: the changes held back for a root that did
    // not answer, once it has (always); then, while scans of new files are
    // on, the first-run rescan, the timed rescan, the hourly rescan of the
    // roots left unwatched while folders are watched, the watchers set up
    // late (their roots are scanned again) and the watchers' changes into the
    // settle map, and the settled changes into the pending changes.
    void Pass();
    bool IsRestartTime() { return ::IsRestartTime(startTick_, context_.clock); }

    bool ScanNew() const { return scanNew_; }
    uint64_t RescanPeriodMs() const { return rescanPeriodMs_; }

private:
    void PollWatchers();
    void RescanUnwatchedRoots();

    LibraryContext& context_;
    uint64_t startTick_;
    bool scanNew_ = false;
    uint64_t rescanPeriodMs_ = 0;
    uint64_t lastTimedTick_ = 0;
    uint64_t lastChangeTick_ = 0;
    uint64_t lastUnwatchedRescanTick_ = 0;
    bool watching_ = false;
    PendingChanges settle_;
};

// Runs the main loop until it is to end: Start, the scan thread, then a pass
// every waitForQuit(100) until the restart rule holds or waitForQuit returns
// true (the quit mutex was acquired); then stops the scan thread.
void RunLibraryMainLoop(LibraryContext& context, uint64_t startTick, const std::function<bool(int ms)>& waitForQuit);

// Starts the scan thread at the lowest priority (nice 10).
void StartScanThread(LibraryContext& context);
// Asks the scan thread to stop and waits for it; nothing when not running.
void StopScanThread(LibraryContext& context);
// The scan thread's body: every second, a scan when changes are pending and
// more than kScanIntervalMs have passed since the last one ended. Ends only
// by the thread's abort (KT::user_abort).
void ScanThreadBody(LibraryContext& context);
