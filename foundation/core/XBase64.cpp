/*
 * Turns bytes into base64 text and back. The public encoders view their input as bytes, run them
 * through Encode and widen the ASCII result to an XStr; the decoder undoes the URL form first,
 * then runs Decode over a table built at compile time from the encoding alphabet. Null input and a
 * failed allocation both end in a default XStr.
 */
#include "foundation/core/XBase64.h"
#include "foundation/core/XByteOrder.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: each alphabet character maps to its 6-bit value, every other byte to -1,
// which Decode takes as "skip".
constexpr std::array<int8_t, 256> MakeDecodeTable()
{
    std::array<int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto kDecode = MakeDecodeTable();

std::string Encode(const uint8_t* data, size_t length)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    const size_t rest = length - i;
    if (rest > 0) {
        // One or two bytes remain, and the missing low bytes count as zero. "Ma" (4D 61) gives the
        // group 4D6100, indices 19, 22 and 4, hence "TWE=".
        const uint32_t group = (uint32_t{data[i]} << 16) | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

// Lenient decoding: characters outside the alphabet ('=' among them) are
// skipped; a last group of two or three characters gives one or two bytes, a
// single last character none. Writes at most capacity bytes.
size_t Decode(std::string_view text, uint8_t* out, size_t capacity)
{
    size_t written = 0;
    uint32_t group = 0;
    int filled = 0;
    // Bytes beyond the capacity are dropped, while the scan itself goes on.
    auto put = [&](uint32_t byte) {
        if (written < capacity)
            out[written++] = static_cast<uint8_t>(byte);
    };
    for (char c : text) {
        // The cast keeps bytes above 0x7F from becoming negative indices where char is signed.
        const int8_t value = kDecode[static_cast<uint8_t>(c)];
        if (value < 0)
            continue;
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++filled == 4) {
            put(group >> 16);
            put((group >> 8) & 0xFF);
            put(group & 0xFF);
            group = 0;
            filled = 0;
        }
    }
    if (filled == 2) {
        put(group >> 4);
    } else if (filled == 3) {
        // Three characters carry 18 bits, of which the lowest 2 are padding. "TWE" gives 79236:
        // shifted by 10 it is 4D, shifted by 2 and masked 61.
        put(group >> 10);
        put((group >> 2) & 0xFF);
    }
    return written;
}

XStr FromAscii(const std::string& text) { return XStr(text.c_str(), true); }

} // namespace

XStr Base64Encode(const char* bytes)
{
    if (!bytes)
        return XStr();
    try {
        return FromAscii(Encode(reinterpret_cast<const uint8_t*>(bytes), std::strlen(bytes)));
    } catch (const std::bad_alloc&) {
        return XStr();
    }
}

XStr Base64EncodeUtf16(const char16_t* text)
{
    if (!text)
        return XStr();
    try {
        const std::u16string_view units(text);
        std::string bytes;
        bytes.reserve(units.size() * 2);
        // Fixes the byte order whatever the machine, so u"A" is encoded from 41 00 as "QQA=".
        AppendUtf16LE(bytes, units);
        return FromAscii(Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    } catch (const std::bad_alloc&) {
        return XStr();
    }
}

void SlashesToDashes(XStr& text) { text.Replace(u"/", u"-"); }

// Unambiguous on encoder output, because '-' is not in the alphabet.
void DashesToSlashes(XStr& text) { text.Replace(u"-", u"/"); }

XStr Base64DecodeFromUrl(const char* text)
{
    if (!text)
        return XStr();
    try {
        std::string standard(text);
        for (char& c : standard) {
            if (c == '-')
                c = '/';
        }
        // Zeroed, with room for a terminator behind the longest possible result.
        std::vector<uint8_t> bytes(standard.size() + 4, 0);
        // Four characters give at most three bytes, so this capacity is never reached and the
        // zeros behind the result end the text.
        Decode(standard, bytes.data(), standard.size());
        return XStr(reinterpret_cast<const char*>(bytes.data()), true);
    } catch (const std::bad_alloc&) {
        return XStr();
    }
}
