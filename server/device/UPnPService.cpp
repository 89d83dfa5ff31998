#include "server/device/UPnPService.h"

#include "foundation/core/XStr.h"
#include "platform/EventFd.h"
#include "platform/TcpPort.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"
#include "server/common/StatusFile.h"

#include <cerrno>
#include <cstdint>

int UPnPServiceThread(int stopFd)
{
    // The port is 26125 plus the instance number as a 16-bit sum.
    const auto port = static_cast<uint16_t>(26125 + CurrentCollection.load());
    platform::UniqueFd held;
    if (!platform::ReserveTcpPort(port, held)) {
        const int err = errno;
        XStr message = err == EADDRINUSE ? XStr(u"Could not start UPnP service - port bind failure, please close other apps")
                                         : XStr::Formatted(u"Could not start UPnP service (%i)", err);
        WriteStatusFile(message);
        DebugPrint(u"%s\n", message);
        return -1;
    }
    (void)platform::WaitReadable(stopFd, -1);
    return 0;
}
