#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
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
//
// Whatever a file claims, the program holds at most kTagReaderMemoryCeiling
// of memory (platform::LimitDataMemory; not in sanitizer builds, which map
// their shadow memory privately): an allocation beyond it fails, and with it
// that file only: the program writes its error lines and ends without an
// answer, so that the scanner records the file and starts a fresh program.

// TagLib reads a whole tag before it parses any of it (an ID3v2 tag of up to
// 256 MiB, each FLAC metadata block of up to 16 MiB, however many), so no
// bound on single items keeps a hostile file's tag out of memory; this
// ceiling does. A file whose pictures reach kMaxPictureBytes (64 MiB) in all
// needs about three times that at the program's peak (TagLib's copy, the
// result's items and the result file's bytes), which stays within it.
inline constexpr uint64_t kTagReaderMemoryCeiling = uint64_t{384} << 20;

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
// already ended, 5 when the work ran out of memory (std::bad_alloc) on a
// file, which is then left without an answer.
int RunTagReaderProgram(int argc, const char* const* argv, const TagRequestHandler& handler);
