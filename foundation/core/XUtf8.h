#pragma once

#include <string>
#include <string_view>

// Conversions between UTF-8 bytes and UTF-16 units that never lose a byte.
//
// Linux file names are byte strings that need not be valid UTF-8. Each byte of
// an invalid sequence becomes one unit U+DC80..U+DCFF (the byte's value plus
// 0xDC00), and such a lone unit turns back into that byte, so a file name read
// from the system and written back names the same file. Any other lone
// surrogate is written as U+FFFD (EF BF BD).

// UTF-8 (possibly invalid) to UTF-16.
std::u16string Utf8ToUtf16(std::string_view utf8);
// UTF-16 (possibly with lone surrogates) to UTF-8.
std::string Utf16ToUtf8(std::u16string_view utf16);
// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);
// The system's 8-bit code page: UTF-8 when the bytes are valid UTF-8, else
// Windows-1252.
std::u16string Ansi8ToUtf16(std::string_view bytes);
// Windows-1252 to UTF-16 (the five unassigned bytes map to the C1 controls).
std::u16string Cp1252ToUtf16(std::string_view bytes);
