#pragma once

#include "server/webconfig/PageFramework.h"

// "/instances": the library instances, each linked to its own pages, with
// buttons to enable, disable or delete one and to add a new one. Every form
// posts back to "/instances". A deleted instance's folder goes only once the
// supervisor has stopped its programs (its run lock); when that or the
// deletion fails, the instance stays, disabled, and the page says why.
class clsRequestHandlerInstances : public clsRequestHandler {
public:
    XStr GetTitle() override;
    htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;
};
