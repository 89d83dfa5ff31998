#pragma once

#include <cstddef>

namespace platform {

// Fills bytes with count bytes from the kernel's cryptographically secure
// random source (getrandom), waiting for it to be seeded at boot. False
// (errno set) when the system gives none.
[[nodiscard]] bool FillSecureRandom(void* bytes, size_t count);

} // namespace platform
