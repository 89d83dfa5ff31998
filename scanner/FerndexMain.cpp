// The scanner program Ferndex (see scanner/ScannerMain.h).
#include "foundation/audio/DecoderListing.h"
#include "foundation/core/XCommandLine.h"
#include "foundation/gui/CrashReportWindow.h"
#include "scanner/AudioExtensions.h"
#include "scanner/FolderWatcher.h"
#include "scanner/ScanDriver.h"
#include "scanner/ScannerMain.h"

namespace {

// Passed to RunFerndexMain as a callback, which supplies the program name the dialog needs beside
// the dump path.
int ShowCrashReport(const XStr& dumpPath)
{
    return ShowCrashReportDialog(dumpPath, XStr(u"Ferndex"));
}

} // namespace

int main(int argc, char** argv)
{
    // The short-lived child that lists the decoder plug-ins' extensions.
    if (XCommandLine(argc, argv).Find(kListDecodersOption) >= 0)
        return WriteDecoderExtensions();
    // The listing child has already returned, so it sets up no services.
    ScannerServices services;
    services.listDecoderExtensions = ProgramDecoderExtensions();
    // Each call makes a new watcher that the caller owns, with the folder's path converted to
    // UTF-8.
    services.makeFolderWatcher = [](const XStr& folder) -> std::unique_ptr<FolderWatcher> {
        return std::make_unique<DirectoryFolderWatcher>(folder.ToUtf8());
    };
    services.scanLibrary = ScanLibrary;
    // The services are moved from here, so set every field before this call.
    return RunFerndexMain(argc, argv, std::move(services), ShowCrashReport);
}
