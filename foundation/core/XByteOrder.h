#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Little- and big-endian numbers in byte buffers (tag blocks, the instances
// file, control messages, MD5 words, image headers), read and written byte by
// byte so that any alignment and any machine byte order work.

inline uint16_t ReadUInt16LE(const uint8_t* in)
{
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

inline uint32_t ReadUInt24LE(const uint8_t* in)
{
    return uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16);
}

inline uint32_t ReadUInt32LE(const uint8_t* in)
{
    return ReadUInt24LE(in) | (uint32_t{in[3]} << 24);
}

inline uint64_t ReadUInt64LE(const uint8_t* in)
{
    return ReadUInt32LE(in) | (uint64_t{ReadUInt32LE(in + 4)} << 32);
}

inline int32_t ReadInt32LE(const uint8_t* in)
{
    return static_cast<int32_t>(ReadUInt32LE(in));
}

inline uint16_t ReadUInt16BE(const uint8_t* in)
{
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

inline uint32_t ReadUInt32BE(const uint8_t* in)
{
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

inline uint64_t ReadUInt64BE(const uint8_t* in)
{
    return (uint64_t{ReadUInt32BE(in)} << 32) | ReadUInt32BE(in + 4);
}

inline void WriteUInt16LE(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void WriteUInt32LE(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

inline void WriteInt32LE(uint8_t* out, int32_t value)
{
    WriteUInt32LE(out, static_cast<uint32_t>(value));
}

inline void WriteUInt64LE(uint8_t* out, uint64_t value)
{
    WriteUInt32LE(out, static_cast<uint32_t>(value));
    WriteUInt32LE(out + 4, static_cast<uint32_t>(value >> 32));
}

// Appends the UTF-16 units of text as little-endian bytes (no mark, no NUL).
inline void AppendUtf16LE(std::string& out, std::u16string_view text)
{
    for (char16_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
}
