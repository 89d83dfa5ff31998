/*
 * Decodes and encodes UTF-8 one sequence at a time, and turns zero-terminated text into UTF-16.
 * utf8Length and utf8ToUtf16 walk the text with the same decoder and stop when it returns 0, which
 * stands for the terminator as well as for bad input. Their unit counts must stay in step, so that
 * the first can size a buffer for the second.
 */
#include "foundation/core/KTUtf8.h"

#include <algorithm>

namespace {

constexpr size_t kMaxSequence = 6;

size_t SequenceLength(uint8_t lead)
{
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    if ((lead & 0xFC) == 0xF8)
        return 5;
    if ((lead & 0xFE) == 0xFC)
        return 6;
    return 0;
}

size_t Invalid(uint32_t& cp)
{
    cp = 0;
    return 0;
}

} // namespace

namespace KT {

size_t utf8Decode(const uint8_t* data, uint32_t& cp, size_t limit)
{
    if (limit == 0)
        return Invalid(cp);
    const uint8_t lead = data[0];
    if (lead < 0x80) {
        cp = lead;
        return lead == 0 ? 0 : 1;
    }
    const size_t n = SequenceLength(lead);
    if (n == 0 || n > std::min(limit, kMaxSequence))
        return Invalid(cp);
    if (lead == 0xC0 || lead == 0xC1)
        return Invalid(cp);
    // Keeps the payload bits of the lead: for n = 3 the mask is 0xFF >> 4 = 0x0F, so 0xE2 gives 2.
    uint32_t value = lead & (0xFFu >> (n + 1));
    for (size_t i = 1; i < n; ++i) {
        const uint8_t byte = data[i];
        // Bytes are checked in order, so a zero terminator inside a cut-off sequence ends the read
        // there.
        if ((byte & 0xC0) != 0x80)
            return Invalid(cp);
        // A sequence of three or more bytes whose payload so far is zero is
        // overlong unless the next byte's top payload bits carry something.
        if (i == 2 && value == 0 && ((byte & 0x7F) >> (7 - n)) == 0)
            return Invalid(cp);
        value = value * 64 + (byte & 0x3F);
    }
    cp = value;
    return n;
}

size_t utf8Encode(uint32_t cp, uint8_t* out)
{
    size_t n;
    if (cp < 0x80)
        n = 1;
    else if (cp < 0x800)
        n = 2;
    else if (cp < 0x10000)
        n = 3;
    else if (cp < 0x200000)
        n = 4;
    else if (cp < 0x4000000)
        n = 5;
    else if (cp < 0x80000000u)
        n = 6;
    else
        return 0;
    if (!out)
        return n;
    if (n == 1) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    // Fills from the last byte back, six bits at a time. U+20AC writes 0xAC, then 0x82, and leaves
    // 2 for the lead, which becomes 0xE0 | 2 = 0xE2.
    for (size_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    const uint8_t leadMark = static_cast<uint8_t>(0xFF00 >> n);
    out[0] = static_cast<uint8_t>(leadMark | cp);
    return n;
}

size_t utf8Length(const uint8_t* text)
{
    size_t units = 0;
    uint32_t cp;
    while (size_t n = DecodeUtf8Char(text, cp)) {
        units += (cp >= 0x10000 && cp <= 0x10FFFF) ? 2 : 1;
        text += n;
    }
    return units;
}

size_t utf8ToUtf16(char16_t* out, const uint8_t* text)
{
    size_t written = 0;
    uint32_t cp;
    while (size_t n = DecodeUtf8Char(text, cp)) {
        if (cp < 0x10000) {
            out[written++] = static_cast<char16_t>(cp);
        } else if (cp <= 0x10FFFF) {
            // The subtraction leaves 20 bits, ten for each half: U+1F600 gives 0xF600, hence
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            out[written++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[written++] = u'\uFFFD';
        }
        text += n;
    }
    return written;
}

} // namespace KT

size_t DecodeUtf8Char(const uint8_t* data, uint32_t& cp) { return KT::utf8Decode(data, cp, kMaxSequence); }
