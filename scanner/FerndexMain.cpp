// The scanner program Ferndex (see scanner/ScannerMain.h).
#include "foundation/gui/CrashReportWindow.h"
#include "scanner/AudioExtensions.h"
#include "scanner/FolderWatcher.h"
#include "scanner/ScanDriver.h"
#include "scanner/ScannerMain.h"

namespace {

int ShowCrashReport(const XStr& dumpPath)
{
    return ShowCrashReportDialog(dumpPath, XStr(u"Ferndex"));
}

} // namespace

int main(int argc, char** argv)
{
    ScannerServices services;
    services.listDecoderExtensions = InstalledDecoderExtensions();
    services.makeFolderWatcher = [](const XStr& folder) -> std::unique_ptr<FolderWatcher> {
        return std::make_unique<DirectoryFolderWatcher>(folder.ToUtf8());
    };
    services.scanLibrary = ScanLibrary;
    return RunFerndexMain(argc, argv, std::move(services), ShowCrashReport);
}
