#pragma once

#include "foundation/core/XStrList.h"

#include <cstdint>

// The options of a process: two lists of equal length, the option names
// without their leading dashes and their values (empty when an option has
// none). Callers find an option by its name without regard to ASCII case; the
// first match wins.
//
// The arguments arrive as an argv array, never as one command line to split:
// an argument "-name" or "--name" starts an option; its value is the rest of
// the argument behind '=' or blanks ("--name=value"), or else the next
// argument unless that starts another option; a value that begins with '-'
// must therefore be attached with '='. Arguments that are neither an option
// nor a value are ignored.
class XCommandLine {
public:
    // The options of the current process (its argv, program path skipped).
    XCommandLine();
    XCommandLine(int argc, const char* const* argv);
    XCommandLine(const XCommandLine&) = delete;
    XCommandLine& operator=(const XCommandLine&) = delete;

    // Clears both lists and fills them from argv[first..argc-1] (UTF-8 texts).
    void Parse(int argc, const char* const* argv, int first = 1);

    // Index of the first option of that name (ASCII case folded), or -1.
    int64_t Find(const char16_t* name) const;
    // The value of the first option of that name, or null when there is none.
    const XStr* GetValue(const char16_t* name) const;

    const XStrList& GetNames() const { return names_; }
    const XStrList& GetValues() const { return values_; }

private:
    XStrList names_;
    XStrList values_;
};
