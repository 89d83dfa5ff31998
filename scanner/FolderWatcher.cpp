#include "scanner/FolderWatcher.h"

#include "foundation/core/KTException.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFolderList.h"
#include "foundation/files/XPath.h"
#include "foundation/threads/KTThread.h"
#include "scanner/LibraryContext.h"
#include "server/common/LineListFile.h"

#include <exception>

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

void StartFolderWatchers(LibraryContext& context, bool watch)
{
    XCriticalSectionLock lock(&context.pendingLock);
    context.watchers.clear();
    context.rootFolders.Clear();

    XStrList roots;
    ReadLineListFile(XStr(u"MediaFoldersWatch.txt"), roots, false);
    (void)RemoveDuplicateAndNestedFolders(roots);
    context.warnings.ClearStartingWith("watch:");
    for (int64_t i = 0; i < roots.GetCount(); ++i) {
        const XStr& root = roots.At(i);
        context.rootFolders.Add(root.GetText());
        XStr folder(root);
        StripTrailingBackslashes(folder);
        std::unique_ptr<FolderWatcher> watcher;
        if (watch && context.services.makeFolderWatcher) {
            try {
                watcher = context.services.makeFolderWatcher(folder);
            } catch (const std::exception& error) {
                ReportUnwatchedRoot(context, XStr::Formatted(u"Could not open folder watcher for: %s", folder), root,
                                    error);
            }
        }
        if (!watcher)
            watcher = std::make_unique<InertFolderWatcher>();
        context.watchers.push_back(std::move(watcher));
    }
}
