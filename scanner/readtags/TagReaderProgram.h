#pragma once

#include "foundation/core/XStr.h"

#include <functional>
#include <string>
#include <vector>

// The tag-reader program Ferndex-ReadTags: the scanner starts it with
//   --EventNewFile=<name> --EventProcessedFile=<name> --MutexQuit=<name>
//   --ContainsAudioFile=<path> --WriteTagsTo=<path> --TundoConfigBin=<path>
//   [--ErrorFile=<path>] [--DebugFile=<path>]
// (names: 32 upper-case hexadecimal digits) and keeps it for many files. For
// each request the scanner writes the audio file's path into the
// ContainsAudioFile file (UTF-16LE, no mark, no terminator) and sets the
// new-file event; the program takes the event back, reads the path, empties
// the error and debug files, reads the file and writes the result under a
// temporary name that it renames to the WriteTagsTo path, or, when the file
// cannot be read, only error lines, and then sets the processed event. It
// ends when it can acquire the quit mutex (the scanner holds it while the
// program may run) and is killed by the kernel when the scanner dies.

// One request as the loop hands it to the work.
struct TagRequest {
    XStr path;                           // the audio file
    std::string result;                  // the result file's bytes, on success
    std::vector<std::string> errorLines; // why the file could not be read
    std::vector<std::string> debugLines; // what the work did, for the debug log
};
// Does one request; true when request.result holds a result to write.
using TagRequestHandler = std::function<bool(TagRequest& request)>;

// The program's own work: opens the file without blocking, refuses anything
// but a regular file, and reads it with TagReadResult's reader.
bool ReadTagsForRequest(TagRequest& request);

// The whole program over argv with the given work; its exit code: 0 after
// the quit mutex was acquired, 2 for options that are missing or invalid, 3
// when the events or the quit mutex cannot be opened, 4 when the parent had
// already ended.
int RunTagReaderProgram(int argc, const char* const* argv, const TagRequestHandler& handler);
