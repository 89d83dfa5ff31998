#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The IPv4 addresses to put into the media and album-art URLs of one answer,
// as dotted texts ("192.168.1.20").

// Fills addresses (emptied first) for a request that arrived on localAddress,
// the dotted text of the server's own address on that connection (empty when
// there is no request): that address alone, unless it is "0.0.0.0" or not an
// IPv4 address; else every address of the machine's interfaces that are up,
// without "0.0.0.0" and "127.0.0.1", or "127.0.0.1" alone when there is no
// other.
void GetServerAddresses(std::vector<std::string>& addresses, std::string_view localAddress);

// The same choice over a given list of interface addresses (host byte order,
// first octet highest), in that list's order.
void SelectServerAddresses(std::vector<std::string>& addresses, std::string_view localAddress,
    const std::vector<uint32_t>& interfaceAddresses);

// The characters besides '%' that URLs in answers carry percent-encoded:
// space ! " < > \ ^ ` { | }.
inline constexpr std::string_view kServerUrlEscapedCharacters = " !\"<>\\^`{|}";

// text with every byte of chars, every '%', every control byte and every
// byte above 126 written as "%XX" (upper-case hexadecimal).
std::string PercentEncode(std::string_view text, std::string_view chars);

// A base URL of the device ("http://host:port/content") with its host
// replaced by one server address, percent-encoded for
// kServerUrlEscapedCharacters: the start of every media and album-art URL
// published for that address. A base without "://" is taken as host[:port]
// [/path].
std::string MakeServerUrl(std::string_view baseUrl, std::string_view address);
