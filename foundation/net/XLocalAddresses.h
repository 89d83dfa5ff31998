#pragma once

#include "foundation/core/XStr.h"
#include "foundation/core/XStrList.h"

#include <cstdint>

// The machine's IPv4 interface addresses as dotted texts.

// Addresses of the interfaces that are up, in system order; empty when the
// system cannot be asked.
XStrList GetLocalIPv4Addresses();
// The addresses of the first private range that has any, tried in the order
// 192.168/16, 172.16/12, 10/8, 169.254/16; empty when none has one.
XStrList GetPreferredLocalAddresses();
// The same choice over a given list (for callers and tests with their own list).
XStrList SelectPreferredAddresses(const XStrList& all);
// "a.b.c.d" in decimal.
XStr FormatIPv4(int a, int b, int c, int d);
// Exactly four dot-separated parts, each read leniently as an integer, give
// a << 24 | b << 16 | c << 8 | d; any other number of parts gives 0.
uint32_t ParseIPv4(const XStr& text);
