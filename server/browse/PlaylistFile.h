#pragma once

#include "foundation/core/XStr.h"
#include "foundation/formats/XTagList.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// Playlist files (M3U, M3U8 and PLS) read into rows: one row per entry, each
// a tag list with the items "filename" (the entry as a full local path or an
// address; always there), then "length" (milliseconds as decimal text, "-1"
// for none given), "title" and, from M3U only, "artist", each only when not
// empty. The browse tree shows the rows as items; the stream reads a
// station's playlist the same way.
//
// Text: a file that starts with a UTF-16 mark (FF FE or FE FF) is read as
// UTF-16; any other is read a line at a time as UTF-8 when the line is valid
// UTF-8, else as Windows-1252, with a UTF-8 mark at its start skipped. CR LF,
// LF and a lone CR end a line. At most kMaxPlaylistBytes of a file are read.
//
// Entries: an address (holding "://"), a network path ("\\server\...") and a
// drive path (holding ":\", or "C:/" at its start) stay as written. Any other
// entry is a path where "/" and "\" both separate (backslashes become "/"):
// one that starts with "/" is absolute; otherwise one leading backslash is
// dropped and it is taken relative to the playlist's folder; M3U entries may
// start with "../" or "..\" steps, each taking one folder off that folder
// (never past its root).

// One playlist file's rows in file order. Owns its rows.
class PlaylistFile {
public:
    PlaylistFile() = default;
    PlaylistFile(const PlaylistFile&) = delete;
    PlaylistFile& operator=(const PlaylistFile&) = delete;

    // Deletes every row; CurrentRow becomes null.
    void Clear();
    // Appends a new empty row, makes it CurrentRow and returns it.
    XTagList& AddRow();

    std::vector<std::unique_ptr<XTagList>> Rows;
    XTagList* CurrentRow = nullptr;
};

// The bytes of a playlist file the readers take; the rest is left unread.
inline constexpr uint32_t kMaxPlaylistBytes = 16u * 1024 * 1024;

// Empties list and reads the M3U file at path into it. False when the file
// cannot be opened (a folder, FIFO or socket never opens); true otherwise,
// also when it holds no entry.
bool ReadM3uFile(PlaylistFile& list, const XStr& path);
// Empties list and reads the PLS file at path into it. False when the file
// cannot be opened or has no "[playlist]" line.
bool ReadPlsFile(PlaylistFile& list, const XStr& path);

// The steps of the readers, on bytes already read (baseFolder: the
// playlist's folder, ending with "/").
//
// The lines of a playlist's bytes, decoded as above; a last line without a
// line end counts, an end at the very end adds no empty line.
std::vector<XStr> SplitPlaylistLines(std::string_view bytes);
// Empties list and reads M3U bytes into it.
void ParseM3uText(PlaylistFile& list, std::string_view bytes, const XStr& baseFolder);
// Empties list and reads PLS bytes into it; false without a "[playlist]"
// line.
bool ParsePlsText(PlaylistFile& list, std::string_view bytes, const XStr& baseFolder);
// The folder of a playlist's path: everything up to and including its last
// "/" (empty when it has none).
XStr PlaylistBaseFolder(const XStr& path);
// An entry as a row's "filename": resolved against baseFolder as above, with
// the "../" steps only when steps is set.
XStr ResolvePlaylistEntry(const XStr& entry, const XStr& baseFolder, bool steps);
