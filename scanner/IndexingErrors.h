#pragma once

#include "foundation/core/XStr.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// "MediaIndexingErrors.txt" of the current instance: a record for each file
// the tag reader could not read, in UTF-8:
//   "Problem file: <path>"
//   "Time: <local date> <time>"
//   the reasons, a line each (or "Decoder produced no error messages.")
//   an empty line, then another.
// A scan appends the record of each failure as it happens; at its end the
// log is compacted, so that it holds one record per file that still fails
// however often the library is scanned.

// The record of a failed file with its reasons, at the local time now.
XStr MakeIndexingErrorRecord(const XStr& path, const std::vector<XStr>& lines);

// Appends a record; a log that cannot be opened loses it.
void AppendIndexingError(const XStr& record);

// Whether a file exists; nothing when that could not be told (a share that
// did not answer).
using FileExistence = std::function<std::optional<bool>(const XStr& path)>;

// Rewrites the log with the latest record of each file, in the order of those
// records, leaving out the files in indexed (read well since they failed) and
// the files that are gone. A file whose existence cannot be told keeps its
// record. exists looks the files up (none: PathExists). A log that cannot be
// read or rewritten is left as it is.
void CompactIndexingErrors(const std::unordered_set<std::u16string>& indexed, const FileExistence& exists = {});
