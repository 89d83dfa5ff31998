#include "scanner/FolderWatcher.h"

#include "foundation/core/KTException.h"
#include "foundation/core/MD5.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFolderList.h"
#include "foundation/files/XPath.h"
#include "foundation/threads/KTThread.h"
#include "scanner/LibraryContext.h"
#include "scanner/ShareCalls.h"
#include "server/common/LineListFile.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

bool InertFolderWatcher::wait(double seconds)
{
    KT::waitAny({}, seconds);
    return false;
}

namespace {

// What the user is told of a kernel limit that stands in the way, with the
// setting that raises it and its value for this user.
std::string LimitReached(const char* what, const char* setting, long value)
{
    return std::string("the system's limit of ") + what + " is reached (" + setting + ", " + std::to_string(value) +
           " for this user)";
}

} // namespace

DirectoryFolderWatcher::DirectoryFolderWatcher(const std::string& folder)
    : folder_(folder)
{
    ThrowFor(platform::FolderTreeWatch::Open(folder_, watch_));
}

void DirectoryFolderWatcher::ThrowFor(platform::FolderTreeWatchResult result) const
{
    using Result = platform::FolderTreeWatchResult;
    switch (result) {
    case Result::ok:
        return;
    case Result::unwatchableFileSystem: {
        const std::string where =
            watch_.UnwatchableFolder().empty() ? folder_ : folder_ + "/" + watch_.UnwatchableFolder();
        throw KT::exception_folder_watcher_unavailable(
            where + " lies on a file system (" + watch_.UnwatchableType() + ") that reports no changes");
    }
    case Result::watchLimit:
        throw KT::exception_folder_watcher_unavailable(
            LimitReached("watched folders", "fs.inotify.max_user_watches", platform::InotifyWatchLimit()));
    case Result::instanceLimit:
        throw KT::exception_folder_watcher_unavailable(
            LimitReached("folder watchers", "fs.inotify.max_user_instances", platform::InotifyInstanceLimit()));
    case Result::failed:
        KT::throwLastError();
    }
}

void DirectoryFolderWatcher::check()
{
    if (watch_.RootIsGone())
        throw KT::file_not_found();
}

bool DirectoryFolderWatcher::wait(double seconds)
{
    KT::fdWaitable changes(watch_.Fd());
    return KT::waitAny({&changes}, seconds) == 0;
}

std::vector<FolderChangeEvent> DirectoryFolderWatcher::getEvents()
{
    if (failure_)
        std::rethrow_exception(failure_);
    if (rootGoneReported_)
        check();
    std::vector<platform::FolderTreeChange> changes;
    const platform::FolderTreeWatchResult result = watch_.ReadChanges(changes);
    const int error = errno;
    std::vector<FolderChangeEvent> events;
    events.reserve(changes.size());
    for (platform::FolderTreeChange& change : changes) {
        using Kind = platform::FolderTreeChange::Kind;
        int32_t kind = FolderChangeEvent::rescan;
        switch (change.kind) {
        case Kind::added:
            kind = FolderChangeEvent::added;
            break;
        case Kind::removed:
            kind = FolderChangeEvent::removed;
            break;
        case Kind::renamed:
            kind = FolderChangeEvent::renamed;
            break;
        case Kind::modified:
            kind = FolderChangeEvent::modified;
            break;
        case Kind::rescan:
            kind = FolderChangeEvent::rescan;
            break;
        }
        events.push_back({kind, std::move(change.path), std::move(change.newPath)});
    }
    if (result != platform::FolderTreeWatchResult::ok) {
        // What was read goes out now, with a rescan for what may have been
        // lost; the next poll throws.
        errno = error;
        try {
            ThrowFor(result);
        } catch (...) {
            failure_ = std::current_exception();
        }
        events.push_back({FolderChangeEvent::rescan, {}, {}});
        return events;
    }
    // The rescan of the poll that found the root gone goes out first; the
    // next poll throws.
    rootGoneReported_ = watch_.RootIsGone();
    return events;
}

void ReportUnwatchedRoot(LibraryContext& context, const XStr& debugLine, const XStr& root, const std::exception& error)
{
    const XStr reason(error.what(), true);
    DebugPrintText(debugLine);
    DebugPrint(u"Reason: %s", reason);
    XStr why = reason;
    if (const auto* unavailable = dynamic_cast<const KT::exception_folder_watcher_unavailable*>(&error);
        unavailable && !unavailable->why().empty()) {
        why = XStr(unavailable->why().c_str(), true);
        DebugPrintText(why);
    }
    context.warnings.Raise("watch:" + root.ToUtf8(),
                           XStr::Formatted(u"Changes in %s are not noticed (%s); it is rescanned every hour instead.",
                                           root, why));
}

struct PendingFolderWatcher::SetUp {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;                      // under lock
    std::unique_ptr<FolderWatcher> watcher; // under lock, once done
    std::exception_ptr error;               // under lock, once done
    // Set with done; what the scans wait for while the set-up runs.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

    // Whether it ended by until.
    bool WaitUntil(std::chrono::steady_clock::time_point until)
    {
        std::unique_lock guard(lock);
        return ended.wait_until(guard, until, [this] { return done; });
    }
};

PendingFolderWatcher::PendingFolderWatcher(std::shared_ptr<SetUp> setUp)
    : setUp_(std::move(setUp))
{
}

bool PendingFolderWatcher::wait(double seconds)
{
    KT::waitAny({}, seconds);
    return false;
}

bool PendingFolderWatcher::IsDone() const
{
    std::lock_guard guard(setUp_->lock);
    return setUp_->done;
}

std::unique_ptr<FolderWatcher> PendingFolderWatcher::TakeWatcher()
{
    std::lock_guard guard(setUp_->lock);
    if (setUp_->error)
        std::rethrow_exception(setUp_->error);
    return std::move(setUp_->watcher);
}

namespace {

// Starts the set-up of a root's watcher on a thread of its own. The thread
// owns what it uses (the factory's copy, the folder's text, the shared
// state): a set-up left behind may outlive the context.
std::shared_ptr<PendingFolderWatcher::SetUp> StartWatcherSetUp(const FolderWatcherFactory& factory, const XStr& folder)
{
    auto setUp = std::make_shared<PendingFolderWatcher::SetUp>();
    auto run = [setUp, factory, folder] {
        std::unique_ptr<FolderWatcher> watcher;
        std::exception_ptr error;
        try {
            watcher = factory(folder);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard guard(setUp->lock);
            setUp->watcher = std::move(watcher);
            setUp->error = error;
            setUp->done = true;
        }
        setUp->finished->store(true, std::memory_order_release);
        setUp->ended.notify_all();
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
        // No thread for it: the set-up runs here, as it always did.
        run();
    }
    return setUp;
}

} // namespace

void StartFolderWatchers(LibraryContext& context, bool watch)
{
    XStrList roots;
    ReadLineListFile(XStr(u"MediaFoldersWatch.txt"), roots, false);
    (void)RemoveDuplicateAndNestedFolders(roots);
    context.warnings.ClearStartingWith("watch:");

    const bool setUp = watch && context.services.makeFolderWatcher;
    std::vector<XStr> folders;
    std::vector<std::shared_ptr<PendingFolderWatcher::SetUp>> setUps;
    for (int64_t i = 0; i < roots.GetCount(); ++i) {
        XStr folder(roots.At(i));
        StripTrailingBackslashes(folder);
        if (setUp)
            setUps.push_back(StartWatcherSetUp(context.services.makeFolderWatcher, folder));
        folders.push_back(std::move(folder));
    }

    std::vector<std::unique_ptr<FolderWatcher>> watchers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(context.services.watchSetUpWaitMs);
    for (int64_t i = 0; i < roots.GetCount(); ++i) {
        const XStr& root = roots.At(i);
        std::unique_ptr<FolderWatcher> watcher;
        if (setUp) {
            const std::shared_ptr<PendingFolderWatcher::SetUp>& started = setUps[static_cast<size_t>(i)];
            if (started->WaitUntil(until)) {
                try {
                    watcher = PendingFolderWatcher(started).TakeWatcher();
                } catch (const std::exception& error) {
                    ReportUnwatchedRoot(context,
                                        XStr::Formatted(u"Could not open folder watcher for: %s",
                                                        folders[static_cast<size_t>(i)]),
                                        root, error);
                }
            } else {
                DebugPrint(u"The folder watcher of %s is not set up yet (the folder does not answer); the folder "
                           u"is scanned once it is.",
                           folders[static_cast<size_t>(i)]);
                context.shareCalls.Note({RootKey(PathHash(root))}, started->finished);
                watcher = std::make_unique<PendingFolderWatcher>(started);
            }
        }
        if (!watcher)
            watcher = std::make_unique<InertFolderWatcher>();
        watchers.push_back(std::move(watcher));
    }

    XCriticalSectionLock lock(&context.pendingLock);
    context.rootFolders.Clear();
    for (int64_t i = 0; i < roots.GetCount(); ++i)
        context.rootFolders.Add(roots.At(i).GetText());
    context.watchers = std::move(watchers);
}

bool FinishPendingWatcher(LibraryContext& context, size_t index)
{
    auto* pending = dynamic_cast<PendingFolderWatcher*>(context.watchers[index].get());
    if (!pending || !pending->IsDone())
        return false;
    const XStr& root = context.rootFolders.At(static_cast<int64_t>(index));
    std::unique_ptr<FolderWatcher> watcher;
    try {
        watcher = pending->TakeWatcher();
    } catch (const std::exception& error) {
        XStr folder(root);
        StripTrailingBackslashes(folder);
        ReportUnwatchedRoot(context, XStr::Formatted(u"Could not open folder watcher for: %s", folder), root, error);
    }
    if (!watcher)
        watcher = std::make_unique<InertFolderWatcher>();
    DebugPrint(u"The folder watcher of %s is set up: the folder is scanned again.", root);
    XCriticalSectionLock lock(&context.pendingLock);
    context.watchers[index] = std::move(watcher);
    return true;
}
