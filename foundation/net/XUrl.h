#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

// The parts of one "http://" or "https://" address.
struct XUrlParts {
    // Splits an address into host, port and path. A text without "://" is
    // taken as host[:port][/path]; any scheme other than http and https, a
    // text that begins with "/" or with ":", a port outside 1..65535 and a
    // control character anywhere (which would end the request line or a
    // header early) fail.
    [[nodiscard]] bool Parse(const XStr& text);
    // The address with the given path: a path that begins with "/" replaces
    // the current one, any other is taken relative to the current path's
    // folder. The port is left out when it is the scheme's default.
    XStr ToText(const XStr& path) const;

    XStr host;
    int32_t port = 80;
    XStr path;
    bool https = false;
};

// True when the text begins with "http://" or "https://" (ASCII case ignored).
bool IsHttpUrl(const XStr& text);

// The text's UTF-8 bytes with a space as "+", letters, digits, "-", "." and
// "_" kept, and every other byte as "%XX".
XStr UrlEncode(const XStr& text);
// "%XX" becomes that byte, "+" a space, any other character its UTF-8 bytes;
// a "%" without two hexadecimal digits stays. The bytes are then read as UTF-8.
XStr UrlDecode(const XStr& text);
