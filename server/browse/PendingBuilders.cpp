// Placeholders for the builders and writers of topics that are not built
// yet (see NodeBuilders.h). Each lists, writes or finds nothing, so the menus
// they stand for show no children and their items are counted but not
// written. A topic that lands deletes its placeholders here and defines the
// real ones in its own files.

#include "server/browse/NodeBuilders.h"
#include "server/library/clsDBInterface.h"

// Playlists and the playlist store.
bool BrowsePlaylistStore(clsDBInterface&, int32_t, BrowseResult&)
{
    return true;
}

bool AddPlaylistContainers(clsDBInterface&, int32_t, BrowseResult&, const ControlPointProfile&)
{
    return true;
}

// Folder browsing and capture inputs.
bool clsDBInterface::BrowseFolders(int32_t, BrowseResult&)
{
    return true;
}

bool clsDBInterface::AddCaptureInputs(int32_t, BrowseResult&)
{
    return true;
}

// Dynamic browsing. A selection text stays as it is: it is no SQL, so the
// query builder refuses it and nothing is listed.
bool BrowseDynamicNode(clsDBInterface&, int32_t, BrowseResult&, const ControlPointProfile&, bool&)
{
    return true;
}

XStr BuildDynamicWhere(const XStr& selectionText, bool, const char16_t*)
{
    return selectionText;
}

bool CountDynamicBrowse(clsDBInterface&, const XStr&)
{
    return false;
}

void DisableDynamicBrowse(clsDBInterface&, const XStr&) {}

// Internet radio.
void BrowseOpmlDirectory(clsDBInterface&, int32_t, BrowseResult&) {}
void BrowseUserRadioLinks(clsDBInterface&, int32_t, BrowseResult&) {}
void BrowseJsonDirectory(clsDBInterface&, int32_t, BrowseResult&) {}

