#pragma once

#include "foundation/core/XStr.h"
#include "foundation/files/XFile.h"

#include <string>
#include <string_view>

// Text files of lines: reading with the encoding the first bytes choose, and
// appending UTF-16LE lines.

// A file opened for line reading, with the encoding its first bytes chose.
class XTextReader : public XFile {
public:
    // Reads one line: UTF-16LE when the file started with FF FE, else 8-bit
    // text (UTF-8 when valid, else Windows-1252).
    [[nodiscard]] bool ReadTextLine(XStr& line) { return ReadLine(line, wide, false); }

    bool wide = false; // the file started with the mark FF FE
};

// Opens path for reading and detects the mark FF FE (the position is left
// behind it). A file that is present but cannot be opened is tried 5 times
// 50 ms apart; a missing one fails at once.
[[nodiscard]] bool OpenTextFileRetry(XTextReader& reader, const XStr& path);

// Appends text and CR LF to bytes as UTF-16LE (no mark).
void AppendUtf16LeLine(std::string& bytes, std::u16string_view text);
// Appends text and CR LF (UTF-16LE, no mark) at the end of an open file.
[[nodiscard]] bool WriteTextLine(XFile& file, const XStr& text);
