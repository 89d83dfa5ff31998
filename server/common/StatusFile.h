#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

// The status file of the current instance ("TundoStatus.bin"): the latest
// status message only, as 8-bit text without a line end. The message also goes
// to the debug output.
void WriteStatusFile(const XStr& message);
// The status file of the current instance.
XStr GetStatusFilePath();
// The status file of instance n.
XStr GetStatusFilePathOf(int32_t n);

// The version text: the first line of "Versions/Tundo-UPnP.txt" beside the
// program file, else "Built on " and the build date ("Dec 14 2026").
XStr GetVersionText();
// The same for a given program file path.
XStr GetVersionText(const XStr& programFilePath);
// The first line of "Versions/Tundo-UPnP.txt" beside the program file (UTF-16
// with its mark, or 8-bit text); empty when the file cannot be read.
XStr ReadVersionText();
XStr ReadVersionText(const XStr& programFilePath);
// GetVersionText computed once per process; a copy.
XStr GetVersionTextCached();
