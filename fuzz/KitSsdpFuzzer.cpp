// Feeds arbitrary datagrams to the search-request reader of discovery and
// matches what it reads against a device's targets.
#include "kit/PltDeviceData.h"
#include "kit/internal/Ssdp.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PLT_DeviceData device("/d.xml", "0a1b2c3d-4e5f-6a7b-0-123456789abc", 1800,
                                 "urn:schemas-upnp-org:device:MediaServer:1", "Fuzz");
    kit::internal::SearchRequest search;
    if (kit::internal::ParseSearchRequest(std::string_view(reinterpret_cast<const char*>(data), size), search))
        (void)kit::internal::MatchSearch(kit::internal::DeviceTargets(device), search.st);
    return 0;
}
