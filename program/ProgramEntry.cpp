#include "program/ProgramEntry.h"

#include "foundation/core/XCommandLine.h"
#include "foundation/files/XPath.h"
#include "foundation/files/XRegistry.h"
#include "foundation/threads/XThread.h"
#include "platform/HeapRetention.h"
#include "platform/KeepAwake.h"
#include "platform/StopSignals.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"
#include "server/common/ParentMutex.h"
#include "server/supervisor/Supervisor.h"

#include <atomic>

namespace {

// How long a child's stop may take, once it has closed its listening
// sockets (its first step): as long as the supervisor waits for a child
// before it terminates it. Within its first second the stop has answered
// the requests that waited on a share that stopped answering, and shut down
// the connections of those it could not answer; a stop that takes longer
// waits on a request held in a call on such a share. The process then ends
// without it (the kernel ends it once that call returns), also when no
// supervisor is left to terminate it.
constexpr uint32_t kRoleStopLimitMs = 2000;

[[noreturn]] void EndWithoutStop(const char16_t* role)
{
    DebugPrint(u"The %s did not stop within %i ms: the process ends without waiting for it\n", XStr(role),
               static_cast<int>(kRoleStopLimitMs));
    platform::EndProcessNow(0);
}

} // namespace

int RunWebConfigRole(const XCommandLine& options, const ServerRoles& roles)
{
    // SIGTERM and SIGINT from here on stop the site in order (see
    // WaitForParentMutex).
    (void)platform::CatchStopSignals();
    std::unique_ptr<WebConfigServer> server = roles.startWebConfig ? roles.startWebConfig() : nullptr;
    WaitForParentMutex(options);
    if (!server)
        return 0;
    // The site closes its port first thing, then answers or closes its
    // requests and waits for them.
    XThread stop;
    if (!stop.StartFunction([&](XEvent&) { server->Stop(); }, kRoleStopLimitMs)) {
        server->Stop();
        return 0;
    }
    stop.Stop();
    if (stop.WasAbandoned())
        EndWithoutStop(u"web configuration");
    return 0;
}

int RunServerChildRole(const XCommandLine& options, const XStr& instanceText, const ServerRoles& roles)
{
    // SIGTERM and SIGINT, also during the start, end this child as its
    // released mutex does: the device says goodbye on every interface.
    (void)platform::CatchStopSignals();
    CurrentCollection = static_cast<int32_t>(ParseInt64(instanceText));
    // Request threads write their answers side by side, allocating all the
    // while: with a single heap arena they queue on its lock. Eight arenas
    // are enough for that; a whole-library listing freed in one of them
    // gives its pages back (see MakeBrowseResult), so the arenas do not each
    // keep a listing's worth of memory.
    platform::LimitHeapArenas(8);
    // Blocks of 1 MiB or more (a large library's listings and search titles)
    // are mappings given back when freed, and each arena keeps at most about
    // 1 MiB of free memory at its top: enough for the next answer of a wide
    // page (a 200-item page is about 0.5 MB) without faulting it in again,
    // where the thresholds glibc raises by itself let every request thread's
    // arena keep megabytes.
    platform::BoundHeapRetention(1024 * 1024, 768 * 1024);
    // Players expect the server to stay reachable: keep the machine from
    // suspending on idle for as long as this child runs.
    platform::UniqueFd awake = platform::InhibitIdle("Tundo-UPnP", "Serving music to network players");

    // The service body runs even when its stop is asked for before it
    // starts (a parent mutex that is already free): it then sees the stop at
    // once and returns its own result, 0 after a normal start. Told to stop,
    // it closes its ports first thing, then answers or closes its requests
    // and waits for them, for at most kRoleStopLimitMs.
    std::atomic<int> result{-1};
    XThread service;
    const bool started = service.StartFunction(
        [&](XEvent& stop) {
            if (roles.upnpService)
                result = roles.upnpService(stop.Fd());
        },
        kRoleStopLimitMs);
    WaitForParentMutex(options);
    if (started) {
        service.Stop();
        if (service.WasAbandoned())
            EndWithoutStop(u"UPnP service");
    }
    return result;
}

int RunServerProgram(int argc, const char* const* argv, const ServerRoles& roles)
{
    XStr root = GetAppDataRoot();
    SetTonewrightAppDataFolder(root);
    if (!root.IsEmpty())
        (void)CreateFolderTree(root);
    InstallCrashHandler(GetDataFolder(), roles.crashReport);
    SetRegistryProductKeyPath(XStr(kProductKeyPath));
    SetRegistryDefaultRoot(HKEY_CURRENT_USER);

    XCommandLine options(argc, argv);
    if (options.Find(u"listdecoders") >= 0 && roles.listDecoders)
        return roles.listDecoders();
    if (options.Find(u"webconfig") >= 0)
        return RunWebConfigRole(options, roles);
    if (const XStr* instance = options.GetValue(u"iswatched"))
        return RunServerChildRole(options, *instance, roles);
    return RunSupervisor(roles.defaultBrowseTree);
}
