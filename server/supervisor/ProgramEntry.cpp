#include "server/supervisor/ProgramEntry.h"

#include "foundation/KTThread.h"
#include "foundation/XCommandLine.h"
#include "foundation/XPath.h"
#include "foundation/XRegistry.h"
#include "platform/KeepAwake.h"
#include "platform/Mutex.h"
#include "server/supervisor/DataFolder.h"
#include "server/supervisor/Supervisor.h"

#include <atomic>
#include <exception>

#include <unistd.h>

namespace {

// Child mutex names are the 32 upper-case hexadecimal digits the supervisor
// makes; nothing else from a command line may name a file of ours.
bool IsChildMutexName(const XStr& name)
{
    if (name.GetLength() != 32)
        return false;
    for (int i = 1; i <= 32; ++i) {
        char16_t c = name.CharAt(i);
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

} // namespace

void WaitForParentMutex(const XCommandLine& options)
{
    const XStr* name = options.GetValue(u"mutex");
    if (!name) {
        for (;;)
            ::pause();
    }
    if (!IsChildMutexName(*name))
        return;
    try {
        platform::Mutex mutex = platform::Mutex::Create(name->ToUtf8());
        mutex.Acquire(-1);
        mutex.Release();
    } catch (const std::exception&) {
        // A mutex that cannot be made cannot be waited for: the child ends.
    }
}

int RunWebConfigRole(const XCommandLine& options, const ServerRoles& roles)
{
    std::unique_ptr<WebConfigServer> server = roles.startWebConfig ? roles.startWebConfig() : nullptr;
    WaitForParentMutex(options);
    if (server)
        server->Stop();
    return 0;
}

int RunServerChildRole(const XCommandLine& options, const XStr& instanceText, const ServerRoles& roles)
{
    CurrentCollection = static_cast<int32_t>(ParseInt64(instanceText));
    // Players expect the server to stay reachable: keep the machine from
    // suspending on idle for as long as this child runs.
    platform::UniqueFd awake = platform::InhibitIdle("Tundo-UPnP", "Serving music to network players");

    std::atomic<int> result{-1};
    KT::thread service("UPnPService", KT::thread::ownAborter);
    service.start([&] {
        if (roles.upnpService)
            result = roles.upnpService(service.getAborter()->fd());
    });
    WaitForParentMutex(options);
    service.getAborter()->signal();
    service.join();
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
    if (options.Find(u"webconfig") >= 0)
        return RunWebConfigRole(options, roles);
    if (const XStr* instance = options.GetValue(u"iswatched"))
        return RunServerChildRole(options, *instance, roles);
    return RunSupervisor(roles.defaultBrowseTree);
}
