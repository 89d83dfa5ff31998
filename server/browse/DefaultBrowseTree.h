#pragma once

class XStrList;

// Appends the 64 lines of the built-in browse-tree definition to lines, one
// node path a line ("Album Artist{_a_to_z_}{_no_track_list_}" first, "Top
// Albums" last), in the form of "TundoUPnPDefinedBrowseTreev7.txt".
void GetDefaultBrowseTree(XStrList& lines);
