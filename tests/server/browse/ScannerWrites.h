#pragma once

// Test and benchmark support: tracks written into the current instance's
// media database by the scanner's own track writer, as a scan writes them
// (schema check, queued tracks flushed in batches, album counts and a new
// library generation at the end), without walking any folder.
//
// The writer runs in a helper program (BrowseTestScanner.cpp, linking the
// scanner), as in a real installation: the scanner and the server child are
// separate programs, and their libraries are not made to share one.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace browsetest {

// One track as the walk would queue it: its path and its mapped tags
// (name, value; a name given twice gives two values). No text may hold a tab
// or a line end.
struct ScannedTrack {
    std::u16string path;
    std::vector<std::pair<std::u16string, std::u16string>> tags;
    int64_t fileCreateTime = 0;
    uint64_t artKey = 0; // its main and browse art key; 0: none
};

// The tracks as the helper reads them: UTF-8, one track a line, the path,
// the creation time, the art key, then every tag name and value, all
// separated by tabs.
std::string TracksFileText(const std::vector<ScannedTrack>& tracks);
// Reads that text back.
std::vector<ScannedTrack> ParseTracksFile(const std::string& text);

// Writes the tracks into a file beside the current instance's database and
// runs the helper program on it, which writes them for instance 0 of this
// process's data folder. False when the helper failed (its report is then in
// "scanner.log" of the instance folder).
[[nodiscard]] bool WriteTracksAsTheScannerDoes(const std::string& helperProgram,
                                               const std::vector<ScannedTrack>& tracks);
// Runs the helper's full scan of the roots of "MediaFoldersWatch.txt".
[[nodiscard]] bool ScanAsTheScannerDoes(const std::string& helperProgram);

} // namespace browsetest
