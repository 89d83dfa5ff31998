// The server program Tundo-UPnP: the supervisor, the web-configuration child
// and the server children are all this one program, in the role its command
// line chooses.
#include "foundation/audio/DecoderListing.h"
#include "foundation/gui/CrashReportWindow.h"
#include "program/ProgramEntry.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/device/UPnPService.h"
#include "server/webconfig/TundoWCServer.h"

namespace {

int ShowCrashReport(const XStr& dumpPath)
{
    return ShowCrashReportDialog(dumpPath, XStr(u"Tundo-UPnP"));
}

// The web configuration's server as the web-configuration role holds it.
class WebConfigSite : public WebConfigServer {
public:
    explicit WebConfigSite(std::unique_ptr<TundoWCServer> server) : server_(std::move(server)) {}
    void Stop() override { server_->Stop(); }

private:
    std::unique_ptr<TundoWCServer> server_;
};

std::unique_ptr<WebConfigServer> StartWebConfig()
{
    return std::make_unique<WebConfigSite>(StartWebConfigServer());
}

} // namespace

int main(int argc, char** argv)
{
    ServerRoles roles;
    roles.upnpService = UPnPServiceThread;
    roles.startWebConfig = StartWebConfig;
    roles.listDecoders = WriteDecoderExtensions;
    roles.crashReport = ShowCrashReport;
    roles.defaultBrowseTree = GetDefaultBrowseTree;
    return RunServerProgram(argc, argv, roles);
}
