#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <vector>

class XStrList;

// "TundoUPnPDefinedBrowseTreev7.txt": the user's browse tree, one menu path a
// line ("Album Artist{_a_to_z_}{_no_track_list_}", "Additional\Top Albums",
// "Jazz Tree##[TOROOT]Genre&+&Jazz"). clsDBInterface::LoadDefinedBrowseTree
// reads it into the node table; the web site's browse-tree editor reads and
// writes it through BrowseTreeEditList.

// The browse-tree file's name in the instance folder.
inline constexpr const char16_t* kBrowseTreeFileName = u"TundoUPnPDefinedBrowseTreev7.txt";

// False when the line holds "[not set]" (the editor's unset choice: the line
// is dropped). Otherwise a last part "playlists" (ASCII case ignored, after
// trailing blanks are cut) becomes "Playlists  ", the one text the playlist
// menu is known by, and the result is true.
bool NormaliseBrowseTreeLine(XStr& line);

// One line of the browse-tree editor: the line without its trailing A-to-Z
// and no-track-list modifiers, and those two as flags.
struct BrowseTreeEditLine {
    XStr Text;
    uint8_t AToZ = 0;
    uint8_t NoTrackList = 0;

    // Takes over line (text and tag); cuts "{_a_to_z_}" and
    // "{_no_track_list_}" from its end as long as it ends with one, setting
    // the flags. Modifiers elsewhere stay in the text.
    void SetFromLine(XStr& line);
};

class BrowseTreeEditList {
public:
    // Empties the list and makes one editor line per file line, in order.
    void LoadLines(const XStrList& lines);
    // Empties lines and writes one file line per editor line: its parts,
    // where a part "+" takes the part at the same place of the line above
    // (after that line's own "+" were resolved), joined by backslashes, then
    // "{_a_to_z_}" and "{_no_track_list_}" for the flags.
    void ToLines(XStrList& lines) const;
    void Clear();
    // Inserts a copy of row (text with its tag, flags) before the line at
    // position (0-based); a position outside the list appends.
    void InsertCopy(int64_t position, const BrowseTreeEditLine& row);

    std::vector<std::unique_ptr<BrowseTreeEditLine>> Lines;
    BrowseTreeEditLine* Current = nullptr;
};
