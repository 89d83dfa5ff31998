#pragma once

#include "server/webconfig/PageFramework.h"

class PinAuthority;

// "/authorize": the form a browser enters the PIN in. A right PIN opens a
// session and sends the browser to "/"; a wrong one shows the form again (or,
// after too many, how long to wait). With no PIN set, or a session already,
// the browser goes straight to "/".
class CPageAuthorize : public clsRequestHandler {
public:
    explicit CPageAuthorize(PinAuthority& pins) : pins_(pins) {}

    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;
    htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;

private:
    htmlBuilder MakeBody(const XStr* notice);

    PinAuthority& pins_;
};

// "/PIN": sets, changes or removes the PIN (the current one is asked first).
class clsRequestHandlerManagePIN : public clsRequestHandler {
public:
    explicit clsRequestHandlerManagePIN(PinAuthority& pins) : pins_(pins) {}

    htmlBuilder GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  NPT_HttpResponse& response, htmlBuilder& headAddition) override;

private:
    PinAuthority& pins_;
};
