#pragma once

#include <cstdint>
#include <functional>

// The most heap memory that work held at once beyond what was held when it
// began, in bytes. Under AddressSanitizer or ThreadSanitizer the figure comes
// from the allocator's own hooks (every malloc, new and realloc of every
// library, by requested size; the sanitizer's shadow and quarantine are not
// counted); without one it is the rise of this process's peak resident set
// while work ran (heap that earlier work freed and this work reuses is not
// counted again, so the figure may be lower than the hooks'). work runs in
// this process either way. Not for work that other threads allocate alongside.
int64_t PeakHeapBytesDuring(const std::function<void()>& work);
