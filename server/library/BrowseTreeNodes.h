#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <vector>

// The user's browse tree as the library object holds it: one node per menu
// path of "TundoUPnPDefinedBrowseTreev7.txt", with the flags its modifiers
// set. The browse tree reads the file into this table at start; the lookups
// (clsDBInterface::FindBrowseTreeNode, BrowseTreeNodeHasFlag) are used by
// every builder that asks how a menu behaves.

// The modifiers of a browse-tree line, as they stand in the file.
inline constexpr const char16_t* kAtoZModifier = u"{_a_to_z_}";
inline constexpr const char16_t* kNoTrackListModifier = u"{_no_track_list_}";
inline constexpr const char16_t* kNoListModifier = u"{_no_list_}";

struct BrowseTreeNode {
    XStr Path;               // "0\" and the line's path, modifiers removed, case as written
    int32_t NoTrackList = 0; // the menu lists no tracks of its own
    int32_t NoList = 0;      // the dispatcher lists nothing for it
    int32_t AToZ = 0;        // its values are offered in A-to-Z groups
};

// The nodes in the order they were made; lookups find the first node of a
// path. Current is the node last added or examined.
struct BrowseTreeNodeTable {
    std::vector<std::unique_ptr<BrowseTreeNode>> Nodes;
    BrowseTreeNode* Current = nullptr;

    void Clear()
    {
        Nodes.clear();
        Current = nullptr;
    }
};
