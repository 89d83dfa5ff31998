#pragma once

#include <cstdint>

// Dynamic browsing's builder, condition and throttle are declared with the
// other node builders (NodeBuilders.h); this header holds what only tests
// need besides.

// A 32-bit millisecond tick count.
using DynamicBrowseClock = uint32_t (*)();
// Replaces the throttle's tick count (tests); null puts the system's back.
void SetDynamicBrowseClock(DynamicBrowseClock clock);
