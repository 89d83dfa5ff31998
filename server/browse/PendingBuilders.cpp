// Placeholders for the builders and writers of topics that are not built
// yet (see NodeBuilders.h). Each lists, writes or finds nothing, so the menus
// they stand for show no children and their items are counted but not
// written. A topic that lands deletes its placeholders here and defines the
// real ones in its own files.

#include "server/browse/NodeBuilders.h"
#include "server/library/clsDBInterface.h"

// The container objects.
bool clsDBInterface::BuildContainerObject(int32_t, DidlBuffer&, int32_t, const std::vector<std::string>&,
                                          std::string_view, std::string_view, const ControlPointProfile&, bool,
                                          const XStr&)
{
    return true;
}

