#include "server/didl/ServerAddresses.h"

#include "foundation/net/XLocalAddresses.h"

#include <optional>

namespace {

constexpr uint32_t kLoopback = 0x7F000001; // 127.0.0.1

// Exactly four dot-separated decimal parts of at most three digits and a
// value up to 255; anything else (an IPv6 text, a host name) is no address.
std::optional<uint32_t> ParseDottedIPv4(std::string_view text)
{
    uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        size_t digits = 0;
        uint32_t value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 4) {
            value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return std::nullopt;
        text.remove_prefix(digits);
        address = address << 8 | value;
    }
    if (!text.empty())
        return std::nullopt;
    return address;
}

std::string FormatDottedIPv4(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "."
        + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The address the request arrived on, when it names one ("0.0.0.0" does not).
std::optional<uint32_t> RequestAddress(std::string_view localAddress)
{
    std::optional<uint32_t> local = ParseDottedIPv4(localAddress);
    if (local && *local == 0)
        return std::nullopt;
    return local;
}

} // namespace

void SelectServerAddresses(std::vector<std::string>& addresses, std::string_view localAddress,
    const std::vector<uint32_t>& interfaceAddresses)
{
    addresses.clear();
    if (std::optional<uint32_t> local = RequestAddress(localAddress)) {
        addresses.push_back(FormatDottedIPv4(*local));
        return;
    }
    // Neither the unspecified nor the loopback address is of use to another
    // machine; the loopback address stands alone when nothing else is up, so
    // it never shares the list with another address.
    for (uint32_t address : interfaceAddresses) {
        if (address != 0 && address != kLoopback)
            addresses.push_back(FormatDottedIPv4(address));
    }
    if (addresses.empty())
        addresses.push_back(FormatDottedIPv4(kLoopback));
}

void GetServerAddresses(std::vector<std::string>& addresses, std::string_view localAddress)
{
    std::vector<uint32_t> interfaceAddresses;
    if (!RequestAddress(localAddress)) {
        XStrList texts = GetLocalIPv4Addresses();
        for (int64_t i = 0; i < texts.GetCount(); ++i)
            interfaceAddresses.push_back(ParseIPv4(texts.At(i)));
    }
    SelectServerAddresses(addresses, localAddress, interfaceAddresses);
}

std::string PercentEncode(std::string_view text, std::string_view chars)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 126 || c == '%' || chars.find(c) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string MakeServerUrl(std::string_view baseUrl, std::string_view address)
{
    const size_t scheme = baseUrl.find("://");
    const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t hostEnd = hostStart;
    if (hostEnd < baseUrl.size() && baseUrl[hostEnd] == '[') {
        // A bracketed IPv6 host holds colons of its own.
        const size_t close = baseUrl.find(']', hostEnd);
        hostEnd = close == std::string_view::npos ? baseUrl.size() : close + 1;
    } else {
        hostEnd = baseUrl.find_first_of(":/?#", hostStart);
        if (hostEnd == std::string_view::npos)
            hostEnd = baseUrl.size();
    }
    std::string url;
    url.reserve(baseUrl.size() + address.size());
    url.append(baseUrl.substr(0, hostStart));
    url.append(address);
    url.append(baseUrl.substr(hostEnd));
    return PercentEncode(url, kServerUrlEscapedCharacters);
}
