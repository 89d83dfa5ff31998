// The scanner program Ferndex (see scanner/ScannerMain.h).
#include "foundation/gui/CrashReportWindow.h"
#include "scanner/AudioExtensions.h"
#include "scanner/ScannerMain.h"

namespace {

int ShowCrashReport(const XStr& dumpPath)
{
    return ShowCrashReportDialog(dumpPath, XStr(u"Ferndex"));
}

} // namespace

int main(int argc, char** argv)
{
    // The folder watchers and the scan itself are plugged in here as their
    // modules arrive; without them the scanner keeps its database and
    // schedule but indexes nothing.
    LibraryServices services;
    services.listDecoderExtensions = InstalledDecoderExtensions();
    return RunFerndexMain(argc, argv, std::move(services), ShowCrashReport);
}
