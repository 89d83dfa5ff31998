#pragma once

#include "server/webconfig/PageFramework.h"

// "/advanced": the index of the site's list editors (control-point lists,
// exclusions, renames, the browse tree and database fields, custom images,
// manual radio streams), each linked under the current instance's address,
// with the number of entries of the blocked and allowed control-point lists.
class CPageAdvanced : public clsRequestHandler {
public:
    XStr GetTitle() override;
    htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;
};
