// The scanner program Ferndex (see scanner/ScannerMain.h).
#include "foundation/gui/CrashReportWindow.h"
#include "platform/HeapRetention.h"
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
    // A flush frees up to 4 MiB of queued images and the scan's statements
    // at once, and the next batch needs as much again: freed, that memory
    // went back to the system and every page of it was faulted in anew.
    platform::RetainHeapMemory(8 * 1024 * 1024);
    ScannerServices services;
    services.listDecoderExtensions = InstalledDecoderExtensions();
    services.makeFolderWatcher = [](const XStr& folder) -> std::unique_ptr<FolderWatcher> {
        return std::make_unique<DirectoryFolderWatcher>(folder.ToUtf8());
    };
    services.scanLibrary = ScanLibrary;
    return RunFerndexMain(argc, argv, std::move(services), ShowCrashReport);
}
