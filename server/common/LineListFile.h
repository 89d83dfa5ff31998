#pragma once

#include "foundation/core/XStr.h"

class XStrList;
class XTextReader;

// Line-list files: one entry per line, kept in an instance's folder (or at a
// path of their own), written as UTF-16LE with the mark FF FE and CR LF after
// every line, read in any encoding XTextReader knows.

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
