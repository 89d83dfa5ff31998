#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <string_view>

// Which addresses a server outside this machine can have. Addresses that text
// from outside picks (a directory's stations, a redirect) must not lead to
// this machine or to an address no outside server has, whatever the spelling.

// True for an IPv4 address (host byte order) no server outside this machine
// can have: 0/8, 127/8, 169.254/16, multicast 224/4 and the reserved 240/4
// with the broadcast address.
bool IsSpecialIPv4(uint32_t address);

// True when host names this machine or a special address in any spelling the
// resolver takes for a number: "localhost" and names below it (a trailing dot
// allowed), the IPv4 forms of IsSpecialIPv4 ("127.1", "0x7f.0.0.1",
// "2130706433"), and the IPv6 loopback, unspecified, link-local and multicast
// addresses, with or without brackets, including IPv4-mapped and
// IPv4-compatible forms of special IPv4 addresses. Other names are not
// resolved here: the connection checks the address a name resolves to.
bool IsSpecialHostText(std::string_view host);

// The host of an "http://" or "https://" address: the part after "://" up to
// the first "/", "?" or "#", without what precedes an "@" and without the
// port ("[...]" kept for IPv6 literals, without the brackets). Empty for any
// other text.
std::string UrlHostText(const XStr& url);

// True when url is an http or https address whose host is not special
// (IsSpecialHostText).
bool IsPublicHttpUrl(const XStr& url);
