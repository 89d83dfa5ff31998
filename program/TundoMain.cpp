// The server program Tundo-UPnP: the supervisor, the web-configuration child
// and the server children are all this one program, in the role its command
// line chooses.
#include "foundation/gui/CrashReportWindow.h"
#include "program/ProgramEntry.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/device/UPnPService.h"

namespace {

int ShowCrashReport(const XStr& dumpPath)
{
    return ShowCrashReportDialog(dumpPath, XStr(u"Tundo-UPnP"));
}

} // namespace

int main(int argc, char** argv)
{
    ServerRoles roles;
    roles.upnpService = UPnPServiceThread;
    roles.crashReport = ShowCrashReport;
    roles.defaultBrowseTree = GetDefaultBrowseTree;
    return RunServerProgram(argc, argv, roles);
}
