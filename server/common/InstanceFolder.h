#pragma once

#include <cstdint>

class XStrList;

// Files an instance's folder holds beside its settings: the databases the
// scanner builds and the "PretendDecode" test folder.

// Empties list and adds the full path of every file (not folder) of the
// current instance's "PretendDecode" sub-folder, in listing order.
void ListPretendDecodeFiles(XStrList& list);
// Deletes "FerndexMainDBv8.bin", "ArtStorev7.bin" and "TundoCacheDatav2.bin"
// from the folder of instance n; missing files and failures are ignored.
void DeleteInstanceDatabases(int32_t n);
