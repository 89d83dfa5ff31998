#include "scanner/FolderWatcher.h"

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

void ReportUnwatchedRoot(LibraryContext& context, const XStr& debugLine, const XStr& root, const char* reason)
{
    const XStr why(reason, true);
    DebugPrintText(debugLine);
    DebugPrint(u"Reason: %s", why);
    context.warnings.Raise("watch:" + root.ToUtf8(),
                           XStr::Formatted(u"Changes in %s are not noticed (%s); it is rescanned only by full rescans.",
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
                                    error.what());
            }
        }
        if (!watcher)
            watcher = std::make_unique<InertFolderWatcher>();
        context.watchers.push_back(std::move(watcher));
    }
}
