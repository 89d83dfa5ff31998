#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

class XStrList;

// Disc names: how the scanner tells that a folder or an album text stands for
// one disc of a set. The scanner folds the disc folders of an album into the
// album folder above them; the scanner's art writer and the server child's
// folder art give such a disc folder the picture of that album folder, by the
// same rule.

// The 25 disc-name suffixes: each of ", %", " - %", " %", " (%)", " [%]" with
// its "%" replaced by each of "Disc %", "Disc%", "CD %", "CD%", "Vol. %", in
// that order (the first ", Disc %", the last " [Vol. %]"). In a pattern "%"
// stands for a disc number.
XStrList DiscSuffixPatterns();
// Matches pattern against the end of text, both read backwards: a "%" needs a
// digit at the current end and takes the whole run of digits and "/" before
// it ("2" and "1/2"); letters compare without ASCII case, other characters
// exactly. True when the pattern is used up; cutLength is then the length of
// the text before the match without its trailing spaces, and number the run
// that "%" took.
bool MatchSuffixPattern(const XStr& text, const XStr& pattern, int& cutLength, XStr& number);
// The same, true only when the whole text is used up with the pattern.
bool MatchWholePattern(const XStr& text, const XStr& pattern, XStr& number);

// Whether disc folders are folded into their album folder under these
// settings: TundoMultiDiscToAlbum and TundoUseAlbumFolderHashINV both 0.
bool FoldsDiscFolders(int32_t multiDiscToAlbum, int32_t useAlbumFolderHashINV);
// The same, with the two settings read from the current instance.
bool FoldsDiscFoldersBySettings();

// Whether folder (a trailing '/' allowed) is one disc of the album whose
// folder is its parent: its own name is a whole disc name, one of "Disc %",
// "Disc%", "CD %", "CD%", "Vol. %" ("Disc 2", "CD1", "vol. 3"). parent then
// receives the folder above it with its trailing '/'. A folder that has no
// parent (the root) is no disc folder.
bool GetDiscFolderParent(const XStr& folder, XStr& parent);
