#include "server/common/ParentMutex.h"

#include "foundation/core/XCommandLine.h"
#include "platform/EventFd.h"
#include "platform/Mutex.h"
#include "platform/StopSignals.h"

#include <unistd.h>

bool IsChildMutexName(const XStr& name)
{
    if (name.GetLength() != 32)
        return false;
    for (int i = 1; i <= 32; ++i) {
        char16_t c = name.CharAt(i);
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

void WaitForParentMutex(const XCommandLine& options)
{
    // SIGTERM or SIGINT (to the whole process group, say) ends the wait as
    // the release does, so that the child stops in order.
    const int stopFd = platform::CatchStopSignals();
    const XStr* name = options.GetValue(u"mutex");
    if (!name) {
        if (stopFd >= 0) {
            (void)platform::WaitReadable(stopFd, -1);
            return;
        }
        for (;;)
            ::pause();
    }
    if (!IsChildMutexName(*name))
        return;
    // A mutex that cannot be made or waited for cannot hold the child: it ends.
    platform::Mutex mutex;
    if (platform::Mutex::Create(name->ToUtf8(), mutex) &&
        mutex.AcquireUnless(stopFd, -1) == platform::Mutex::WaitResult::acquired)
        mutex.Release();
}
