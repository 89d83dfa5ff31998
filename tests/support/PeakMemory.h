#pragma once

#include <cstdint>
#include <functional>

// The most heap memory that work held at once beyond what was held when it
// began, in bytes. Under AddressSanitizer the figure comes from the
// allocator's own hooks (every malloc, new and realloc of every library, by
// requested size; the sanitizer's shadow and quarantine are not counted);
// without it the work runs in a forked child and the figure is the rise of
// its peak resident set. Not for work that other threads allocate alongside.
int64_t PeakHeapBytesDuring(const std::function<void()>& work);
