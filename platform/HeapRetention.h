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

// Fixes the allocator's thresholds instead of letting them follow the largest
// block freed: blocks of mappedBytes or more are mappings of their own, given
// back when freed; an arena's heap gives back its free top beyond
// mappedBytes, keeping keptTopBytes of it (and taking that much more when it
// grows). glibc otherwise raises both thresholds to the size of each larger
// mapping freed (tens of megabytes once a whole-library listing's sort keys
// go), after which every thread's arena keeps what its largest request
// needed. At most 32 MiB each.
void BoundHeapRetention(size_t mappedBytes, size_t keptTopBytes);

// Caps the allocator's arenas at count for the rest of the process. glibc
// otherwise gives threads arenas of their own, up to eight per core, and a
// large structure built and freed on one thread leaves its pages in that
// thread's arena, out of reach of the others: a server whose request threads
// take turns building such structures then holds several copies' worth of
// memory. Called at start, before the threads are made.
void LimitHeapArenas(int count);

// Gives the free pages of every arena back to the system. For a process that
// has just freed a structure of many megabytes: freed blocks inside an
// arena's heaps otherwise stay with the process until that arena reuses
// them. Costs a walk over the arenas' free blocks (milliseconds).
void ReleaseFreeHeapMemory();

} // namespace platform
