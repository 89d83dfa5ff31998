/*
 * Decides when the library is scanned and runs the scans on a thread of their own. The main loop
 * turns timers, watcher events and shares that answer again into entries of pendingChanges; the
 * scan thread looks there about once a second and calls the scan function, which takes the entries
 * over. pendingLock guards what the two threads share. Start has to finish before the scan thread
 * is started, because it uses the database connection without a lock.
 */
#include "scanner/MainLoop.h"

#include "foundation/core/KTException.h"
#include "foundation/core/MD5.h"
#include "foundation/core/XStrList.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/NameRules.h"
#include "scanner/ScanDriver.h"
#include "scanner/TagReaderRecord.h"
#include "server/common/SettingsStore.h"
#include "server/common/StatusFile.h"

#include <exception>
#include <vector>

// True once the uptime has reached kRestartUptimeMs and the local time is between 3:00 and 3:59. A
// process that reaches that uptime at 4:00 runs on until 3:00 the next night.
bool IsRestartTime(uint64_t startTick, ScannerClock& clock)
{
    return clock.TickMs() - startTick > kRestartUptimeMs - 1 && clock.LocalHour() == 3;
}

void QueueFullRescan(LibraryContext& context)
{
    XCriticalSectionLock lock(&context.pendingLock);
    // Assigned, not merged: the empty name covers the whole root, so single names already pending
    // for it are no longer needed.
    for (int64_t i = 0; i < context.rootFolders.GetCount(); ++i)
        context.pendingChanges[PathHash(context.rootFolders.At(i))] = {std::string()};
}

PendingChanges TakePendingChanges(LibraryContext& context)
{
    XCriticalSectionLock lock(&context.pendingLock);
    // Taken in one step under the lock, so a change that arrives during the scan stays pending for
    // the next one. The clear is needed because a moved-from map is not guaranteed to be empty.
    PendingChanges snapshot = std::move(context.pendingChanges);
    context.pendingChanges.clear();
    return snapshot;
}

void DeferChanges(LibraryContext& context, int64_t rootFolderId, std::set<std::string> names, CallLeftBehind call)
{
    XCriticalSectionLock lock(&context.pendingLock);
    // One entry per root, waiting for the latest call that did not answer:
    // scans that meet the root again while it does not answer add nothing.
    for (DeferredChanges& deferred : context.deferredChanges) {
        if (deferred.rootFolderId == rootFolderId) {
            // Adds only the names not held yet: {a, b} merged with {b, c} gives {a, b, c}.
            deferred.names.merge(names);
            deferred.call = std::move(call);
            return;
        }
    }
    context.deferredChanges.push_back({rootFolderId, std::move(names), std::move(call)});
}

bool RequeueAnsweredChanges(LibraryContext& context)
{
    XCriticalSectionLock lock(&context.pendingLock);
    bool any = false;
    std::erase_if(context.deferredChanges, [&context, &any](DeferredChanges& deferred) {
        if (!Ended(deferred.call))
            return false;
        // Merged, because the watchers may have reported other changes of this root in the
        // meantime.
        context.pendingChanges[deferred.rootFolderId].merge(deferred.names);
        any = true;
        return true;
    });
    return any;
}

// A single skipped part rejects the whole path, so for "a/b/c" each of a, b and c has to pass. The
// empty name is rejected too, which PollWatchers relies on for events without a new name.
bool IsWatchablePath(const std::string& name)
{
    if (name.empty())
        return false;
    const XStr text(name.c_str(), true);
    XStrList parts;
    parts.Split(text.GetText(), u"/");
    for (int64_t i = 0; i < parts.GetCount(); ++i) {
        if (IsSkippedName(parts.At(i)))
            return false;
    }
    return true;
}

LibraryMainLoop::LibraryMainLoop(LibraryContext& context, uint64_t startTick)
    : context_(context)
    , startTick_(startTick)
{
}

void LibraryMainLoop::Start()
{
    // The setting is inverted: any value but 0 turns off timed rescans, watching and the first-run
    // rescan in Pass. The full rescan queued at the end of Start still takes place.
    scanNew_ = GetSettingInt(Setting::TundoScanNewINV) == 0;
    const char16_t code = context_.startCode;
    if (code != 0) {
        DebugPrint(u"Handling start code: %c", code);
        context_.startCode = 0;
        if (code == u'S' || code == u's') {
            WriteStatusFile(XStr(u"Scanning Library..."));
            QueueFullRescan(context_);
        }
    }
    if (OpenMainDatabase(context_)) {
        CheckDatabaseSchema(context_);
        CloseDatabase(context_.db);
    }
    // Minutes times 60000 in 64 bits: a period of 71583 minutes or more must
    // not wrap around to a few seconds. A negative setting means no period.
    const int64_t minutes = GetSettingInt(Setting::TundoForcedRescanPeriodMinutes);
    rescanPeriodMs_ = minutes > 0 ? static_cast<uint64_t>(minutes) * 60000 : 0;
    // A rescan period replaces watching, so with one set RescanUnwatchedRoots does nothing either.
    watching_ = scanNew_ && rescanPeriodMs_ == 0;
    StartFolderWatchers(context_, watching_);
    bool noRoots;
    {
        XCriticalSectionLock lock(&context_.pendingLock);
        noRoots = context_.watchers.empty();
    }
    if (noRoots)
        WriteStatusFile(XStr(u"Idle - no media folders specified"));
    // Queued after the watchers were started, so that changes made before they looked are found by
    // this scan.
    QueueFullRescan(context_);
    // Both timers count from here: the first timed rescan comes a full period after the start, not
    // at once.
    lastTimedTick_ = context_.clock.TickMs();
    lastUnwatchedRescanTick_ = lastTimedTick_;
    lastChangeTick_ = 0;
    settle_.clear();
}

void LibraryMainLoop::Pass()
{
    // Part of a scan that was due anyway, whether or not new files are
    // scanned.
    TagReaderPlace::LookForRoom();
    if (RequeueAnsweredChanges(context_))
        DebugPrint(u"Rescanning music folders that answer again");
    if (!scanNew_)
        return;
    if (context_.firstRun) {
        context_.firstRun = false;
        QueueFullRescan(context_);
        TraceLine(XStr());
        TraceLine(XStr(u"Triggering Database Rescan (Very First Run of Tundo)"));
    }
    if (rescanPeriodMs_ != 0 && context_.clock.TickMs() - lastTimedTick_ >= rescanPeriodMs_) {
        TraceLine(XStr(u"Initiating timed rescan..."));
        QueueFullRescan(context_);
        lastTimedTick_ = context_.clock.TickMs();
    }
    RescanUnwatchedRoots();
    PollWatchers();
    // Each new change restarts the wait, so a folder still being filled is not scanned halfway.
    // The tick is shared by all roots: changes in one also hold back those of the others.
    if (!settle_.empty() && context_.clock.TickMs() - lastChangeTick_ > kChangeSettleMs) {
        DebugPrint(u"Initiating rescan after folder change");
        XCriticalSectionLock lock(&context_.pendingLock);
        for (auto& [root, names] : settle_)
            context_.pendingChanges[root].merge(names);
        settle_.clear();
    }
}

void LibraryMainLoop::RescanUnwatchedRoots()
{
    if (!watching_ || context_.clock.TickMs() - lastUnwatchedRescanTick_ < kUnwatchedRootRescanMs)
        return;
    lastUnwatchedRescanTick_ = context_.clock.TickMs();
    XCriticalSectionLock lock(&context_.pendingLock);
    for (size_t i = 0; i < context_.watchers.size(); ++i) {
        // An inert watcher reports no changes, so its root is scanned whole at intervals instead.
        // This also covers the roots whose watcher failed in PollWatchers.
        if (!dynamic_cast<InertFolderWatcher*>(context_.watchers[i].get()))
            continue;
        // A watcher and its root are matched by index alone, so the two lists must stay in step.
        const XStr& root = context_.rootFolders.At(static_cast<int64_t>(i));
        TracePrint(u"Rescanning unwatched folder %s", root);
        context_.pendingChanges[PathHash(root)] = {std::string()};
    }
}

void LibraryMainLoop::PollWatchers()
{
    // Only this thread changes the watchers, so they are read without the
    // pending lock; replacing one takes it.
    for (size_t i = 0; i < context_.watchers.size(); ++i) {
        const XStr& root = context_.rootFolders.At(static_cast<int64_t>(i));
        if (FinishPendingWatcher(context_, i)) {
            // What changed while no watcher looked is found by a scan of the
            // whole root.
            lastChangeTick_ = context_.clock.TickMs();
            settle_[PathHash(root)].insert(std::string());
            continue;
        }
        std::vector<FolderChangeEvent> events;
        try {
            events = context_.watchers[i]->getEvents();
        } catch (const std::exception& error) {
            ReportUnwatchedRoot(context_, XStr::Formatted(u"Failed monitoring folder: %s", root), root, error);
            XCriticalSectionLock lock(&context_.pendingLock);
            // The failed watcher is replaced so that it is not asked again at each pass; from now
            // on RescanUnwatchedRoots looks after the root. The loop goes on with the other roots.
            context_.watchers[i] = std::make_unique<InertFolderWatcher>();
            continue;
        }
        std::vector<std::string> names;
        for (const FolderChangeEvent& event : events) {
            // This event names no file, so the empty name asks for the whole root.
            if (event.kind == FolderChangeEvent::rescan) {
                names.emplace_back();
                continue;
            }
            // A rename counts when either its old or its new name is watchable, and then both are
            // recorded: a scan has to drop the one and find the other.
            if (!IsWatchablePath(event.name) && !IsWatchablePath(event.newName))
                continue;
            if (!event.name.empty())
                names.push_back(event.name);
            if (!event.newName.empty())
                names.push_back(event.newName);
        }
        if (names.empty())
            continue;
        lastChangeTick_ = context_.clock.TickMs();
        std::set<std::string>& entry = settle_[PathHash(root)];
        entry.insert(names.begin(), names.end());
    }
}

void RunLibraryMainLoop(LibraryContext& context, uint64_t startTick, const std::function<bool(int ms)>& waitForQuit)
{
    LibraryMainLoop loop(context, startTick);
    loop.Start();
    StartScanThread(context);
    for (;;) {
        loop.Pass();
        if (loop.IsRestartTime())
            break;
        // The wait for the quit mutex is also the delay between passes.
        if (waitForQuit(100))
            break;
    }
    StopScanThread(context);
}

void StartScanThread(LibraryContext& context)
{
    context.scanThread.start([&context] { ScanThreadBody(context); }, KT::threadPriorityLowest);
}

void StopScanThread(LibraryContext& context)
{
    // The loop of ScanThreadBody has no normal exit, so without the signal the join would not
    // return. This is called at the end of the main loop and again by the destructor of the
    // context.
    if (KT::aborter* abort = context.scanThread.getAborter())
        abort->signal();
    context.scanThread.join();
}

void ScanThreadBody(LibraryContext& context)
{
    ScannerClock& clock = context.clock;
    // The first scan may start as soon as changes are pending.
    context.lastScanTick = clock.TickMs() - kScanIntervalMs;
    for (;;) {
        KT::waitAny({}, 1.0);
        const uint64_t sinceLastScan = clock.TickMs() - context.lastScanTick;
        bool pending;
        {
            XCriticalSectionLock lock(&context.pendingLock);
            // Only looked at here; the scan function takes the changes itself. Without a scan
            // function they are taken and dropped below, or they would stay pending for good.
            pending = !context.pendingChanges.empty();
        }
        if (!pending || sinceLastScan <= kScanIntervalMs)
            continue;
        try {
            if (context.services.scanLibrary) {
                context.services.scanLibrary(context);
                LogLibraryStatistics(context);
            } else {
                (void)TakePendingChanges(context);
            }
        } catch (const KT::user_abort&) {
            // Passed on so that the request of StopScanThread ends this thread instead of being
            // logged as a failed scan.
            throw;
        } catch (const std::exception& error) {
            // One failed scan must not end the scanning for good.
            DebugPrint(u"Scan failed: %s", XStr(error.what(), true));
        }
        // Set after a failed scan too, which keeps it from being repeated at once. The interval
        // runs from the end of a scan, so a long scan is still followed by a pause.
        context.lastScanTick = clock.TickMs();
    }
}
