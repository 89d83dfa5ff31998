#pragma once

#include <cstdint>

// Little-endian 32-bit words of the system's binary files (tag blocks, the
// instances file), read and written byte by byte so that any alignment works.

inline int32_t ReadInt32LE(const uint8_t* in)
{
    return static_cast<int32_t>(static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                                (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24));
}

inline void WriteInt32LE(uint8_t* out, int32_t value)
{
    const auto u = static_cast<uint32_t>(value);
    out[0] = static_cast<uint8_t>(u);
    out[1] = static_cast<uint8_t>(u >> 8);
    out[2] = static_cast<uint8_t>(u >> 16);
    out[3] = static_cast<uint8_t>(u >> 24);
}
