#pragma once

#include <cstddef>

namespace platform {

// Keeps blocks up to bytes in the process heap: such allocations come from
// the heap rather than from fresh mappings, and up to bytes of freed memory
// at the heap's top stay with the process instead of going back to the
// system. For a process that builds and frees buffers of megabytes for every
// request, this saves faulting the same memory in again each time. At most
// 32 MiB (the allocator's own limit).
void RetainHeapMemory(size_t bytes);

} // namespace platform
