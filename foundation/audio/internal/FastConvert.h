#pragma once

#include "foundation/audio/SampleLayout.h"

#include <cstddef>
#include <cstdint>

namespace audio_internal {

// The sample format conversions a stream does most (24 to 16 bits in place,
// 16 to 24 bits, 16 bits to float) as byte shuffles and vector arithmetic,
// with results identical to the 32-bit integer path. False when there is no
// fast path for the pair; nothing is written then. in and out may be the same
// memory when the output is not wider.
bool FastConvert(SampleLayout from, SampleLayout to, const uint8_t* in, uint8_t* out, size_t count);

} // namespace audio_internal
