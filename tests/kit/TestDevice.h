#pragma once

// A small device for the kit's tests: one service "urn:schemas-tundo-test:
// service:Echo:1" with the actions Echo (Text in, Result out), Fail (Mode in:
// "error500", "error200", "throw" or any other failure) and Browse (ObjectID,
// BrowseFlag in, Result out), the evented variables Counter (sent at once)
// and Moderated (at most every 2 s) and the quiet variable Quiet.

#include "kit/PltDeviceHost.h"

#include <atomic>
#include <mutex>
#include <string>

namespace kittest {

extern const char* const kEchoServiceType;
extern const char* const kEchoScpd;

class TestDevice : public PLT_DeviceHost {
public:
    TestDevice(const char* uuid, uint16_t port = 0, bool portRebind = false);

    NPT_Result SetupServices() override;
    NPT_Result OnAction(PLT_Action& action, const NPT_HttpRequestContext& context) override;

    PLT_Service* Echo() const { return FindServiceByType(kEchoServiceType); }

    std::mutex lock;
    std::string lastObjectId;
};

} // namespace kittest
