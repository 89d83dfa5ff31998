#include "scanner/ScannerMain.h"

#include "foundation/core/XCommandLine.h"
#include "foundation/files/XPath.h"
#include "foundation/threads/KTThread.h"
#include "platform/EventFd.h"
#include "platform/StopSignals.h"
#include "platform/Thread.h"
#include "scanner/MainLoop.h"
#include "scanner/ScannerClock.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"
#include "server/common/ParentMutex.h"

#include <csignal>

namespace {

// The main thread of the scanner runs below normal priority (nice 5).
constexpr int kMainThreadNice = 5;
// The idle mode looks at the quit mutex and the clock this often.
constexpr int kIdleWaitMs = 10000;

} // namespace

void QuitMutex::Open(const XStr& name)
{
    (void)mutex_.Release();
    inUse_ = false;
    if (!IsChildMutexName(name)) {
        DebugPrint(u"Not a quit mutex name: %s", name);
        return;
    }
    inUse_ = mutex_.Create(name.GetText()) != XMutex::CreateResult::failed;
    if (!inUse_)
        DebugPrint(u"Could not open the quit mutex %s", name);
}

bool QuitMutex::WaitForQuit(int ms)
{
    // SIGTERM and SIGINT count as the release of the quit mutex.
    const int stopFd = platform::CatchStopSignals();
    if (platform::IsStopSignalled())
        return true;
    if (IsInUse())
        return mutex_.Wait(ms, stopFd) || platform::IsStopSignalled();
    if (stopFd >= 0)
        return platform::WaitReadable(stopFd, ms);
    KT::waitAny({}, ms / 1000.0);
    return false;
}

bool KeepRunning(int waitMs, QuitMutex& quit, uint64_t startTick, ScannerClock& clock)
{
    if (IsRestartTime(startTick, clock))
        return false;
    return !quit.WaitForQuit(waitMs);
}

int RunFerndexMain(int argc, const char* const* argv, ScannerServices services, CrashReportFunction report)
{
    // From the start, SIGTERM and SIGINT (to the whole process group, say)
    // stop the scanner in order, as the release of its quit mutex does.
    (void)platform::CatchStopSignals();
    ScannerClock& clock = services.clock ? *services.clock : SystemScannerClock();
    const uint64_t startTick = clock.TickMs();
    // A write beyond the file-size limit (RLIMIT_FSIZE) must be a failed
    // write, which the art store and the database handle, not the end of the
    // scanner.
    std::signal(SIGXFSZ, SIG_IGN);

    const XStr root = GetAppDataRoot();
    SetTonewrightAppDataFolder(root);
    if (!root.IsEmpty())
        (void)CreateFolderTree(root);
    InstallCrashHandler(GetDataFolder(), report);

    XCommandLine options(argc, argv);
    if (const XStr* instance = options.GetValue(u"tundoid"))
        CurrentCollection = static_cast<int32_t>(ParseInt64(*instance));
    QuitMutex quit;
    if (const XStr* name = options.GetValue(u"mutex"))
        quit.Open(*name);
    char16_t startCode = 0;
    if (const XStr* code = options.GetValue(u"ferndex-param"))
        startCode = code->IsEmpty() ? 0 : code->CharAt(1);

    if (PathExists(GetCollectionFilePath(u"Debug.DisableIndexing"))) {
        while (KeepRunning(kIdleWaitMs, quit, startTick, clock)) {
        }
        return 0;
    }

    // The context's program starter is made first, at normal priority: the
    // tag-reader programs start at that priority, and a lowered thread could
    // not make a thread of higher priority again.
    LibraryContext context(std::move(services));
    platform::SetThreadNice(platform::CurrentThreadId(), kMainThreadNice);
    context.startCode = startCode;
    RunLibraryMainLoop(context, startTick, [&quit](int ms) { return quit.WaitForQuit(ms); });
    return 0;
}
