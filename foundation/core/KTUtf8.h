#pragma once

#include <cstddef>
#include <cstdint>

// UTF-8 sequences one at a time, in the lenient form the readers need: lead
// bytes up to six-byte forms are accepted, surrogates and values above
// U+10FFFF decode like any other value, and only the overlong forms C0/C1 and
// a zero first payload in a sequence of three or more bytes are rejected.
namespace KT {

// Decodes one sequence of at most limit bytes (and at most 6). Returns its
// length, or 0 for the terminator or an invalid sequence (cp is 0 then).
size_t utf8Decode(const uint8_t* data, uint32_t& cp, size_t limit);

// Writes the 1 to 6 byte form of cp to out and returns its length; with out
// null only the length is returned. cp of 2^31 or more gives 0.
size_t utf8Encode(uint32_t cp, uint8_t* out);

// UTF-16 units that utf8ToUtf16 writes for a zero-terminated text: one per
// code point, two for a code point in U+10000..U+10FFFF. Counting stops at the
// first invalid sequence.
size_t utf8Length(const uint8_t* text);

// Writes the text as UTF-16 units (surrogate pairs above U+FFFF, U+FFFD for a
// value beyond U+10FFFF) up to the terminator or the first invalid sequence;
// writes no terminator and returns the number of units written.
size_t utf8ToUtf16(char16_t* out, const uint8_t* text);

} // namespace KT

// utf8Decode without a byte limit, for zero-terminated input.
size_t DecodeUtf8Char(const uint8_t* data, uint32_t& cp);
