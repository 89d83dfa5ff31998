#include "foundation/process/CrashHandler.h"

#include "platform/CrashHandler.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

void InstallCrashHandler(const XStr& dataFolder, CrashReportFunction report)
{
    std::string folder = dataFolder.ToUtf8();
    if (auto reportPath = platform::FindCrashReportPath(platform::ReadOwnArguments(), folder)) {
        if (!reportPath->empty() && report)
            (void)report(XStr(reportPath->c_str(), true));
        std::exit(0);
    }
    // A crashes folder that cannot be used safely (a link, another user's)
    // gets no dump; the handler still ends the process by its signal.
    platform::UniqueFd crashes;
    std::string dumpName;
    if (platform::OpenCrashesFolder(folder, crashes))
        dumpName = platform::ChooseCrashDumpName(crashes.Get(), static_cast<unsigned>(getpid()));
    platform::InstallCrashSignalHandler({
        .crashesFolder = std::move(crashes),
        .dumpName = dumpName,
        .programPath = platform::ReadOwnProgramPath(),
        .relaunchArguments = {"-crashed", dumpName},
    });
}

XStr MakeCrashDumpPath(const XStr& dataFolder)
{
    std::string path = platform::MakeCrashDumpPath(dataFolder.ToUtf8(), static_cast<unsigned>(getpid()));
    return XStr(path.c_str(), true);
}
