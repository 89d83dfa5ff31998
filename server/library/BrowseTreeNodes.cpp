/*
 * Builds the table of browse tree nodes and answers questions about a path by exact,
 * case-sensitive comparison. Nodes are searched in the order they were added, so the first of two
 * equal paths decides its flags. Adding and searching both move the table's shared Current
 * pointer.
 */
#include "server/library/BrowseTreeNodes.h"

#include "server/library/clsDBInterface.h"

void clsDBInterface::AddBrowseTreeNode(const XStr& path, int32_t noList, int32_t noTrackList)
{
    auto node = std::make_unique<BrowseTreeNode>();
    node->Path = path;
    node->NoList = noList;
    node->NoTrackList = noTrackList;
    BrowseTreeNodes.Current = node.get();
    BrowseTreeNodes.Nodes.push_back(std::move(node));
    // A node with this flag is entered twice, so that "0\Album" and "0\Album\" are both found,
    // with the same flags.
    if (noTrackList != 0) {
        auto twin = std::make_unique<BrowseTreeNode>();
        twin->Path = path + u"\\";
        twin->NoList = noList;
        twin->NoTrackList = noTrackList;
        BrowseTreeNodes.Current = twin.get();
        BrowseTreeNodes.Nodes.push_back(std::move(twin));
    }
}

int64_t clsDBInterface::FindBrowseTreeNode(const char16_t* path)
{
    if (!path)
        return -1;
    const std::u16string_view wanted(path);
    for (size_t i = 0; i < BrowseTreeNodes.Nodes.size(); ++i) {
        BrowseTreeNode* node = BrowseTreeNodes.Nodes[i].get();
        BrowseTreeNodes.Current = node;
        if (node->Path.View() == wanted)
            return static_cast<int64_t>(i);
    }
    return -1;
}

bool clsDBInterface::BrowseTreeNodeHasFlag(const XStr& path, const char16_t* modifier)
{
    const int64_t index = FindBrowseTreeNode(path.GetText());
    // The lookup has already run here, so Current moves even when modifier is null.
    if (index < 0 || !modifier)
        return false;
    const BrowseTreeNode& node = *BrowseTreeNodes.Nodes[static_cast<size_t>(index)];
    const std::u16string_view flag(modifier);
    if (flag == kNoTrackListModifier)
        return node.NoTrackList != 0;
    if (flag == kNoListModifier)
        return node.NoList != 0;
    if (flag == kAtoZModifier)
        return node.AToZ != 0;
    return false;
}
