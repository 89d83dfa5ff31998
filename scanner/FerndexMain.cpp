// The scanner program, as the supervisor starts it for instance n:
//   Ferndex --tundoid n --mutex <name> --ferndex-param u|s
// It works on instance n and ends once it can acquire the mutex, which the
// supervisor holds while the scanner is to run. With mode "s" the library is
// scanned from scratch, which the status file shows.
//
// The library walk itself is not part of this program yet: it reports its
// mode and waits for its release.
#include "foundation/core/XCommandLine.h"
#include "foundation/files/XPath.h"
#include "foundation/gui/CrashReportWindow.h"
#include "foundation/process/CrashHandler.h"
#include "server/common/DataFolder.h"
#include "server/common/ParentMutex.h"
#include "server/common/StatusFile.h"

namespace {

int ShowCrashReport(const XStr& dumpPath)
{
    return ShowCrashReportDialog(dumpPath, XStr(u"Ferndex"));
}

} // namespace

int main(int argc, char** argv)
{
    XStr root = GetAppDataRoot();
    SetTonewrightAppDataFolder(root);
    if (!root.IsEmpty())
        (void)CreateFolderTree(root);
    InstallCrashHandler(GetDataFolder(), ShowCrashReport);

    XCommandLine options(argc, argv);
    if (const XStr* id = options.GetValue(u"tundoid"))
        CurrentCollection = static_cast<int32_t>(ParseInt64(*id));
    const XStr* mode = options.GetValue(u"ferndex-param");
    if (mode && mode->Equals(u"s"))
        WriteStatusFile(XStr(u"Scanning Library..."));
    WaitForParentMutex(options);
    return 0;
}
