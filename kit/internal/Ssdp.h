#pragma once

// Discovery messages: what a device announces, how a search request reads,
// which announcements answer it, and the texts sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class PLT_DeviceData;

namespace kit::internal {

constexpr uint32_t kSsdpGroup = 0xEFFFFFFA; // 239.255.255.250
constexpr uint16_t kSsdpPort = 1900;
// Search answers are spread over at most this many seconds, whatever MX says.
constexpr int kMaxSearchDelaySeconds = 5;

// One notification type of a device with its unique service name.
struct SsdpTarget {
    std::string nt;
    std::string usn;
};

// upnp:rootdevice, the UUID, the device type and every service type.
std::vector<SsdpTarget> DeviceTargets(const PLT_DeviceData& device);

struct SearchRequest {
    std::string st;
    int mx = 0; // seconds, at most kMaxSearchDelaySeconds
};

// Reads an "M-SEARCH * HTTP/1.1" datagram with MAN "ssdp:discover", an ST
// and a numeric MX. False for anything else.
bool ParseSearchRequest(std::string_view datagram, SearchRequest& out);

// The targets a search for st answers: all for "ssdp:all", else those whose
// type equals st (a device or service type of a lower version is answered
// too, with st as asked).
std::vector<SsdpTarget> MatchSearch(const std::vector<SsdpTarget>& targets, const std::string& st);

std::string FormatAlive(const SsdpTarget& target, const std::string& location, unsigned maxAge,
                        const std::string& server);
std::string FormatByeBye(const SsdpTarget& target);
std::string FormatSearchAnswer(const SsdpTarget& target, const std::string& location, unsigned maxAge,
                               const std::string& server);

// True when address lies in the subnet of interfaceAddress/netmask.
bool InSubnet(uint32_t address, uint32_t interfaceAddress, uint32_t netmask);

} // namespace kit::internal
