#pragma once

#include "foundation/KTException.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// FIXME: stand-ins for the byte-text codecs (UTF-8 decoder and encoder, the
// strict number reader) until the shared codec routines land; then the readers
// switch over and this file goes.
namespace KT::readerCodec {

// Decodes one UTF-8 sequence of at most limit bytes (at most 6); returns its
// length, 0 for the terminator or an invalid sequence (cp is 0 then).
inline size_t utf8Decode(const uint8_t* data, uint32_t& cp, size_t limit)
{
    cp = 0;
    if (limit == 0)
        return 0;
    uint8_t b = data[0];
    if (b < 0x80) {
        cp = b;
        return b == 0 ? 0 : 1;
    }
    size_t n = 0;
    if ((b & 0xE0) == 0xC0)
        n = 2;
    else if ((b & 0xF0) == 0xE0)
        n = 3;
    else if ((b & 0xF8) == 0xF0)
        n = 4;
    else if ((b & 0xFC) == 0xF8)
        n = 5;
    else if ((b & 0xFE) == 0xFC)
        n = 6;
    else
        return 0;
    if (n > (limit < 6 ? limit : 6))
        return 0;
    if (b == 0xC0 || b == 0xC1)
        return 0;
    uint32_t value = b & (0xFFu >> (n + 1));
    for (size_t i = 1; i < n; ++i) {
        uint8_t c = data[i];
        if ((c & 0xC0) != 0x80)
            return 0;
        if (i == 2 && value == 0 && ((c & 0x7F) >> (7 - n)) == 0)
            return 0;
        value = value * 64 + (c & 0x3F);
    }
    cp = value;
    return n;
}

inline size_t DecodeUtf8Char(const uint8_t* data, uint32_t& cp) { return utf8Decode(data, cp, 6); }

// Writes the UTF-8 form of cp (1 to 6 bytes) and returns its length; 0 for
// 2^31 and above. With out null only the length is returned.
inline size_t utf8Encode(uint32_t cp, uint8_t* out)
{
    size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp < 0x200000 ? 4 : cp < 0x4000000 ? 5 : cp < 0x80000000u ? 6 : 0;
    if (n == 0 || out == nullptr)
        return n;
    static constexpr uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (size_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<uint8_t>(n == 1 ? cp : (kLead[n] | cp));
    return n;
}

inline uint64_t parseUInt64(const char* data, size_t len)
{
    uint64_t value = 0;
    for (size_t i = 0; i < len; ++i) {
        if (data[i] < '0' || data[i] > '9')
            throw invalid_input();
        uint64_t next = value * 10 + static_cast<uint64_t>(data[i] - '0');
        if (next / 10 != value)
            throw overflow();
        value = next;
    }
    return value;
}

// A decimal number with optional sign, fraction and exponent; stray bytes throw
// KT::invalid_input, digit runs too long for their count KT::overflow.
inline double parseDouble(const char* data, size_t len)
{
    bool negative = len > 0 && data[0] == '-';
    size_t p = (len > 0 && (data[0] == '-' || data[0] == '+')) ? 1 : 0;
    size_t marker = len;
    for (size_t i = p; i < len && marker == len; ++i) {
        if (data[i] == 'e')
            marker = i;
    }
    for (size_t i = p; i < len && marker == len; ++i) {
        if (data[i] == 'E')
            marker = i;
    }
    size_t dot = marker;
    for (size_t i = p; i < marker; ++i) {
        if (data[i] == '.') {
            dot = i;
            break;
        }
    }
    double value = 0;
    if (dot < marker) {
        double integer = static_cast<double>(parseUInt64(data + p, dot - p));
        size_t digits = marker - dot - 1;
        double fraction = static_cast<double>(parseUInt64(data + dot + 1, digits));
        value = integer + fraction / std::pow(10.0, static_cast<double>(digits));
    } else {
        value = static_cast<double>(parseUInt64(data + p, marker - p));
    }
    if (negative)
        value = -value;
    if (marker + 1 < len) {
        size_t q = marker + 1;
        bool negativeExponent = data[q] == '-';
        if (data[q] == '-' || data[q] == '+')
            ++q;
        int64_t exponent = 0;
        for (; q < len; ++q) {
            if (data[q] < '0' || data[q] > '9')
                throw invalid_input();
            exponent = exponent * 10 + (data[q] - '0');
            if (exponent > INT32_MAX)
                throw overflow();
        }
        if (negativeExponent)
            value /= std::pow(10.0, static_cast<double>(exponent));
        else
            value *= std::pow(10.0, static_cast<double>(exponent));
    }
    return value;
}

} // namespace KT::readerCodec
