#include "foundation/process/CrashHandler.h"

#include "platform/CrashHandler.h"

#include <unistd.h>

#include <cstdlib>

void InstallCrashHandler(const XStr& dataFolder, CrashReportFunction report)
{
    std::string folder = dataFolder.ToUtf8();
    if (auto reportPath = platform::FindCrashReportPath(platform::ReadOwnArguments(), folder)) {
        if (!reportPath->empty() && report)
            (void)report(XStr(reportPath->c_str(), true));
        std::exit(0);
    }
    std::string dumpPath = platform::MakeCrashDumpPath(folder, static_cast<unsigned>(getpid()));
    std::string fileName = dumpPath.substr(dumpPath.rfind('/') + 1);
    platform::InstallCrashSignalHandler({
        .dumpPath = dumpPath,
        .programPath = platform::ReadOwnProgramPath(),
        .relaunchArguments = {"-crashed", fileName},
    });
}

XStr MakeCrashDumpPath(const XStr& dataFolder)
{
    std::string path = platform::MakeCrashDumpPath(dataFolder.ToUtf8(), static_cast<unsigned>(getpid()));
    return XStr(path.c_str(), true);
}
