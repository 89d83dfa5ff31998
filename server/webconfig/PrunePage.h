#pragma once

#include "foundation/core/XStr.h"
#include "server/webconfig/PageFramework.h"

class XStrList;

// "/prune-old-library": deletes the library data folders that older versions
// left beside the data folder (the entries the status page offers to delete),
// reports each, and returns to the status page after ten seconds. Only a POST
// deletes anything.
class CHandlerPrune : public clsRequestHandler {
public:
    htmlBuilder GetHeadExtras() override;
    htmlBuilder GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  NPT_HttpResponse& response, htmlBuilder& headAddition) override;
};

// Deletes the old library folders of appDataFolder, each whole but never
// through a symbolic link nor into another mounted file system, and never
// the current data folder. The report holds "Deleting: <path>" for each
// folder deleted, "Could not delete: <path>" for each that stayed (in part
// or whole), one line each, then "<n> folders deleted." with the number
// deleted.
XStr PruneOldLibraryData(const XStr& appDataFolder);
