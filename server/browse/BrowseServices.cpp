/*
 * Fills the browse hooks of a LibraryServices object, keeping a definition loader that was already
 * set and running it before its own, so topics can be plugged in one after another.
 */
#include "server/browse/BrowseServices.h"

#include "server/browse/BrowseMetadata.h"
#include "server/library/clsDBInterface.h"

#include <utility>

void AddBrowseServices(LibraryServices& services)
{
    services.loadBrowseDefinitions = [earlier = std::move(services.loadBrowseDefinitions)](clsDBInterface& db) {
        if (earlier)
            earlier(db);
        // The rename list first: its names win over the browse tree's.
        db.LoadUserRenameList();
        db.LoadDefinedBrowseTree();
    };
    services.registerChildren = RegisterChildrenOnce;
    services.emptyResultCache = [](clsDBInterface& db) { db.DidlCache.Clear(); };
}
