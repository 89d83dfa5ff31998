#pragma once

#include <string>
#include <type_traits>

// Helpers for the one-line failure reports that catch blocks write to a log:
// the text of the exception being handled, and a line made safe to write.

// The text of the exception being handled: what() of a standard exception
// (the KT exceptions among them), "an exception of unknown type" for
// anything else, "no exception" when none is being handled. May throw
// std::bad_alloc only.
std::string CurrentExceptionText();

// Turns every control character (below 0x20, and 0x7F) into a blank, so a
// text taken from a request or an exception cannot start a line of its own.
// For byte (UTF-8) and UTF-16 texts alike.
template <typename Char>
void BlankControlCharacters(std::basic_string<Char>& text)
{
    for (Char& c : text) {
        const auto unit = static_cast<std::make_unsigned_t<Char>>(c);
        if (unit < 0x20 || unit == 0x7F)
            c = static_cast<Char>(' ');
    }
}
