#include "server/common/ParentMutex.h"

#include "foundation/core/XCommandLine.h"
#include "platform/Mutex.h"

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
    const XStr* name = options.GetValue(u"mutex");
    if (!name) {
        for (;;)
            ::pause();
    }
    if (!IsChildMutexName(*name))
        return;
    // A mutex that cannot be made or waited for cannot hold the child: it ends.
    platform::Mutex mutex;
    if (platform::Mutex::Create(name->ToUtf8(), mutex) && mutex.Acquire(-1) == platform::Mutex::WaitResult::acquired)
        mutex.Release();
}
