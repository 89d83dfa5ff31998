#pragma once

#include "server/webconfig/PageFramework.h"

// "/" (and "/subtundo-<n>/"): the start page of an instance. Its live
// status text (refreshed from "/status" every half second while the instance
// runs), the version, the account and configuration folder, the offer to
// delete library data of older versions (instance 0 only), and the three
// maintenance buttons.
class clsRequestHandlerRoot : public clsRequestHandler {
public:
    htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;
};

// "/rescan", "/rescanall", "/restart": passes a POST on to the supervisor as
// the command letter for the current instance and says so; any other method
// is told "Expected a POST request" and changes nothing.
class clsRequestHandlerAction : public clsRequestHandler {
public:
    clsRequestHandlerAction(const XStr& message, char command) : message_(message), command_(command) {}

    XStr GetTitle() override;
    htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;

private:
    XStr message_;
    char command_;
};
