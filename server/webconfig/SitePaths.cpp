// The path table of the configuration site and the start of its server.
#include "platform/HeapRetention.h"
#include "platform/MountPoints.h"
#include "resources/BuiltInResources.h"
#include "server/device/SelfTest.h"
#include "server/webconfig/AdvancedPage.h"
#include "server/webconfig/BrowseTreeEditor.h"
#include "server/webconfig/ConfigCallback.h"
#include "server/webconfig/DebugPage.h"
#include "server/webconfig/FileServing.h"
#include "server/webconfig/FolderBrowsing.h"
#include "server/webconfig/FoldersPage.h"
#include "server/webconfig/ImagesPage.h"
#include "server/webconfig/InstancesPage.h"
#include "server/webconfig/OptionsPage.h"
#include "server/webconfig/PageFramework.h"
#include "server/webconfig/PinPages.h"
#include "server/webconfig/PrunePage.h"
#include "server/webconfig/StatusPages.h"
#include "server/webconfig/TextEditors.h"
#include "server/webconfig/TundoWCServer.h"

std::unique_ptr<TundoWCServer> StartWebConfigServer(uint16_t port)
{
    RetainHeapMemory();
    auto server = std::make_unique<TundoWCServer>(port);
    TundoWCServer& s = *server;
    PinAuthority& pins = s.Pins();

    // In the order of the site's path table; a lookup takes the first entry
    // that matches. A page that changes anything takes POST for it (Form,
    // PostOnly); every other only shows (GET and HEAD).
    s.AddRequestHandler(new clsServeTextDynamic(GetSelfTestReport), "/debug/selftest");
    s.AddRequestHandler(new clsServeTextDynamic(GetBenchmarkReport), "/debug/benchmark");
    s.AddRequestHandler(new CPageAuthorize(pins), "/authorize", SiteMethods::Form);
    // The status page only shows, but takes POST too: a PIN accepted on
    // "/authorize" sends the browser here with a 307, which repeats its POST.
    s.AddRequestHandler(new clsRequestHandlerRoot(), "/", SiteMethods::Form);
    s.AddRequestHandler(new clsRequestHandlerInstances(), "/instances", SiteMethods::Form);
    s.AddRequestHandler(new clsRequestHandlerConfig(), "/config");
    s.AddRequestHandler(new CPageAdvanced(), "/advanced");
    s.AddRequestHandler(new clsConfigCallback(), "/config-callback", SiteMethods::PostOnly);
    s.AddRequestHandler(new clsServeTextDynamic(OverrideDefaultsText), "/override-defaults");
    s.AddRequestHandler(new clsServeTextDynamic(BrowseTreeDefaultsText), "/browsetree-defaults");
    s.AddRequestHandler(new clsServeTextDynamic(DatabaseFieldDefaultsText), "/databasefields-defaults");
    s.AddRequestHandler(new CPageDebug(), "/debug", SiteMethods::Form);
    s.AddRequestHandler(new clsRequestHandlerManagePIN(pins), "/PIN", SiteMethods::Form);
    s.AddRequestHandler(new clsRequestHandlerLogs(u"tundo-debug-tundo.txt", "text/plain; charset=utf-16"), "/logs-upnp");
    s.AddRequestHandler(new clsRequestHandlerLogs(u"tundo-debug-lib.txt", "text/plain; charset=utf-16"), "/logs-lib");
    s.AddRequestHandler(new clsRequestHandlerLogs(u"MediaIndexingErrors.txt", "text/plain; charset=utf-8"),
                        "/indexing-errors");
    // The status page asks for the status text every half second, before the
    // instance has written one too.
    s.AddRequestHandler(new clsRequestHandlerLogs(u"TundoStatus.bin", "text/plain; charset=utf-8", MissingFile::EmptyText),
                        "/status");
    s.AddRequestHandler(new clsRequestHandlerAction(u"Scanning for changed files...", 's'), "/rescan", SiteMethods::Form);
    s.AddRequestHandler(new clsRequestHandlerAction(u"Rescanning entire library...", 'S'), "/rescanall", SiteMethods::Form);
    s.AddRequestHandler(new clsRequestHandlerAction(u"Restarting Tundo...", 'r'), "/restart", SiteMethods::Form);
    s.AddRequestHandler(new clsRequestHandlerBrowseTree(), "/config/browsetree", SiteMethods::Form);
    s.AddRequestHandler(new clsRequestHandlerImages(), "/config/images", SiteMethods::Form);
    s.AddRequestHandler(new clsRequestHandlerViewImage(), "/config/images/view/*");
    s.AddRequestHandler(new CHandlerPrune(), "/prune-old-library", SiteMethods::Form);
    RegisterResourceHandler(s, "/tundo.png", "image/png", BuiltInLogoPng());
    RegisterResourceHandler(s, "/tundo.css", "text/css", BuiltInTundoCss());
    RegisterResourceHandler(s, "/tundo.js", "text/javascript", BuiltInTundoJs());
    for (const EditTextPage& page : MakeEditTextPages())
        RegisterEditTextPage(s, page);
    s.AddRequestHandler(new CPageFolders(pins, SiteNetworkFolders(), platform::ReadMountTable), "/folders", SiteMethods::Form);
    // Clearing changes what the server child keeps: never on a plain GET.
    s.AddRequestHandler(new clsServeTextDynamic(ClearKnownControlPoints), "/clear-control-points", SiteMethods::PostOnly);

    s.StartListening(std::chrono::seconds(10), [&s] {
        const uint16_t bound = s.GetPort();
        AnnounceSite(bound);
    });
    return server;
}
