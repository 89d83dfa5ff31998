/*
 * Fills a result with the children of one container, trying the cases in a fixed order: refused
 * control point, details menu, node builders, plain track list, then child menus. When that yields
 * a lone menu and nothing else, it calls itself on the menu, so a chain of single menus collapses
 * into the first level with a choice.
 */
#include "server/browse/ChildrenDispatch.h"

#include "server/browse/NodeBuilders.h"
#include "server/browse/NodeDispatch.h"
#include "server/library/clsDBInterface.h"

#include <array>

void GetChildren(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile)
{
    const STReturnedContainer& container = db.GetContainer(index);
    if (profile.NoBrowse) {
        AddTextEntry(XStr(u"Browse disabled for this control point"), index, result);
        return;
    }
    if (container.ContainerLong.Find(u"[Details]") > 0) {
        db.AddDetailsContainers(index, result);
        return;
    }
    // Passed to DispatchNodeChildren; once true, no child menus are added below.
    bool skip = false;
    if (db.OpenMainDB(false)) {
        if (!DispatchNodeChildren(db, index, result, profile, skip, false))
            ListContainerTracks(db, index, result, profile);
    }
    const size_t listed = result.Containers.size();
    if (!skip)
        db.AddNodeChildContainers(index, result, profile);

    // A container whose only child is one menu shows that menu's children.
    if (result.GetEntryCount() != 0 || listed != 0 || result.Containers.size() != 1)
        return;
    // Bucket sizes before the nested listing mark what it adds: a bucket growing from 5 to 7
    // entries has 5 and 6 re-parented. This relies on new registrations going to the end of a
    // bucket.
    std::array<int64_t, 256> counts{};
    for (size_t b = 0; b < counts.size(); ++b)
        counts[b] = db.ContainerBuckets[b]->GetCount();
    const int32_t child = result.Containers.front();
    result.Containers.clear();
    GetChildren(db, child, result, profile);
    // What the child's listing registered names the container the control
    // point opened as its parent.
    for (size_t b = 0; b < counts.size(); ++b) {
        auto& entries = db.ContainerBuckets[b]->Entries;
        for (size_t j = static_cast<size_t>(counts[b]); j < entries.size(); ++j)
            entries[j]->ParentIndex = index;
    }
}
