#pragma once

#include <cstdint>

namespace platform {

// Caps the memory the process may map privately writable (its heap, the
// blocks the allocator maps for large requests, thread stacks: RLIMIT_DATA)
// at bytes, for the rest of the process and the programs it starts. An
// allocation beyond it fails as when memory runs out (malloc gives null,
// operator new throws std::bad_alloc) instead of growing the process. A
// lower limit already in place is kept. False, with errno set, when the limit
// is not in place: ENOTSUP in builds with AddressSanitizer or
// ThreadSanitizer, whose shadow memory is such a mapping of terabytes, or the
// error of setrlimit.
[[nodiscard]] bool LimitDataMemory(uint64_t bytes);

} // namespace platform
