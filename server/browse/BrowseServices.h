#pragma once

struct LibraryServices;

// Plugs the browse tree into a library object: its definition files are
// read at construction (the rename list, then the browse tree), the
// container-path walk lists a level it has not met through GetChildren, and
// a change of the settings that shape browse answers empties the DIDL cache.
// Other topics (the decoder plug-ins, the audio types) add theirs to the
// result before the object is built.
void AddBrowseServices(LibraryServices& services);
