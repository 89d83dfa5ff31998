/*
 * Checks the helpers that make an error fit on one line: CurrentExceptionText words the exception
 * being handled, and BlankControlCharacters overwrites control characters in place, in byte
 * strings and UTF-16 strings. The exceptions come from callbacks and are read inside a catch-all
 * handler, because the text depends on a handler being active.
 */
#include "foundation/core/ErrorLine.h"
#include "foundation/core/KTException.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

TEST(ErrorLine, CurrentExceptionTextNamesWhatIsBeingHandled)
{
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string expected;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"KT exception with its default text", [] { throw KT::file_not_found(); }, "file not found"},
        {"KT network exception with its own text", [] { throw KT::network_error(std::string("no route")); },
         "no route"},
        {"not a standard exception", [] { throw 42; }, "an exception of unknown type"},
    };
    for (const Case& c : cases) {
        std::string text;
        try {
            c.thrower();
        } catch (...) {
            text = CurrentExceptionText();
        }
        EXPECT_EQ(text, c.expected) << c.name;
    }
    // Once the handler has been left there is no current exception, and asking for its text must
    // still give an answer.
    EXPECT_EQ(CurrentExceptionText(), "no exception");
}

TEST(ErrorLine, BlankControlCharactersKeepsEverythingElse)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Each control character becomes one blank, so the length stays the same and "\r\n" turns into
    // two blanks. Of an escape sequence just the 0x1B byte goes; "[31m" is ordinary text.
    const Case cases[] = {
        {"line ends", "one\r\ntwo\n", "one  two "},
        {"tab, escape and delete", "a\tb\x1b[31m\x7f", "a b [31m "},
        {"blank and tilde stay", " ~ ", " ~ "},
        {"UTF-8 bytes above 0x7F stay", "caf\xc3\xa9\x01", "caf\xc3\xa9 "},
        {"a zero byte", std::string("a\0b", 3), "a b"},
    };
    for (const Case& c : cases) {
        std::string bytes = c.text;
        BlankControlCharacters(bytes);
        EXPECT_EQ(bytes, c.expected) << c.name;

        // The same text as UTF-16 (each byte a unit) gets the same blanks;
        // units above 0xFF are never controls.
        std::u16string units(c.text.begin(), c.text.end());
        // Where char is signed, the constructor above widens 0xC3 to 0xFFC3; the cast through
        // unsigned char brings it back to 0x00C3.
        for (char16_t& unit : units)
            unit = static_cast<char16_t>(static_cast<unsigned char>(unit));
        // U+2028 is a line separator in Unicode, yet it has to come through unchanged.
        units += u'\u2028';
        std::u16string expectedUnits;
        for (const char byte : c.expected)
            expectedUnits += static_cast<char16_t>(static_cast<unsigned char>(byte));
        expectedUnits += u'\u2028';
        BlankControlCharacters(units);
        EXPECT_EQ(units, expectedUnits) << c.name;
    }
}

} // namespace
