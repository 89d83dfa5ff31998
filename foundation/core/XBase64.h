#pragma once

#include "foundation/core/XStr.h"

// Base64 with the standard alphabet ('A'-'Z', 'a'-'z', '0'-'9', '+', '/'),
// '=' padding and no line breaks. The encoders return an empty string when
// their working buffer cannot be allocated.

// The base64 text of the bytes of a zero-terminated byte text.
XStr Base64Encode(const char* bytes);
// The base64 text of the UTF-16LE bytes of a text, two bytes per unit.
XStr Base64EncodeUtf16(const char16_t* text);

// The URL form of album-art links is Base64Encode of the UTF-8 text with every
// '/' turned into '-' ('+' and '=' stay).
void SlashesToDashes(XStr& text);
void DashesToSlashes(XStr& text);

// Reverses the URL form: '-' back to '/', base64 decoded (characters outside
// the alphabet are skipped, so blanks and line breaks do no harm), and the
// bytes up to the first zero read as UTF-8. Empty when decoding fails.
XStr Base64DecodeFromUrl(const char* text);
