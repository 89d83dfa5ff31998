/*
 * Reads the system's interface list with getifaddrs and keeps the IPv4 entries of interfaces that
 * are up, converted to host byte order. ListUpIPv4Addresses reduces that result to its addresses.
 */
#include "platform/NetInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform {

bool ListIPv4Interfaces(std::vector<IPv4Interface>& out)
{
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // The system may list an interface without an address, so the pointer is tested before the
        // family is read through it.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        IPv4Interface entry;
        entry.name = i->ifa_name ? i->ifa_name : "";
        entry.index = ::if_nametoindex(entry.name.c_str());
        entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        // The netmask stays 0 when the system gives none of the IPv4 family.
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
            entry.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        entry.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return true;
}

bool ListUpIPv4Addresses(std::vector<uint32_t>& out)
{
    out.clear();
    std::vector<IPv4Interface> interfaces;
    if (!ListIPv4Interfaces(interfaces))
        return false;
    for (const IPv4Interface& i : interfaces)
        out.push_back(i.address);
    return true;
}

} // namespace platform
