// The scanner program Ferndex (see scanner/ScannerMain.h).
#include "foundation/gui/CrashReportWindow.h"
#include "scanner/AudioExtensions.h"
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
    // The folder watchers are plugged in here as their module arrives;
    // without watchers only full rescans find changes.
    LibraryServices services;
    services.listDecoderExtensions = InstalledDecoderExtensions();
    services.scanLibrary = ScanLibrary;
    return RunFerndexMain(argc, argv, std::move(services), ShowCrashReport);
}
