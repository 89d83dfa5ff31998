/*
 * Converts argument lists to UTF-8 and leaves spawning, bounded stopping and exit checks to the
 * held platform child.
 */
#include "foundation/process/XProcess.h"

#include "foundation/core/XStrList.h"

#include <string>
#include <vector>

bool XProcess::Start(const XStrList& args)
{
    // With a child still running, this can block the caller for up to kStopWaitMs before the
    // spawn.
    Stop();
    std::vector<std::string> argv;
    for (int64_t i = 0; i < args.GetCount(); ++i)
        argv.push_back(args.At(i).ToUtf8());
    return platform::ChildProcess::Spawn(argv, child_);
}

void XProcess::Stop()
{
    child_.StopWithin(kStopWaitMs);
}

void XProcess::StopTogether(std::span<XProcess* const> processes, int hurryFd)
{
    std::vector<platform::ChildProcess*> children;
    for (XProcess* process : processes) {
        // Borrowed pointers: the objects must stay alive until the shared wait returns.
        if (process)
            children.push_back(&process->child_);
    }
    platform::ChildProcess::StopChildrenWithin(children, kStopWaitMs, hurryFd);
}

bool XProcess::HasEnded()
{
    // An empty object gives false, so false does not mean running.
    return child_.IsStarted() && child_.HasExited();
}
