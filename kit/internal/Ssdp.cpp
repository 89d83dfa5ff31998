/*
 * Builds the list of types a device announces, reads search datagrams, picks the announcements
 * that answer a search and writes the messages as text. DeviceTargets makes pairs of type and
 * unique name, MatchSearch filters them by the st that ParseSearchRequest read, and a resulting
 * pair goes to a Format function together with location and lifetime. Nothing is remembered
 * between calls and no socket is touched, so sending and delaying are left to the caller.
 */
#include "kit/internal/Ssdp.h"

#include "kit/NptTypes.h"
#include "kit/PltDeviceData.h"
#include "kit/internal/HttpParser.h"

#include <ctime>

namespace kit::internal {

namespace {

std::string HttpDate()
{
    char text[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    // Fills the local utc, so callers on several threads share no buffer, as they would with
    // gmtime.
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// "urn:domain:device:Type:2" -> prefix "urn:domain:device:Type:" and 2; false
// when the text does not end in a version number.
bool SplitVersion(const std::string& type, std::string& prefix, int& version)
{
    const size_t colon = type.rfind(':');
    // The last test leaves at most five digits after the colon, so v stays at or below 99999 and
    // cannot overflow an int. A text ending in the colon itself is refused too.
    if (colon == std::string::npos || colon + 1 >= type.size() || type.size() - colon > 6)
        return false;
    int v = 0;
    for (size_t i = colon + 1; i < type.size(); ++i) {
        if (type[i] < '0' || type[i] > '9')
            return false;
        v = v * 10 + (type[i] - '0');
    }
    prefix = type.substr(0, colon + 1);
    version = v;
    return true;
}

} // namespace

std::vector<SsdpTarget> DeviceTargets(const PLT_DeviceData& device)
{
    const std::string uuid = "uuid:" + device.GetUUID();
    std::vector<SsdpTarget> out;
    out.push_back({"upnp:rootdevice", uuid + "::upnp:rootdevice"});
    out.push_back({uuid, uuid});
    out.push_back({device.GetType(), uuid + "::" + device.GetType()});
    for (const auto& service : device.GetServices()) {
        const std::string& type = service->GetServiceType();
        bool seen = false;
        // Two services of the same type give one target, since their type and unique name would be
        // identical.
        for (const SsdpTarget& t : out)
            seen = seen || t.nt == type;
        if (!seen)
            out.push_back({type, uuid + "::" + type});
    }
    return out;
}

bool ParseSearchRequest(std::string_view datagram, SearchRequest& out)
{
    out = SearchRequest();
    const size_t end = FindHeadEnd(datagram);
    ParsedHead head;
    if (end == 0 || ParseRequestHead(datagram.substr(0, end), head) != 0)
        return false;
    if (head.method != "M-SEARCH" || head.target != "*")
        return false;
    const std::string* man = head.Find("MAN");
    const std::string* st = head.Find("ST");
    const std::string* mx = head.Find("MX");
    if (!man || *man != "\"ssdp:discover\"" || !st || st->empty() || !mx)
        return false;
    const std::string_view digits = NPT_TrimBlanks(*mx);
    uint64_t value = 0;
    // The length limit comes before the parse, so a longer run of digits is refused rather than
    // clamped.
    if (digits.size() > 9 || !ParseDecimal(digits, value))
        return false;
    out.st = *st;
    // An MX of 120 becomes 5 and one of 3 stays 3; comparing before the cast keeps the value
    // within int.
    out.mx = value > kMaxSearchDelaySeconds ? kMaxSearchDelaySeconds : static_cast<int>(value);
    return true;
}

std::vector<SsdpTarget> MatchSearch(const std::vector<SsdpTarget>& targets, const std::string& st)
{
    std::vector<SsdpTarget> out;
    if (st == "ssdp:all")
        return targets;
    std::string wantedPrefix;
    int wantedVersion = 0;
    // The "urn:" test keeps other texts that end in a colon and digits, such as a "uuid:" one,
    // from being taken for a versioned type.
    const bool versioned = SplitVersion(st, wantedPrefix, wantedVersion) && st.rfind("urn:", 0) == 0;
    for (const SsdpTarget& t : targets) {
        if (t.nt == st) {
            out.push_back(t);
            continue;
        }
        std::string prefix;
        int version = 0;
        // A device of version 2 also answers a search for version 1 of its type.
        if (versioned && SplitVersion(t.nt, prefix, version) && prefix == wantedPrefix && version >= wantedVersion) {
            // The unique name is rebuilt around the type as asked: a search for "urn:d:device:X:1"
            // that meets a target ending in X:2 is answered with X:1 in both fields, behind the
            // same uuid.
            const std::string uuid = t.usn.substr(0, t.usn.find("::"));
            out.push_back({st, uuid + "::" + st});
        }
    }
    return out;
}

std::string FormatAlive(const SsdpTarget& target, const std::string& location, unsigned maxAge,
                        const std::string& server)
{
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAge)
        + "\r\nLOCATION: " + location + "\r\nNT: " + target.nt + "\r\nNTS: ssdp:alive\r\nSERVER: " + server
        + "\r\nUSN: " + target.usn + "\r\n\r\n";
}

std::string FormatByeBye(const SsdpTarget& target)
{
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + target.nt + "\r\nNTS: ssdp:byebye\r\nUSN: "
        + target.usn + "\r\n\r\n";
}

std::string FormatSearchAnswer(const SsdpTarget& target, const std::string& location, unsigned maxAge,
                               const std::string& server)
{
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAge) + "\r\nDATE: " + HttpDate()
        + "\r\nEXT:\r\nLOCATION: " + location + "\r\nSERVER: " + server + "\r\nST: " + target.nt
        + "\r\nUSN: " + target.usn + "\r\n\r\n";
}

bool InSubnet(uint32_t address, uint32_t interfaceAddress, uint32_t netmask)
{
    return (address & netmask) == (interfaceAddress & netmask);
}

} // namespace kit::internal
