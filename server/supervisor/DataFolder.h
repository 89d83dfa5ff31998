#pragma once

#include "foundation/XFile.h"
#include "foundation/XStr.h"

#include <atomic>
#include <cstdint>

class XStrList;

// The data folder and the instance folders of both programs, and the small
// line-list files kept in them.
//
// The data folder is ${XDG_DATA_HOME:-$HOME/.local/share}/Tonewright/
// Ferndex-r8; instance 0 keeps its files there, instance n in the sub-folder
// named n. When the user's data folder cannot be named, every path here is
// empty, so opens and writes in it fail instead of landing somewhere else.
// None of the path routines creates a folder.

// The current instance number of the process: 0 in the supervisor, the
// instance of a server child, of the page being served, or of a scanner.
extern std::atomic<int32_t> CurrentCollection;

// The application-data root (the user's data folder, then "Tonewright"),
// computed anew; empty when it cannot be named.
XStr GetAppDataRoot();
// Keeps the root computed at program start; GetTonewrightAppDataFolder
// returns a copy of it.
void SetTonewrightAppDataFolder(const XStr& root);
XStr GetTonewrightAppDataFolder();
// The data folder: the application-data root, then "Ferndex-r8".
XStr GetDataFolder();
// The folder of instance n: the data folder for 0, its sub-folder n otherwise.
XStr GetCollectionFolder(int32_t n);
// A file of the current instance's folder.
XStr GetCollectionFilePath(const char16_t* name);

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
// OpenTextFileRetry on a file of the current instance's folder.
[[nodiscard]] bool OpenDataFileForReading(XTextReader& reader, const char16_t* name);

// Empties list and adds every non-empty line of the file (absolute: the path
// as given; else the name in the current instance's folder), in file order
// and as they are. A file that cannot be opened leaves the list empty.
void ReadLineListFile(const XStr& pathOrName, XStrList& list, bool absolute);
// A list filled by ReadLineListFile from the current instance's folder.
XStrList LoadLineList(const char16_t* name);
// Writes list as a line-list file (UTF-16LE, the mark FF FE, CR LF after
// every line) through the safe whole-file rewrite. On any failure the old
// file stays as it was and the result is false.
[[nodiscard]] bool WriteLineListFile(const XStr& pathOrName, const XStrList& list, bool absolute);
// Appends text and CR LF (UTF-16LE, no mark) at the end of an open file.
[[nodiscard]] bool WriteTextLine(XFile& file, const XStr& text);

// Empties list and adds the full path of every file (not folder) of the
// current instance's "PretendDecode" sub-folder, in listing order.
void ListPretendDecodeFiles(XStrList& list);
// Deletes "FerndexMainDBv8.bin", "ArtStorev7.bin" and "TundoCacheDatav2.bin"
// from the folder of instance n; missing files and failures are ignored.
void DeleteInstanceDatabases(int32_t n);
