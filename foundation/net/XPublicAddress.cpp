/*
 * Decides from the text of a URL whether its host may be a server outside this machine. The host
 * is cut out of the URL, compared with the local names, and then read as a number by the system
 * resolver, whose binary result is tested against the special IPv4 and IPv6 ranges. No name is
 * looked up on the way.
 */
#include "foundation/net/XPublicAddress.h"

#include "foundation/net/XUrl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace {

// Only a is folded to lower case, so b must be passed in lower case.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

bool IsSpecialIPv6(const in6_addr& address)
{
    const uint8_t* b = address.s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_LINKLOCAL(&address) ||
        IN6_IS_ADDR_MULTICAST(&address))
        return true;
    // ::ffff:a.b.c.d and ::a.b.c.d carry an IPv4 address in their last four
    // bytes; a system may connect to that IPv4 address.
    bool zeros = true;
    for (int i = 0; i < 10; ++i)
        zeros = zeros && b[i] == 0;
    if (zeros && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) {
        const uint32_t v4 = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
        return IsSpecialIPv4(v4);
    }
    return false;
}

} // namespace

bool IsSpecialIPv4(uint32_t address)
{
    const uint32_t first = address >> 24;
    return first == 0 || first == 127 || (address >> 16) == 0xA9FE || first >= 224;
}

bool IsSpecialHostText(std::string_view host)
{
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    // c_str() below would end at an embedded NUL, and only the part before it would be judged.
    if (text.empty() || text.find('\0') != std::string::npos)
        return true;
    constexpr std::string_view kLocal = "localhost";
    // The dot test accepts "a.localhost" but not "mylocalhost".
    if (EqualsNoCase(text, kLocal) ||
        (text.size() > kLocal.size() && text[text.size() - kLocal.size() - 1] == '.' &&
         EqualsNoCase(std::string_view(text).substr(text.size() - kLocal.size()), kLocal)))
        return true;

    // The resolver's own reading of a number: the same call the connection
    // makes first, so every spelling it takes is judged here alike.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Keeps getaddrinfo from asking the network: a real name fails at once and is reported as not
    // special.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* numeric = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &numeric) != 0)
        return false;
    bool special = false;
    for (const addrinfo* entry = numeric; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in))
            special = special ||
                      IsSpecialIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr));
        else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6))
            special = special || IsSpecialIPv6(reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
        else
            special = true;
    }
    freeaddrinfo(numeric);
    return special;
}

std::string UrlHostText(const XStr& url)
{
    if (!IsHttpUrl(url))
        return {};
    const std::string text = url.ToUtf8();
    std::string_view rest(text);
    rest.remove_prefix(rest.find("://") + 3);
    // A backslash ends the host as well. When no end mark is found, substr takes all the rest.
    const size_t end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    // The last "@" counts, so "a@b@c" gives "c". This comes before the port is cut, as the part in
    // front may hold a ":" too.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // Bracketed hosts are handled before the port search, because an IPv6 address has colons of
    // its own.
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        return std::string(close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1));
    }
    if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos)
        authority = authority.substr(0, colon);
    return std::string(authority);
}

bool IsPublicHttpUrl(const XStr& url)
{
    if (!IsHttpUrl(url))
        return false;
    // An empty host counts as special, so a URL from which no host can be taken is not public.
    return !IsSpecialHostText(UrlHostText(url));
}
